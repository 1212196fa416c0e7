/*
 * The core directives that describe the server and its processes: where
 * it lives and listens, its names, logs, identity, timeouts and limits,
 * modules, MIME facts and virtual host names. The per-directory directives
 * (options, overrides, handlers, error documents, authentication, access)
 * are in core_dir_directives.cpp; the table of all of them is at the end
 * of that file.
 *
 * Numbers are checked for range; file names are made absolute against
 * ServerRoot when the directive is read.
 */
#include <arpa/inet.h>
#include <sched.h>
#include <strings.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <cstddef>

#include "config_private.h"
#include "tls/tls.h"

namespace ostrel_config {

// The whole of s must be one decimal number within min and max, both included. *out is written on
// success only, so a caller must not read it after false. The directives that take a plain number,
// a port or a "#id" all come through here, and the caller picks its own message for a failure.
bool parse_long(const char *s, long min, long max, long *out) {
    // An empty string has to be refused here: strtol would return 0 with end already at the
    // terminating zero, and "" would then pass as the number 0.
    if (!s || !*s)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // *end is the first character strtol did not use. "80x" stops at x and is refused, and so is
    // "abc", where nothing was used at all.
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Builds the message that goes with a failed parse_long, so callers pass the same bounds to both.
// LONG_MAX as max stands for "no upper bound" and gives the shorter wording.
const char *range_error(cmd_parms *cmd, long min, long max) {
    if (max == LONG_MAX)
        return ostrel_psprintf(cmd->pool, "%s must be a whole number of at least %ld",
                               cmd->cmd->name, min);
    return ostrel_psprintf(cmd->pool, "%s must be a whole number from %ld to %ld", cmd->cmd->name,
                           min, max);
}

/* Paths from the configuration: pipes and syslog stay as written. */
static char *log_target(pool *p, const char *arg) {
    // Only the first six characters are compared with "syslog", so whatever follows that word is
    // kept with it. Any other text is treated as a file name.
    if (arg[0] == '|' || strncmp(arg, "syslog", 6) == 0)
        return ostrel_pstrdup(p, arg);
    return ostrel_server_root_relative(p, arg);
}

// A relative ServerRoot is taken from the current directory, since there is no configured root yet
// to resolve it against. Directives that resolve a file name do so when they are read, so a
// ServerRoot placed after them does not change the paths they have stored.
static const char *set_server_root(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    std::string root = arg;
    if (root[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return "ServerRoot: cannot find the current directory";
        root = std::string(cwd) + "/" + root;
    }
    // "/srv/www//" becomes "/srv/www". The size test keeps the root directory "/" from being
    // stripped to an empty string.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ostrel_pstrcat(cmd->pool, "ServerRoot must be a valid directory (", root.c_str(),
                              ")", nullptr);
    // The root is set only after the directory test, so a bad value leaves the previous root in
    // force.
    set_server_root_from_config(root.c_str());
    return nullptr;
}

/* "[addr:]port [tls]" for Listen. */
static const char *set_listen(cmd_parms *cmd, void *, const char *arg, const char *kind) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    pool *p = cmd->pool;
    if (kind && strcasecmp(kind, "tls") != 0)
        return ostrel_pstrcat(p, "Listen: the word after the address may only be tls, not \"", kind,
                              "\"", nullptr);
    std::string text = arg, host, port;
    // For "[::1]:443" the closing bracket is at index 4, the host is the three characters "::1"
    // and the port starts at index 6. The size is tested before the character after the bracket is
    // looked at, so "[::1]" without a port is refused.
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return ostrel_pstrcat(p, "Listen: expected [address]:port, not ", arg, nullptr);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon separates the port. With no colon the whole text is the port and host
        // stays empty, which later means all IPv4 addresses.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            port = text;
        } else {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            // An unbracketed "::1:80" would split into "::1" and "80", but it could equally be one
            // address without a port. A colon left in the host is therefore an error instead of a
            // guess.
            if (host.find(':') != std::string::npos)
                return ostrel_pstrcat(p, "Listen: an IPv6 address goes in brackets: ", arg,
                                      nullptr);
        }
    }
    long portnum;
    if (!parse_long(port.c_str(), 1, 65535, &portnum))
        return ostrel_pstrcat(p, "Listen: port must be a number from 1 to 65535, not \"",
                              port.c_str(), "\"", nullptr);

    // The zeroed memory matters twice: next is null, so the record can become the end of the list,
    // and the address bytes not set below are zero, which the memcmp in the duplicate search
    // relies on. The record lives as long as cmd->pool.
    listen_rec *lr = static_cast<listen_rec *>(ostrel_pcalloc(p, sizeof(listen_rec)));
    lr->addr_text = ostrel_pstrdup(p, arg);
    // 0 is a valid descriptor, so the zeroed field cannot stand for "no socket yet"; -1 does.
    lr->fd = -1;
    lr->tls = kind ? 1 : 0;
    lr->conf_file = cmd->config_file ? ostrel_pstrdup(p, cmd->config_file->name) : "";
    lr->line = cmd->config_file ? cmd->config_file->line_number : 0;
    // No host and "*" give the same bytes, so "Listen 80" and "Listen *:80" count as one listener.
    // The wildcard is IPv4; an IPv6 wildcard has to be written as [::].
    if (host.empty() || host == "*") {
        struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(&lr->addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        sin->sin_port = htons(static_cast<unsigned short>(portnum));
        lr->addr_len = sizeof(struct sockaddr_in);
    } else {
        struct addrinfo hints, *res = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port has already been checked as a number, and this flag stops getaddrinfo from
        // looking it up as a service name.
        hints.ai_flags = AI_NUMERICSERV;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0 || !res)
            return ostrel_pstrcat(p, "Listen: cannot resolve ", host.c_str(), ": ",
                                  gai_strerror(rc), nullptr);
        // Only the first result is used: a name with several addresses gives one listener, on the
        // address the resolver lists first. The bytes are copied out because freeaddrinfo releases
        // the result.
        memcpy(&lr->addr, res->ai_addr, res->ai_addrlen);
        lr->addr_len = res->ai_addrlen;
        freeaddrinfo(res);
    }
    /* The same address twice is one listener. */
    listen_rec **tail = &ostrel_process_conf.listeners;
    // tail points at the link to be filled, not at a record, so appending to an empty list needs
    // no special case. New listeners go to the end and keep the order of the configuration.
    // Lengths are compared before bytes, so an IPv4 address is never compared with a longer IPv6
    // one.
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->addr_len == lr->addr_len &&
            memcmp(&(*tail)->addr, &lr->addr, lr->addr_len) == 0) {
            // One socket cannot be both TLS and cleartext, so the same address with a different
            // tls flag is an error. An exact repeat is accepted and its new record is left
            // unlinked, so the file and line of the first one stay.
            if ((*tail)->tls != lr->tls)
                return ostrel_pstrcat(p, "Listen: ", arg, " is given both with and without tls",
                                      nullptr);
            return nullptr;
        }
    *tail = lr;
    return nullptr;
}

