/*
 * Content handlers: dispatch by handler name or by content type (exact,
 * then the major type with any subtype, then the catch-all), and the
 * core's default handler that serves files (validators, conditions, byte
 * ranges, sendfile) and directories (trailing-slash redirect,
 * DirectoryIndex, optional listing).
 *
 * The file path is the server's hot path: it uses the stat the directory
 * walk made, opens the file once (confined below the document root or
 * alias target it was translated from where Options allow no symbolic
 * links on the way, so that none put there since the walk can lead out of
 * the tree; where they are allowed they lead wherever they lead), keeps the descriptor of a small file for the thread's next
 * requests for it, and hands it to the stream's sendfile.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "request_private.h"

namespace ostrel_request {

namespace {

/* A descriptor of the root directory, kept per thread. The path is
 * stat'ed on every use and the descriptor reopened when the path names
 * another directory now (a document root that is a symbolic link switched
 * to a new release); a stat takes no descriptor, so threads do not contend
 * for the process's descriptor table as they would with open and close. */
struct root_fd {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

int root_descriptor(const std::string &path) {
    thread_local root_fd cache[4];
    thread_local unsigned next_slot = 0;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    for (root_fd &c : cache) {
        if (c.fd >= 0 && c.path == path) {
            if (c.dev == st.st_dev && c.ino == st.st_ino)
                return c.fd;
            close(c.fd);
            c.fd = -1;
            c.path.clear();
        }
    }
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    /* Remember what was opened, so a switch between the stat and the
     * open shows at the next use. */
    struct stat fst;
    if (fstat(fd, &fst) != 0)
        fst = st;
    root_fd &slot = cache[next_slot++ % 4];
    if (slot.fd >= 0)
        close(slot.fd);
    slot.path = path;
    slot.fd = fd;
    slot.dev = fst.st_dev;
    slot.ino = fst.st_ino;
    return fd;
}

} // namespace

int open_below_root(request_rec *r, int flags) {
    const char *root = file_root(r);
    const char *fn = r->filename;
    size_t rl = root ? strlen(root) : 0;
    while (rl > 1 && root[rl - 1] == '/')
        --rl;
    if (!root || strncmp(fn, root, rl) != 0 || (fn[rl] != '/' && fn[rl] != '\0'))
        return open(fn, flags); /* not ours to confine */
    const char *rel = fn + rl;
    while (*rel == '/')
        ++rel;
    if (!*rel)
        return open(fn, flags); /* the configured target itself */
    if (follows_links(r)) {
        /* the walk judged the links on the way by the Options: they are
         * followed wherever they lead; a ".." of the name itself still
         * does not climb out */
        for (const char *c = rel; (c = strstr(c, "..")) != nullptr; c += 2) {
            if ((c == rel || c[-1] == '/') && (c[2] == '/' || c[2] == '\0')) {
                errno = EXDEV;
                return -1;
            }
        }
        return open(fn, flags);
    }
    std::string rootpath(root, rl);
    int dfd = root_descriptor(rootpath);
    if (dfd < 0)
        return open(fn, flags); /* an alias of a single file */
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dfd, rel, &how, sizeof how));
    int err = errno;
    if (fd >= 0 || (err != ENOSYS && err != EXDEV)) {
        errno = err;
        return fd;
    }
    /* No openat2, or a link it would not follow (an absolute one): compare
     * the resolved paths. */
    char real_root[PATH_MAX], real_file[PATH_MAX];
    if (!realpath(rootpath.c_str(), real_root) || !realpath(fn, real_file))
        return -1;
    size_t n = strlen(real_root);
    if (strncmp(real_file, real_root, n) != 0 ||
        (real_file[n] != '/' && real_file[n] != '\0' && !(n == 1 && real_root[0] == '/'))) {
        errno = EXDEV;
        return -1;
    }
    return open(real_file, flags);
}

