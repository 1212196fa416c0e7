/*
 * The walks that give a request its per-directory configuration: the URI
 * checks before translation, the path-info split, the directory walk
 * (<Directory> sections level by level from "/" down to the file's
 * directory, interleaved with the per-directory files AllowOverride
 * permits, then the regular-expression sections), the file walk (<Files>
 * against the file's base name) and the location walk (<Location> against
 * the URI, merged last so it wins).
 *
 * The walk touches the file system only where it must: one stat of the
 * file (more only when the file is missing and path info is split off),
 * an lstat per path component only while FollowSymLinks is off, and a look
 * for a per-directory file only where AllowOverride is not None.
 *
 * Symbolic links: under FollowSymLinks they are followed wherever they
 * lead, under SymLinksIfOwnerMatch where the link and its target have the
 * same owner, and otherwise not at all; each level is judged by the
 * Options of the directory holding it. A ".." in the URI is another matter:
 * it is refused before any of this (check_uri).
 */
#include <errno.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "request_private.h"

namespace ostrel_request {

namespace {

/* True when the decoded path needs "." / ".." / "//" processing. */
bool needs_normalizing(const char *u) {
    for (const char *c = u; *c; ++c) {
        if (*c != '/')
            continue;
        if (c[1] == '/')
            return true;
        if (c[1] == '.') {
            if (c[2] == '/' || c[2] == '\0')
                return true;
            if (c[2] == '.' && (c[3] == '/' || c[3] == '\0'))
                return true;
        }
    }
    return false;
}

/* True when ".." segments would climb above the root. */
bool climbs_above_root(const char *u) {
    int depth = 0;
    const char *c = u;
    while (*c) {
        while (*c == '/')
            ++c;
        if (!*c)
            break;
        const char *e = c;
        while (*e && *e != '/')
            ++e;
        size_t n = static_cast<size_t>(e - c);
        if (n == 2 && c[0] == '.' && c[1] == '.') {
            if (--depth < 0)
                return true;
        } else if (!(n == 1 && c[0] == '.')) {
            ++depth;
        }
        c = e;
    }
    return false;
}

/* Number of segments of a section path ("/" is 0, "/a/b/" is 2) and its
 * length without trailing slashes. */
int section_level(const char *d, size_t *len) {
    size_t n = strlen(d);
    while (n > 1 && d[n - 1] == '/')
        --n;
    *len = n;
    if (n == 1 && d[0] == '/')
        return 0;
    int level = 0;
    for (size_t i = 0; i < n; ++i)
        if (d[i] == '/')
            ++level;
    return level;
}

ostrel_conf_vector *merge(request_rec *r, ostrel_conf_vector *base, ostrel_conf_vector *add) {
    return ostrel_merge_per_dir_configs(r->pool, base, add);
}

/* The directory a thread last found at the end of a path walk (most
 * often the document root, for a URI a handler serves): a request for a
 * name that does not exist under it within a second does not stat it
 * again. */
struct known_directory {
    std::string path;
    struct stat st;
    long long until_ms = 0;
};
thread_local known_directory t_known_dir;

long long coarse_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int stat_directory_walked(const char *path, struct stat *st) {
    known_directory &k = t_known_dir;
    long long now = coarse_ms();
    if (now < k.until_ms && k.path == path) {
        *st = k.st;
        return 0;
    }
    int ok = stat(path, st);
    if (ok == 0 && S_ISDIR(st->st_mode)) {
        k.path = path;
        k.st = *st;
        k.until_ms = now + 1000;
    }
    return ok;
}

/* Splits r->filename into the longest existing prefix and path info. */
int split_path_info(request_rec *r) {
    char *path = r->filename;
    struct stat st;
    if (stat(path, &st) == 0) {
        r->finfo = st;
        return OK;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        if (errno == ENAMETOOLONG) {
            memset(&r->finfo, 0, sizeof r->finfo);
            return HTTP_NOT_FOUND;
        }
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR, r, "access to %s failed", r->uri);
        return HTTP_FORBIDDEN;
    }
    /* The name is cut below; it may be a module's constant text. */
    path = r->filename = ostrel_pstrdup(r->pool, path);
    size_t end = strlen(path);
    for (;;) {
        size_t e = end;
        while (e > 0 && path[e - 1] != '/')
            --e;
        if (e == 0)
            break;
        --e; /* at the slash */
        while (e > 0 && path[e - 1] == '/')
            --e;
        if (e == 0)
            break; /* only the root is left */
        size_t last_end = end;
        end = e;
        char save = path[end];
        path[end] = '\0';
        int ok = stat_directory_walked(path, &st);
        int err = errno;
        path[end] = save;
        if (ok == 0) {
            if (S_ISDIR(st.st_mode)) {
                /* The directory exists, the next segment does not: that
                 * segment is the missing file, the rest is path info. */
                if (path[last_end])
                    r->path_info = ostrel_pstrdup(r->pool, path + last_end);
                path[last_end] = '\0';
                memset(&r->finfo, 0, sizeof r->finfo);
            } else {
                r->path_info = ostrel_pstrdup(r->pool, path + end);
                path[end] = '\0';
                r->finfo = st;
            }
            return OK;
        }
        if (err != ENOENT && err != ENOTDIR) {
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR, r, "access to %s failed", r->uri);
            return HTTP_FORBIDDEN;
        }
    }
    memset(&r->finfo, 0, sizeof r->finfo);
    return OK;
}