// There is no GLOBAL_ONLY check here, unlike in Listen: the name and port go into cmd->server, the
// server the directive is being read for.
static const char *set_server_name(cmd_parms *cmd, void *, const char *arg) {
    const char *colon = strrchr(arg, ':');
    const char *bracket = strrchr(arg, ']');
    std::string host = arg;
    // The last colon starts a port if it follows a closing bracket or, without brackets, is the
    // only colon. "example.com:8080" and "[::1]:443" have a port; "[::1]" and a bare "::1" are
    // host names as a whole. Brackets stay part of the stored name.
    if (colon && (!bracket || colon > bracket) && (bracket || strchr(arg, ':') == colon)) {
        long port;
        if (!parse_long(colon + 1, 1, 65535, &port))
            return ostrel_pstrcat(cmd->pool, "ServerName: invalid port in ", arg, nullptr);
        cmd->server->port = static_cast<unsigned short>(port);
        // Records that the port was written in the directive, which the number alone could not
        // show.
        ostrel_core_srv_conf(cmd->server)->port_given = 1;
        host.assign(arg, static_cast<size_t>(colon - arg));
    }
    // ":80" ends up here, with a port but nothing before the colon.
    if (host.empty())
        return "ServerName needs a host name";
    cmd->server->server_hostname = ostrel_pstrdup(cmd->pool, host.c_str());
    return nullptr;
}