namespace {

/* Descriptors of the small files a thread served lately. A request for
 * the same name below the same root uses the descriptor again when the
 * walk's fresh stat of the name shows the very file that was opened
 * (device, inode, size, modification and change times): the name still
 * leads to it, so the confinement checked at the open still holds, and
 * the content is read from the file itself at each use. This saves the
 * root's stat, the open and the close of a busy page. Only small files
 * are kept (a deleted one holds little space), few per thread, and one
 * unused for a few seconds is closed at the thread's next request. */
constexpr off_t file_cache_max_size = 256 * 1024;
constexpr int file_cache_slots = 4;
constexpr time_t file_cache_idle_s = 3;

struct file_fd {
    std::string root, name;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtim = {0, 0}, ctim = {0, 0};
    time_t used = 0;
};

thread_local file_fd file_cache[file_cache_slots];
thread_local unsigned file_cache_next = 0;

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const file_fd &e, const struct stat &st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           same_time(e.mtim, st.st_mtim) && same_time(e.ctim, st.st_ctim);
}

void file_cache_drop(file_fd &e) {
    if (e.fd >= 0)
        close(e.fd);
    e.fd = -1;
    e.name.clear();
    e.root.clear();
}

/* The descriptor of r's regular file, opened below its root; *kept tells
 * whether it stays in the cache (the caller must not close it then). */
int open_static_file(request_rec *r, bool *kept) {
    *kept = false;
    const char *root = file_root(r);
    time_t now = r->request_time;
    file_fd *hit = nullptr;
    for (file_fd &e : file_cache) {
        if (e.fd < 0)
            continue;
        if (now - e.used >= file_cache_idle_s || now < e.used) {
            file_cache_drop(e);
            continue;
        }
        if (!hit && e.name == r->filename && e.root == (root ? root : ""))
            hit = &e;
    }
    if (hit) {
        if (same_file(*hit, r->finfo)) {
            hit->used = now;
            *kept = true;
            return hit->fd;
        }
        file_cache_drop(*hit);
    }
    int fd = open_below_root(r, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || r->finfo.st_size > file_cache_max_size)
        return fd;
    /* what was opened must be what the walk saw */
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        !same_file(file_fd{"", "", -1, r->finfo.st_dev, r->finfo.st_ino, r->finfo.st_size,
                           r->finfo.st_mtim, r->finfo.st_ctim, 0},
                   st))
        return fd;
    file_fd *slot = nullptr;
    for (file_fd &e : file_cache)
        if (e.fd < 0) {
            slot = &e;
            break;
        }
    if (!slot) {
        slot = &file_cache[file_cache_next++ % file_cache_slots];
        file_cache_drop(*slot);
    }
    slot->root = root ? root : "";
    slot->name = r->filename;
    slot->fd = fd;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    slot->size = st.st_size;
    slot->mtim = st.st_mtim;
    slot->ctim = st.st_ctim;
    slot->used = now;
    *kept = true;
    return fd;
}

/* Logs why a file could not be opened; the status to answer. */
int open_failure(request_rec *r) {
    if (errno == EXDEV || errno == ELOOP) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "symbolic link leads outside the document tree: %s", r->filename);
        return HTTP_FORBIDDEN;
    }
    if (errno == ENOENT) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "File does not exist: %s", r->filename);
        return HTTP_NOT_FOUND;
    }
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR, r, "file permissions deny server access: %s",
                      r->filename);
    return HTTP_FORBIDDEN;
}

/* Runs the handlers whose entry satisfies match, in module list order,
 * until one does not decline. */
template <typename Match> int try_handlers(request_rec *r, Match match, bool *found) {
    for (module *m = ostrel_top_module(); m; m = m->next) {
        if (!m->handlers)
            continue;
        for (const handler_rec *h = m->handlers; h->content_type; ++h) {
            if (!h->handler || !match(h->content_type))
                continue;
            *found = true;
            int rc = h->handler(r);
            if (rc != DECLINED)
                return rc;
        }
    }
    return DECLINED;
}