/* OK when the path (a component or the file) may be followed with opts. */
int check_symlink(request_rec *r, const char *path, int opts) {
    if (opts & OPT_SYM_LINKS)
        return OK;
    struct stat lst;
    if (lstat(path, &lst) != 0 || !S_ISLNK(lst.st_mode))
        return OK;
    if (opts & OPT_SYM_OWNER) {
        struct stat st;
        if (stat(path, &st) == 0 && st.st_uid == lst.st_uid)
            return OK;
    }
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                      "Symbolic link not allowed or link target not accessible: %s", path);
    return HTTP_FORBIDDEN;
}

/* Reads and merges the per-directory file of dir when allowed. */
int apply_htaccess(request_rec *r, ostrel_conf_vector **per_dir, const char *dir,
                   const char *access_name) {
    int override = effective_override(ostrel_core_dir_conf(*per_dir));
    if (override == OR_NONE)
        return OK;
    /* Most directories have no such file: a stat says so without taking a
     * descriptor, which an open would (and the descriptor table is shared
     * by every thread of the process). */
    char path[4096];
    size_t dl = strlen(dir), al = strlen(access_name);
    if (dl + al + 2 < sizeof path) {
        memcpy(path, dir, dl);
        size_t n = dl;
        if (n == 0 || path[n - 1] != '/')
            path[n++] = '/';
        memcpy(path + n, access_name, al + 1);
        struct stat st;
        if (stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return OK;
    }
    ostrel_conf_vector *res = nullptr;
    const char *err = ostrel_parse_htaccess(&res, r, override, dir, access_name);
    if (err) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ALERT | OSTREL_LOG_NOERRNO, r, "%s", err);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (res)
        *per_dir = merge(r, *per_dir, res);
    return OK;
}

} // namespace

int check_uri(request_rec *r) {
    if (!r->uri)
        return HTTP_BAD_REQUEST;
    if (r->uri[0] != '/') {
        if (r->proxyreq || (strcmp(r->uri, "*") == 0 && r->method_number == M_OPTIONS))
            return OK;
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "Invalid URI in request %s", r->the_request ? r->the_request : "");
        return HTTP_BAD_REQUEST;
    }
    if (strchr(r->uri, '%')) {
        int rc = ostrel_unescape_url(r->uri);
        if (rc != OK) {
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r,
                              rc == HTTP_BAD_REQUEST ? "invalid escape in URI %s"
                                                     : "encoded slash or NUL in URI %s",
                              r->unparsed_uri ? r->unparsed_uri : "");
            return rc;
        }
    }
    if (needs_normalizing(r->uri)) {
        if (climbs_above_root(r->uri)) {
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                              "invalid URI path (climbs above the root): %s",
                              r->unparsed_uri ? r->unparsed_uri : r->uri);
            return HTTP_BAD_REQUEST;
        }
        ostrel_getparents(r->uri);
    }
    return OK;
}