static const char *set_server_admin(cmd_parms *cmd, void *, const char *arg) {
    cmd->server->server_admin = ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

// The table declares this ITERATE, so it runs once for each name on the line. Patterns and literal
// names go into separate arrays.
static const char *set_server_alias(cmd_parms *cmd, void *, const char *arg) {
    server_rec *s = cmd->server;
    array_header *a = ostrel_is_matchexp(arg) ? s->wild_names : s->names;
    // A server record without the array takes no aliases, and the name is then ignored without an
    // error.
    if (!a)
        return nullptr;
    *static_cast<char **>(ostrel_push_array(a)) = ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

static const char *set_document_root(cmd_parms *cmd, void *, const char *arg) {
    char *root = ostrel_server_root_relative(cmd->pool, arg);
    size_t n = strlen(root);
    // The slashes are cut off in place, in the string ostrel_server_root_relative returned. The n
    // > 1 test leaves "/" whole.
    while (n > 1 && root[n - 1] == '/')
        root[--n] = '\0';
    struct stat st;
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode))
        return ostrel_pstrcat(cmd->pool, "DocumentRoot must be a directory (", root, ")", nullptr);
    ostrel_core_srv_conf(cmd->server)->ap_document_root = root;
    return nullptr;
}

static const char *set_error_log(cmd_parms *cmd, void *, const char *arg) {
    cmd->server->error_fname = log_target(cmd->pool, arg);
    return nullptr;
}

static const char *set_log_level(cmd_parms *cmd, void *, const char *arg) {
    // The position in this array is the stored level: "emerg" is 0, "warn" 4 and "debug" 7, the
    // order syslog uses. Reordering the names would change what loglevel means.
    static const char *const names[] = {"emerg", "alert",  "crit", "error",
                                        "warn",  "notice", "info", "debug"};
    for (int i = 0; i < 8; i++) {
        if (strcasecmp(arg, names[i]) == 0) {
            cmd->server->loglevel = i;
            return nullptr;
        }
    }
    return ostrel_pstrcat(cmd->pool,
                          "LogLevel requires level keyword: one of emerg, alert, "
                          "crit, error, warn, notice, info, debug (not \"",
                          arg, "\")", nullptr);
}

// Appends, so several CustomLog and TransferLog lines for one server add up instead of replacing
// each other. fmt is null when the call comes from set_transfer_log, and the null is kept to mark
// a log without a format of its own.
static const char *add_custom_log(cmd_parms *cmd, void *, const char *file, const char *fmt) {
    core_server_config *conf = ostrel_core_srv_conf(cmd->server);
    custom_log *cl = static_cast<custom_log *>(ostrel_push_array(conf->custom_logs));
    cl->fname = log_target(cmd->pool, file);
    cl->format = fmt ? ostrel_pstrdup(cmd->pool, fmt) : nullptr;
    cl->fd = -1;
    return nullptr;
}

static const char *set_transfer_log(cmd_parms *cmd, void *d, const char *file) {
    return add_custom_log(cmd, d, file, nullptr);
}

// With one argument this replaces the server's default format, so the last such line wins. With a
// nickname it appends an entry, and a nickname used before is not searched for or overwritten.
static const char *set_log_format(cmd_parms *cmd, void *, const char *fmt, const char *name) {
    core_server_config *conf = ostrel_core_srv_conf(cmd->server);
    if (!name) {
        conf->default_log_format = ostrel_pstrdup(cmd->pool, fmt);
        return nullptr;
    }
    log_format_entry *e = static_cast<log_format_entry *>(ostrel_push_array(conf->log_formats));
    e->name = ostrel_pstrdup(cmd->pool, name);
    e->format = ostrel_pstrdup(cmd->pool, fmt);
    return nullptr;
}