/* The directory listing for Options Indexes. */
int list_directory(request_rec *r) {
    int dfd = open_below_root(r, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return open_failure(r);
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR, r, "Can't open directory for index: %s",
                          r->filename);
        return HTTP_FORBIDDEN;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string n = e->d_name;
        std::string full = std::string(r->filename) + "/" + n;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            n += '/';
        names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    const char *title = ostrel_escape_html(r->pool, r->uri);
    std::string body = std::string("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n"
                                   "<HTML><HEAD>\n<TITLE>Index of ") +
                       title + "</TITLE>\n</HEAD><BODY>\n<H1>Index of " + title + "</H1>\n<UL>\n";
    if (strcmp(r->uri, "/") != 0)
        body += "<LI><A HREF=\"../\">Parent Directory</A>\n";
    for (const std::string &n : names) {
        body += "<LI><A HREF=\"";
        body += ostrel_escape_html(r->pool, ostrel_os_escape_path(r->pool, n.c_str(), 1));
        body += "\">";
        body += ostrel_escape_html(r->pool, n.c_str());
        body += "</A>\n";
    }
    body += "</UL>\n</BODY></HTML>\n";
    r->content_type = "text/html";
    ostrel_set_content_length(r, static_cast<long>(body.size()));
    ostrel_send_http_header(r);
    if (!r->header_only)
        ostrel_rwrite(body.data(), static_cast<int>(body.size()), r);
    return OK;
}

/* A directory: slash redirect, index file, listing or refusal. */
int serve_directory(request_rec *r) {
    size_t ulen = strlen(r->uri);
    if (ulen == 0 || r->uri[ulen - 1] != '/') {
        char *path = ostrel_os_escape_path(r->pool, r->uri, 1);
        char *target =
            ostrel_pstrcat(r->pool, path, "/", r->args ? "?" : "", r->args ? r->args : "", NULL);
        ostrel_table_setn(r->headers_out, "Location", ostrel_construct_url(r->pool, target, r));
        return HTTP_MOVED_PERMANENTLY;
    }
    core_dir_config *conf = dir_conf(r);
    static const char *const default_index[] = {"index.html"};
    const char *const *names = default_index;
    int n = 1;
    if (conf && conf->index_names) {
        names = reinterpret_cast<const char *const *>(conf->index_names->elts);
        n = conf->index_names->nelts;
    }
    size_t flen = strlen(r->filename);
    bool fslash = flen > 0 && r->filename[flen - 1] == '/';
    for (int i = 0; i < n; ++i) {
        const char *name = names[i];
        if (!name || !*name)
            continue;
        const char *uri;
        if (name[0] == '/') {
            /* An index that is a URI: it must resolve to something. */
            request_rec *sub = ostrel_sub_req_lookup_uri(name, r);
            bool ok = sub && sub->status == HTTP_OK && sub->finfo.st_mode != 0;
            if (sub)
                ostrel_destroy_sub_req(sub);
            if (!ok)
                continue;
            uri = name;
        } else {
            char *file = ostrel_pstrcat(r->pool, r->filename, fslash ? "" : "/", name, NULL);
            struct stat st;
            if (stat(file, &st) != 0)
                continue;
            uri = ostrel_pstrcat(r->pool, ostrel_os_escape_path(r->pool, r->uri, 1),
                                 ostrel_escape_path_segment(r->pool, name), NULL);
        }
        if (r->args)
            uri = ostrel_pstrcat(r->pool, uri, "?", r->args, NULL);
        ostrel_internal_redirect(uri, r);
        return OK;
    }
    if (ostrel_allow_options(r) & OPT_INDEXES)
        return list_directory(r);
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                      "Directory index forbidden by rule: %s", r->filename);
    return HTTP_FORBIDDEN;
}

} // namespace