int directory_walk(request_rec *r) {
    server_rec *s = r->server;
    ostrel_conf_vector *per_dir = s->lookup_defaults;
    r->per_dir_config = per_dir;
    if (!r->filename || r->filename[0] != '/' || r->proxyreq)
        return OK;

    int rc = split_path_info(r);
    if (rc != OK)
        return rc;

    core_server_config *sconf = srv_conf(s);
    const char *access_name = sconf && sconf->access_name ? sconf->access_name : ".htaccess";
    const array_header *sec = sconf ? sconf->sec : nullptr;
    int nsec = sec ? sec->nelts : 0;
    ostrel_conf_vector **secs = nsec ? reinterpret_cast<ostrel_conf_vector **>(sec->elts) : nullptr;

    /* The directory the walk goes down to: the file's own directory, or
     * the directory itself. */
    char *fn = r->filename;
    size_t dlen = strlen(fn);
    if (!S_ISDIR(r->finfo.st_mode)) {
        while (dlen > 0 && fn[dlen - 1] != '/')
            --dlen;
    }
    while (dlen > 1 && fn[dlen - 1] == '/')
        --dlen;
    char *dir = static_cast<char *>(ostrel_palloc(r->pool, dlen + 2));
    memcpy(dir, fn, dlen);
    dir[dlen] = '\0';
    if (dlen == 0) {
        dir[0] = '/';
        dir[1] = '\0';
        dlen = 1;
    }
    int levels = 0;
    if (!(dlen == 1 && dir[0] == '/'))
        for (size_t i = 0; i < dlen; ++i)
            if (dir[i] == '/')
                ++levels;

    /* Level by level: the sections naming this level, then its file. */
    size_t pos = 0; /* dir[0, pos) is the prefix of the current level */
    /* whether the Options of a level below the root (the document root or
     * alias target) let links be followed there */
    bool follow = false;
    const char *root = file_root(r);
    size_t root_len = root ? strlen(root) : 0;
    while (root_len > 1 && root[root_len - 1] == '/')
        --root_len;
    for (int level = 0; level <= levels; ++level) {
        if (level > 0) {
            size_t e = pos + 1;
            while (e < dlen && dir[e] != '/')
                ++e;
            pos = e;
        }
        char save = dir[pos];
        const char *prefix = "/";
        if (level > 0) {
            dir[pos] = '\0';
            prefix = dir;
            int opts = effective_opts(ostrel_core_dir_conf(per_dir));
            if ((opts & (OPT_SYM_LINKS | OPT_SYM_OWNER)) && pos > root_len)
                follow = true;
            rc = check_symlink(r, prefix, opts);
            if (rc != OK) {
                dir[pos] = save;
                return rc;
            }
        }
        for (int j = 0; j < nsec; ++j) {
            core_dir_config *entry = ostrel_core_dir_conf(secs[j]);
            if (!entry || entry->r || !entry->d)
                continue;
            size_t elen;
            if (section_level(entry->d, &elen) != level)
                continue;
            bool match;
            if (entry->d_is_fnmatch) {
                char *pat = ostrel_pstrndup(r->pool, entry->d, elen);
                match = fnmatch(pat, prefix, FNM_PATHNAME) == 0;
            } else {
                match = strlen(prefix) == elen && strncmp(entry->d, prefix, elen) == 0;
            }
            if (match)
                per_dir = merge(r, per_dir, secs[j]);
        }
        rc = apply_htaccess(r, &per_dir, prefix, access_name);
        dir[pos] = save;
        if (rc != OK)
            return rc;
    }

    /* The regular-expression sections, against the directory with a
     * trailing slash. */
    bool have_regex = false;
    for (int j = 0; j < nsec && !have_regex; ++j) {
        core_dir_config *entry = ostrel_core_dir_conf(secs[j]);
        have_regex = entry && entry->r;
    }
    if (have_regex) {
        const char *test = (dlen == 1) ? "/" : ostrel_pstrcat(r->pool, dir, "/", NULL);
        for (int j = 0; j < nsec; ++j) {
            core_dir_config *entry = ostrel_core_dir_conf(secs[j]);
            if (entry && entry->r && regexec(entry->r, test, 0, nullptr, 0) == 0)
                per_dir = merge(r, per_dir, secs[j]);
        }
    }

    /* The file itself may be a symbolic link. */
    int opts = effective_opts(ostrel_core_dir_conf(per_dir));
    if (opts & (OPT_SYM_LINKS | OPT_SYM_OWNER))
        follow = true;
    if (r->finfo.st_mode && !S_ISDIR(r->finfo.st_mode)) {
        rc = check_symlink(r, r->filename, opts);
        if (rc != OK)
            return rc;
    }
    /* Links the Options allow lead wherever they lead; where none are
     * allowed the open stays below the root, whatever changed since */
    if (core_request_config *c = request_conf(r, true))
        c->follow_links = follow;
    r->per_dir_config = per_dir;
    return OK;
}