static const char *set_pid_file(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    // The path is only stored; nothing is opened or created at this point.
    ostrel_process_conf.pid_fname = ostrel_server_root_relative(cmd->pool, arg);
    return nullptr;
}

/* The id of an account, found by getpwnam_r or getgrnam_r. */
template <typename Entry, typename Id>
static bool account_id_of(int (*lookup)(const char *, Entry *, char *, size_t, Entry **),
                          Id Entry::*field, const char *name, long *id) {
    // getpwnam_r and getgrnam_r differ only in their record type, so the caller passes the
    // function and a pointer to the id member. The strings of the entry point into buf, which ends
    // with this call; that is why just the number is handed out.
    Entry entry, *res = nullptr;
    char buf[8192];
    // An unknown name is not an error for these functions: they return 0 and leave res null. Both
    // have to be tested.
    if (lookup(name, &entry, buf, sizeof buf, &res) != 0 || !res)
        return false;
    *id = static_cast<long>(res->*field);
    return true;
}

/* User, and Group (info "group"): "#id", or a name the system knows. */
static const char *set_account(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    // User and Group share this handler, and a null info in the table row means User.
    bool user = cmd->info == nullptr;
    const char *kind = user ? "user" : "group";
    long id;
    if (arg[0] == '#') {
        // A "#id" is not looked up, so an id without an account is accepted. "#33" gives the id
        // 33, while the stored name stays "#33".
        if (!parse_long(arg + 1, 0, INT_MAX, &id))
            return ostrel_pstrcat(cmd->pool, cmd->cmd->name, ": bad ", kind, " id ", arg, nullptr);
    } else if (!(user ? account_id_of(getpwnam_r, &passwd::pw_uid, arg, &id)
                      : account_id_of(getgrnam_r, &group::gr_gid, arg, &id))) {
        return ostrel_pstrcat(cmd->pool, cmd->cmd->name, ": unknown ", kind, " ", arg, nullptr);
    }
    if (user) {
        ostrel_process_conf.user_name = ostrel_pstrdup(cmd->pool, arg);
        ostrel_process_conf.user_id = static_cast<uid_t>(id);
    } else {
        ostrel_process_conf.group_name = ostrel_pstrdup(cmd->pool, arg);
        ostrel_process_conf.group_id = static_cast<gid_t>(id);
    }
    return nullptr;
}

/* The integer fields of server_rec, by offset, with their ranges. */
struct IntRange {
    // Each offset must belong to an int field, because set_int_field writes through an int
    // pointer. It has meaning only in the record type it was taken from.
    size_t offset;
    long min, max;
};
// The upper bound is a year, 31536000 seconds. No max in these ranges is above INT_MAX, which
// keeps the cast to int in set_int_field from losing digits.
static const IntRange k_timeout = {offsetof(server_rec, timeout), 0, 86400 * 365};
static const IntRange k_ka_timeout = {offsetof(server_rec, keep_alive_timeout), 0, 86400};
static const IntRange k_ka_max = {offsetof(server_rec, keep_alive_max), 0, INT_MAX};
static const IntRange k_limit_line = {offsetof(server_rec, limit_req_line), 1, 65536};
static const IntRange k_limit_fieldsize = {offsetof(server_rec, limit_req_fieldsize), 1, 65536};
static const IntRange k_limit_fields = {offsetof(server_rec, limit_req_fields), 0, 32767};