int invoke_handler(request_rec *r) {
    bool found = false;
    int rc;
    if (r->handler && *r->handler) {
        const char *name = r->handler;
        rc = try_handlers(
            r, [name](const char *t) { return strcasecmp(t, name) == 0; }, &found);
        if (rc != DECLINED)
            return rc;
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          found ? "handler \"%s\" declined the request for %s"
                                : "handler \"%s\" not found for: %s",
                          name, r->filename ? r->filename : r->uri);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    const char *type =
        r->content_type && *r->content_type ? r->content_type : ostrel_default_type(r);
    /* The type without parameters and trailing space. */
    size_t tlen = strcspn(type, ";");
    while (tlen > 0 && (type[tlen - 1] == ' ' || type[tlen - 1] == '\t'))
        --tlen;
    const char *slash = static_cast<const char *>(memchr(type, '/', tlen));
    size_t major = slash ? static_cast<size_t>(slash - type) : tlen;

    rc = try_handlers(
        r,
        [type, tlen](const char *t) {
            return strlen(t) == tlen && strncasecmp(t, type, tlen) == 0;
        },
        &found);
    if (rc != DECLINED)
        return rc;
    rc = try_handlers(
        r,
        [type, major](const char *t) {
            return strncasecmp(t, type, major) == 0 && t[major] == '/' && t[major + 1] == '*' &&
                   t[major + 2] == '\0' && !(major == 1 && t[0] == '*');
        },
        &found);
    if (rc != DECLINED)
        return rc;
    rc = try_handlers(
        r, [](const char *t) { return strcmp(t, "*/*") == 0 || strcmp(t, "*") == 0; }, &found);
    if (rc != DECLINED)
        return rc;
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                      "no handler for type %s: %s", type, r->filename ? r->filename : r->uri);
    return HTTP_INTERNAL_SERVER_ERROR;
}

} // namespace ostrel_request

using namespace ostrel_request;

extern "C" {

int ostrel_default_handler(request_rec *r) {
    r->allowed |= (1 << M_GET) | (1 << M_OPTIONS);
    if (r->method_number == M_OPTIONS) {
        ostrel_table_setn(r->headers_out, "Allow", "GET, HEAD, OPTIONS");
        ostrel_set_content_length(r, 0);
        ostrel_send_http_header(r);
        return OK;
    }
    if (r->method_number != M_GET)
        return HTTP_METHOD_NOT_ALLOWED;
    if (!r->filename) {
        return HTTP_NOT_FOUND;
    }
    if (r->finfo.st_mode == 0) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "File does not exist: %s%s", r->filename,
                          r->path_info ? r->path_info : "");
        return HTTP_NOT_FOUND;
    }
    if (S_ISDIR(r->finfo.st_mode)) {
        if (r->path_info && *r->path_info) {
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                              "File does not exist: %s%s", r->filename, r->path_info);
            return HTTP_NOT_FOUND;
        }
        return serve_directory(r);
    }
    if (r->path_info && *r->path_info) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "File does not exist: %s%s", r->filename, r->path_info);
        return HTTP_NOT_FOUND;
    }
    if (!S_ISREG(r->finfo.st_mode)) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "not a regular file: %s", r->filename);
        return HTTP_FORBIDDEN;
    }
    bool kept = false;
    int fd = open_static_file(r, &kept);
    if (fd < 0)
        return open_failure(r);
    /* An ErrorDocument is served with its error status: no validators. */
    bool plain = r->status == HTTP_OK;
    ostrel_update_mtime(r, r->finfo.st_mtime);
    if (plain) {
        ostrel_set_last_modified(r);
        ostrel_set_etag(r);
        int rc = ostrel_meets_conditions(r);
        if (rc != OK) {
            if (!kept)
                close(fd);
            return rc;
        }
    }
    long size = static_cast<long>(r->finfo.st_size);
    ostrel_set_content_length(r, size);
    int ranges = plain ? ostrel_set_byterange(r) : 0;
    if (r->status == HTTP_RANGE_NOT_SATISFIABLE) {
        if (!kept)
            close(fd);
        return HTTP_RANGE_NOT_SATISFIABLE;
    }
    ostrel_send_http_header(r);
    if (!r->header_only) {
        BUFF *b = r->connection->client;
        if (!ranges) {
            long sent = ostrel_stream_send_file(b, fd, 0, size);
            if (sent > 0)
                r->bytes_sent += sent;
        } else {
            long off, len;
            while (ostrel_each_byterange(r, &off, &len)) {
                long sent = ostrel_stream_send_file(b, fd, static_cast<off_t>(off), len);
                if (sent < 0)
                    break;
                r->bytes_sent += sent;
            }
        }
    }
    if (!kept)
        close(fd);
    return OK;
}

const handler_rec ostrel_core_handlers[] = {
    {"*/*", ostrel_default_handler}, {"default-handler", ostrel_default_handler}, {NULL, NULL}};

} // extern "C"