/* Per-directory configuration files (the AccessFileName, and the usual
 * ".ht" family such as password files kept beside them) hold
 * configuration and secrets: no request serves them, whatever handler
 * would. */
static bool is_config_file(request_rec *r) {
    if (!r->filename || !S_ISREG(r->finfo.st_mode))
        return false;
    const char *base = strrchr(r->filename, '/');
    base = base ? base + 1 : r->filename;
    if (strncmp(base, ".ht", 3) == 0)
        return true;
    core_server_config *sconf = srv_conf(r->server);
    return sconf && sconf->access_name && strcmp(base, sconf->access_name) == 0;
}

/* Merges into r's per-directory configuration, in their order, the
 * sections of sec whose pattern matches subject: a regular expression, a
 * wildcard, or a plain pattern that plain(pattern) accepts. */
template <typename Plain>
static void merge_matching(request_rec *r, const array_header *sec, const char *subject,
                           Plain plain) {
    ostrel_conf_vector **secs = reinterpret_cast<ostrel_conf_vector **>(sec->elts);
    ostrel_conf_vector *per_dir = r->per_dir_config;
    for (int j = 0; j < sec->nelts; ++j) {
        core_dir_config *entry = ostrel_core_dir_conf(secs[j]);
        if (!entry || (!entry->d && !entry->r))
            continue;
        bool match;
        if (entry->r)
            match = regexec(entry->r, subject, 0, nullptr, 0) == 0;
        else if (entry->d_is_fnmatch)
            match = fnmatch(entry->d, subject, FNM_PATHNAME) == 0;
        else
            match = plain(entry->d);
        if (match)
            per_dir = merge(r, per_dir, secs[j]);
    }
    r->per_dir_config = per_dir;
}

int file_walk(request_rec *r) {
    if (is_config_file(r)) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "client denied access to a per-directory configuration file: %s",
                          r->filename);
        return HTTP_FORBIDDEN;
    }
    core_dir_config *conf = dir_conf(r);
    if (!conf || !conf->sec || conf->sec->nelts == 0 || !r->filename)
        return OK;
    const char *base = strrchr(r->filename, '/');
    base = base ? base + 1 : r->filename;
    /* A directory asked for with a trailing slash: its own name. */
    if (!*base && r->filename[0]) {
        size_t n = strlen(r->filename);
        while (n > 1 && r->filename[n - 1] == '/')
            --n;
        size_t b = n;
        while (b > 0 && r->filename[b - 1] != '/')
            --b;
        base = ostrel_pstrndup(r->pool, r->filename + b, n - b);
    }
    merge_matching(r, conf->sec, base, [base](const char *d) { return strcmp(d, base) == 0; });
    return OK;
}

int location_walk(request_rec *r) {
    core_server_config *sconf = srv_conf(r->server);
    if (!sconf || !sconf->sec_url || sconf->sec_url->nelts == 0 || !r->uri)
        return OK;
    const char *uri = r->uri;
    size_t ulen = strlen(uri);
    /* A plain location is a prefix that ends at a path segment's end. */
    merge_matching(r, sconf->sec_url, uri, [uri, ulen](const char *d) {
        size_t len = strlen(d);
        return len <= ulen && strncmp(d, uri, len) == 0 &&
               (len == ulen || uri[len] == '/' || (len > 0 && d[len - 1] == '/'));
    });
    return OK;
}

} // namespace ostrel_request