/* Stores arg in the int field cmd->info names of the record at base. */
static const char *set_int_field(cmd_parms *cmd, const char *arg, void *base) {
    // The info pointer is cast without a check, so a table row that uses set_server_int or
    // set_process_int must carry an IntRange.
    const IntRange *r = static_cast<const IntRange *>(cmd->info);
    long v;
    if (!parse_long(arg, r->min, r->max, &v))
        return range_error(cmd, r->min, r->max);
    *reinterpret_cast<int *>(static_cast<char *>(base) + r->offset) = static_cast<int>(v);
    return nullptr;
}

// The base is a server_rec, so the row's IntRange must be one built with offsetof(server_rec,
// ...). A range made for ostrel_process_config would write into an unrelated field.
static const char *set_server_int(cmd_parms *cmd, void *, const char *arg) {
    return set_int_field(cmd, arg, cmd->server);
}

// A number also works, as a switch: 0 turns keep-alive off and 5 turns it on, without storing the
// 5 as a limit. Negative numbers and other words are refused.
static const char *set_keep_alive(cmd_parms *cmd, void *, const char *arg) {
    long v;
    if (strcasecmp(arg, "on") == 0)
        cmd->server->keep_alive = 1;
    else if (strcasecmp(arg, "off") == 0)
        cmd->server->keep_alive = 0;
    else if (parse_long(arg, 0, INT_MAX, &v))
        cmd->server->keep_alive = v != 0;
    else
        return "KeepAlive must be On or Off";
    return nullptr;
}

/* The integer fields of the process-wide settings, by offset, with their
 * ranges: directives of the main server only. */
static const IntRange k_threads = {offsetof(ostrel_process_config, threads_per_child), 1, 1024};
static const IntRange k_graceful = {offsetof(ostrel_process_config, graceful_timeout), 1, 86400};

static const char *set_process_int(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    // The counterpart of set_server_int for ranges built with offsetof(ostrel_process_config,
    // ...).
    return set_int_field(cmd, arg, &ostrel_process_conf);
}

static const char *set_server_processes(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    long v;
    if (strcasecmp(arg, "auto") == 0) {
        /* one worker process per core this process may run on */
        cpu_set_t set;
        CPU_ZERO(&set);
        // The affinity mask counts the processors this process may be scheduled on, which can be
        // fewer than the machine has. If the call fails, n is 0 and the number of online
        // processors is used instead.
        long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        if (n <= 0)
            n = sysconf(_SC_NPROCESSORS_ONLN);
        // The automatic count keeps to the same 1 to 64 as a written number: 128 processors give
        // 64, and a failed sysconf, which returns -1, gives 1.
        ostrel_process_conf.server_processes = n < 1 ? 1 : (n > 64 ? 64 : (int)n);
        return nullptr;
    }
    // The message is the usual range text with the extra choice added: "ServerProcesses must be a
    // whole number from 1 to 64, or auto".
    if (!parse_long(arg, 1, 64, &v))
        return ostrel_pstrcat(cmd->pool, range_error(cmd, 1, 64), ", or auto", NULL);
    ostrel_process_conf.server_processes = static_cast<int>(v);
    return nullptr;
}

/* A size in bytes, with an optional K, M or G suffix. */
static bool parse_size(const char *s, long *out) {
    if (!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // end == s means there were no digits. Without that test "K" alone would be read as 0 with a
    // suffix.
    if (errno || v < 0 || end == s)
        return false;
    long mul = 1;
    if (*end == 'k' || *end == 'K')
        mul = 1024;
    else if (*end == 'm' || *end == 'M')
        mul = 1024 * 1024;
    else if (*end == 'g' || *end == 'G')
        mul = 1024L * 1024 * 1024;
    // Steps over the suffix letter, so that the next test sees what follows it. "512K" ends there
    // and gives 524288; "10KB" still has a B left and is refused.
    if (mul != 1)
        end++;
    // Dividing LONG_MAX by mul finds a product that would not fit before it is computed; signed
    // overflow in the multiplication would be undefined.
    if (*end || v > LONG_MAX / mul)
        return false;
    *out = v * mul;
    return true;
}

/* ResponseMemoryLimit, RequestBodyMemoryLimit: bytes kept in memory per
 * connection before a temporary file takes the rest. */
static const char *set_memory_limit(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    long v;
    // v is compared only after parse_size has succeeded, as it is unset otherwise. "1K" is the
    // smallest value accepted, and "1" is refused.
    if (!parse_size(arg, &v) || v < 1024)
        return ostrel_psprintf(cmd->pool,
                               "%s must be a size of at least 1024 bytes (K, M, G allowed)",
                               cmd->cmd->name);
    // The table row for the request body has a non-null info and the one for the response has
    // null. The text itself is not looked at.
    if (cmd->info)
        ostrel_process_conf.body_memory_limit = v;
    else
        ostrel_process_conf.response_memory_limit = v;
    return nullptr;
}

static const char *set_temp_directory(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    const char *dir = ostrel_server_root_relative(cmd->pool, arg);
    struct stat st;
    // The directory has to exist when the configuration is read; it is not created here.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return ostrel_psprintf(cmd->pool, "TempDirectory %s is not a directory", dir);
    ostrel_process_conf.temp_dir = ostrel_pstrdup(cmd->pool, dir);
    return nullptr;
}

static const char *set_body_min_rate(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    long v;
    if (!parse_long(arg, 0, INT_MAX, &v))
        return range_error(cmd, 0, INT_MAX);
    // A written 0 is stored as -1, so a 0 in the field never comes from this directive and "no
    // minimum" can be told from a field that was not set. Other values are stored as they are.
    ostrel_process_conf.body_min_rate = v == 0 ? -1 : v;
    return nullptr;
}

static const char *set_load_module(cmd_parms *cmd, void *, const char *name, const char *path) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    // The module is handed to load_module while the configuration is still being read, and its
    // error text, if there is one, becomes the result of the directive.
    return load_module(cmd, name, path);
}

static const char *set_types_config(cmd_parms *cmd, void *, const char *arg) {
    // The file is not opened here, so a missing one is not reported by this directive.
    ostrel_core_srv_conf(cmd->server)->types_config = ostrel_server_root_relative(cmd->pool, arg);
    return nullptr;
}

static const char *set_access_name(cmd_parms *cmd, void *, const char *arg) {
    // The name is meant to be looked for inside directories, so a slash anywhere in it is refused.
    if (strchr(arg, '/'))
        return "AccessFileName must be a file name without a directory";
    ostrel_core_srv_conf(cmd->server)->access_name = ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

// Aliases stay in the order of the configuration. The URI prefix is kept exactly as written, and
// only the file side is made absolute.
static const char *add_alias(cmd_parms *cmd, void *, const char *fake, const char *real) {
    core_server_config *conf = ostrel_core_srv_conf(cmd->server);
    alias_entry *a = static_cast<alias_entry *>(ostrel_push_array(conf->aliases));
    a->fake = ostrel_pstrdup(cmd->pool, fake);
    a->real = ostrel_server_root_relative(cmd->pool, real);
    return nullptr;
}

static const char *set_name_virtual_host(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    // The array is made by the first NameVirtualHost, so a null pointer means that there was none.
    // The addresses are kept as text and are not resolved or checked for duplicates here.
    if (!ostrel_process_conf.name_virtual_hosts)
        ostrel_process_conf.name_virtual_hosts = ostrel_make_array(cmd->pool, 2, sizeof(char *));
    *static_cast<char **>(ostrel_push_array(ostrel_process_conf.name_virtual_hosts)) =
        ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

/* Through void (*)(void), the type that casts to any function type. */
#define F(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))

// A row gives the name, handler, info, permitted places, argument style and help text. F hides the
// handler's real type from the compiler, so the argument style must be matched by hand: TAKE12
// needs a handler with two strings that accepts a null second one. The info must be what that
// handler expects, and the const_casts are there because the field is not const. The row with the
// null name marks the end and must stay last.
const command_rec core_server_cmds[] = {
    {"ServerRoot", F(set_server_root), nullptr, RSRC_CONF, TAKE1, "a directory"},
    {"Listen", F(set_listen), nullptr, RSRC_CONF, TAKE12,
     "a port number or address:port, and tls for a TLS listener"},
    {"ServerName", F(set_server_name), nullptr, RSRC_CONF, TAKE1, "the host name[:port]"},
    {"ServerAdmin", F(set_server_admin), nullptr, RSRC_CONF, TAKE1, "an e-mail address"},
    {"ServerAlias", F(set_server_alias), nullptr, RSRC_CONF, ITERATE, "host names"},
    {"DocumentRoot", F(set_document_root), nullptr, RSRC_CONF, TAKE1, "the root directory"},
    {"ErrorLog", F(set_error_log), nullptr, RSRC_CONF, TAKE1, "the error log file"},
    {"LogLevel", F(set_log_level), nullptr, RSRC_CONF, TAKE1, "a level name"},
    {"CustomLog", F(add_custom_log), nullptr, RSRC_CONF, TAKE2,
     "a file name and a format or format nickname"},
    {"TransferLog", F(set_transfer_log), nullptr, RSRC_CONF, TAKE1, "the access log file"},
    {"LogFormat", F(set_log_format), nullptr, RSRC_CONF, TAKE12,
     "a log format and an optional nickname"},
    {"PidFile", F(set_pid_file), nullptr, RSRC_CONF, TAKE1, "a file name"},
    {"User", F(set_account), nullptr, RSRC_CONF, TAKE1, "a user name or #uid"},
    {"Group", F(set_account), const_cast<char *>("group"), RSRC_CONF, TAKE1,
     "a group name or #gid"},
    {"Timeout", F(set_server_int), const_cast<IntRange *>(&k_timeout), RSRC_CONF, TAKE1, "seconds"},
    {"KeepAlive", F(set_keep_alive), nullptr, RSRC_CONF, TAKE1, "On or Off"},
    {"KeepAliveTimeout", F(set_server_int), const_cast<IntRange *>(&k_ka_timeout), RSRC_CONF, TAKE1,
     "seconds"},
    {"MaxKeepAliveRequests", F(set_server_int), const_cast<IntRange *>(&k_ka_max), RSRC_CONF, TAKE1,
     "a number, 0 for no limit"},
    {"ThreadsPerChild", F(set_process_int), const_cast<IntRange *>(&k_threads), RSRC_CONF, TAKE1,
     "a number 1-1024"},
    {"ServerProcesses", F(set_server_processes), nullptr, RSRC_CONF, TAKE1,
     "a number 1-64, or auto for one per core"},
    {"ResponseMemoryLimit", F(set_memory_limit), nullptr, RSRC_CONF, TAKE1,
     "bytes of a response kept in memory per connection"},
    {"RequestBodyMemoryLimit", F(set_memory_limit), const_cast<char *>("body"), RSRC_CONF, TAKE1,
     "bytes of a request body kept in memory per connection"},
    {"TempDirectory", F(set_temp_directory), nullptr, RSRC_CONF, TAKE1,
     "the directory of temporary files"},
    {"RequestBodyMinRate", F(set_body_min_rate), nullptr, RSRC_CONF, TAKE1,
     "bytes per second a request body must arrive at, 0 for no minimum"},
    {"GracefulShutdownTimeout", F(set_process_int), const_cast<IntRange *>(&k_graceful), RSRC_CONF,
     TAKE1, "seconds a stopping worker may take to finish"},
    {"LimitRequestLine", F(set_server_int), const_cast<IntRange *>(&k_limit_line), RSRC_CONF, TAKE1,
     "bytes"},
    {"LimitRequestFieldSize", F(set_server_int), const_cast<IntRange *>(&k_limit_fieldsize),
     RSRC_CONF, TAKE1, "bytes"},
    {"LimitRequestFields", F(set_server_int), const_cast<IntRange *>(&k_limit_fields), RSRC_CONF,
     TAKE1, "a number, 0 for no limit"},
    {"LoadModule", F(set_load_module), nullptr, RSRC_CONF, TAKE2,
     "a module record name and the file of the module"},
    {"Include", F(directive_include), nullptr, RSRC_CONF | ACCESS_CONF, TAKE1,
     "a file, directory or pattern of files"},
    {"TypesConfig", F(set_types_config), nullptr, RSRC_CONF, TAKE1, "the MIME types file"},
    {"AccessFileName", F(set_access_name), nullptr, RSRC_CONF, TAKE1,
     "the name of per-directory configuration files"},
    {"Alias", F(add_alias), nullptr, RSRC_CONF, TAKE2, "a URI prefix and a path"},
    {"NameVirtualHost", F(set_name_virtual_host), nullptr, RSRC_CONF, TAKE1, "an address[:port]"},
    /* HTTP/2 (http2/h2_session.cpp) */
    {"Protocols", F(ostrel_h2_set_protocols), nullptr, RSRC_CONF, RAW_ARGS,
     "the protocols offered: h2 (over TLS), h2c (cleartext), http/1.1"},
    {"H2MaxConcurrentStreams", F(ostrel_h2_set_number), const_cast<char *>("streams"), RSRC_CONF,
     TAKE1, "streams open at once on an HTTP/2 connection (1-65536)"},
    {"H2InitialWindowSize", F(ostrel_h2_set_number), const_cast<char *>("window"), RSRC_CONF, TAKE1,
     "bytes of an HTTP/2 stream's request body the client may send ahead"},
    {"H2MaxHeaderListSize", F(ostrel_h2_set_number), const_cast<char *>("headers"), RSRC_CONF,
     TAKE1, "bytes of an HTTP/2 request's decoded header fields"},
    /* TLS (tls/tls_config.cpp) */
    {"TLSCertificate", F(ostrel_tls_set_certificate), nullptr, RSRC_CONF, TAKE12,
     "a PEM certificate chain file and its PEM key file (default: the same file)"},
    {"TLSProtocols", F(ostrel_tls_set_protocols), nullptr, RSRC_CONF, ITERATE,
     "TLSv1.2 and/or TLSv1.3 (TLSv1, TLSv1.1 only if asked for)"},
    {"TLSCiphers", F(ostrel_tls_set_text), nullptr, RSRC_CONF, TAKE1, "the TLS 1.2 cipher list"},
    {"TLSCipherSuites", F(ostrel_tls_set_text), nullptr, RSRC_CONF, TAKE1,
     "the TLS 1.3 cipher suites"},
    {"TLSGroups", F(ostrel_tls_set_text), nullptr, RSRC_CONF, TAKE1,
     "the key exchange groups, in order of preference (X25519:P-256)"},
    {"TLSClientCA", F(ostrel_tls_set_text), nullptr, RSRC_CONF, TAKE1,
     "a PEM file of the CAs client certificates must come from"},
    {"TLSVerifyClient", F(ostrel_tls_set_verify), nullptr, RSRC_CONF, TAKE1,
     "none, optional or require"},
    {"TLSVerifyDepth", F(ostrel_tls_set_verify_depth), nullptr, RSRC_CONF, TAKE1,
     "the longest client certificate chain, 1-100"},
    {"TLSStaplingFile", F(ostrel_tls_set_text), nullptr, RSRC_CONF, TAKE1,
     "a DER OCSP response stapled to handshakes"},
    {"TLSSessionTickets", F(ostrel_tls_set_global), const_cast<char *>("tickets"), RSRC_CONF, TAKE1,
     "On or Off"},
    {"TLSTicketKeyLifetime", F(ostrel_tls_set_global), const_cast<char *>("lifetime"), RSRC_CONF,
     TAKE1, "seconds a ticket key encrypts new tickets"},
    {"TLSSessionCache", F(ostrel_tls_set_global), const_cast<char *>("cache"), RSRC_CONF, TAKE1,
     "session IDs each worker process keeps, 0 for none"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

} // namespace ostrel_config
