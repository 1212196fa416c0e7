/*
 * The error log. Each entry is one line, "[date] [level] message", written
 * with a single write() on a descriptor opened for appending, so entries
 * from many threads and processes never interleave. Messages are bounded
 * in size and their control characters are escaped: text a client chose
 * (a URI, a header) can never start a forged line of its own.
 */
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ostrel/config.h"
#include "ostrel/log.h"

namespace {

/* The longest entry written, newline included; longer ones are cut. */
constexpr size_t max_entry = 8192;

const char *const level_names[8] = {"emerg", "alert",  "crit", "error",
                                    "warn",  "notice", "info", "debug"};

/* Works with either strerror_r (XSI returns int, GNU returns char *). */
[[maybe_unused]] const char *strerror_text(int rc, const char *buf) {
    return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char *strerror_text(const char *text, const char *) {
    return text;
}

std::string error_text(int err) {
    char buf[256];
    buf[0] = '\0';
    return strerror_text(strerror_r(err, buf, sizeof buf), buf);
}

std::string log_date() {
    static const char *const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", days[tm.tm_wday % 7],
                  months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
    return buf;
}

/* Appends text with CR, LF and the other control characters written as
 * \r, \n, \t or \xHH. */
void append_escaped(std::string &out, const char *text) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
        if (*c >= 0x20 && *c != 0x7f) {
            out += static_cast<char>(*c);
        } else if (*c == '\n') {
            out += "\\n";
        } else if (*c == '\r') {
            out += "\\r";
        } else if (*c == '\t') {
            out += "\\t";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", *c);
            out += hex;
        }
    }
}

void write_all(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
}

/* The common body of the two logging functions. saved_errno is errno as
 * the caller had it. */
void log_entry(int level, const server_rec *s, const char *client, int saved_errno, const char *fmt,
               va_list ap) {
    const int lvl = level & OSTREL_LOG_LEVELMASK;
    /* a server whose LogLevel is not merged yet (-1) logs at warning */
    const int threshold = s && s->loglevel >= 0 ? s->loglevel : OSTREL_LOG_WARNING;
    if (lvl > threshold)
        return;
    /* Descriptor 0 is never a log (ostrel_open_logs keeps logs above 2):
     * it is the value of a server record that was zeroed and not set up. */
    const int fd = (s && s->error_log_fd > 0) ? s->error_log_fd : STDERR_FILENO;

    char message[max_entry];
    int n = std::vsnprintf(message, sizeof message, fmt ? fmt : "", ap);
    if (n < 0)
        message[0] = '\0';

    try {
        std::string line;
        line.reserve(256);
        line += '[';
        line += log_date();
        line += "] [";
        line += level_names[lvl];
        line += "] ";
        if (client) {
            line += "[client ";
            append_escaped(line, client);
            line += "] ";
        }
        append_escaped(line, message);
        /* a long message is cut, never the system error text after it */
        std::string suffix;
        if (saved_errno != 0 && !(level & OSTREL_LOG_NOERRNO)) {
            suffix = ": ";
            suffix += error_text(saved_errno);
        }
        if (line.size() + suffix.size() > max_entry - 1)
            line.resize(max_entry - 1 - suffix.size());
        line += suffix;
        line += '\n';
        write_all(fd, line.data(), line.size());
    } catch (...) {
        /* out of memory: the entry is lost, the caller goes on */
    }
}

void close_log_fd(void *data) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
    if (fd > STDERR_FILENO)
        close(fd);
}

} // namespace

extern "C" {

void ostrel_log_error(const char *file, int line, int level, const server_rec *s, const char *fmt,
                      ...) {
    (void)file;
    (void)line;
    const int saved_errno = errno;
    va_list ap;
    va_start(ap, fmt);
    log_entry(level, s, nullptr, saved_errno, fmt, ap);
    va_end(ap);
    errno = saved_errno;
}

void ostrel_log_rerror(const char *file, int line, int level, const request_rec *r, const char *fmt,
                       ...) {
    (void)file;
    (void)line;
    const int saved_errno = errno;
    const server_rec *s = nullptr;
    const char *client = nullptr;
    if (r) {
        s = r->server;
        if (r->connection) {
            if (!s)
                s = r->connection->server;
            client = r->connection->remote_ip;
        }
    }
    va_list ap;
    va_start(ap, fmt);
    log_entry(level, s, client, saved_errno, fmt, ap);
    va_end(ap);
    errno = saved_errno;
}

void ostrel_log_reason(const char *reason, const char *file, request_rec *r) {
    const char *host = "unknown";
    if (r && r->connection) {
        if (r->connection->remote_host && *r->connection->remote_host)
            host = r->connection->remote_host;
        else if (r->connection->remote_ip)
            host = r->connection->remote_ip;
    }
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                      "access to %s failed for %s, reason: %s", file ? file : "(null)", host,
                      reason ? reason : "");
}

int ostrel_log_level_from_name(const char *name) {
    if (!name)
        return -1;
    for (int i = 0; i < 8; ++i)
        if (strcasecmp(name, level_names[i]) == 0)
            return i;
    if (strcasecmp(name, "emergency") == 0)
        return OSTREL_LOG_EMERG;
    if (strcasecmp(name, "critical") == 0)
        return OSTREL_LOG_CRIT;
    if (strcasecmp(name, "err") == 0)
        return OSTREL_LOG_ERR;
    if (strcasecmp(name, "warning") == 0)
        return OSTREL_LOG_WARNING;
    return -1;
}

const char *ostrel_log_level_name(int level) {
    level &= OSTREL_LOG_LEVELMASK;
    return level_names[level];
}

/* Opens each server's ErrorLog for appending. A virtual host that names no
 * file of its own, or the main server's file, shares the main server's
 * descriptor; the descriptors close when p is cleared. */
const char *ostrel_open_logs(server_rec *main_server, pool *p) {
    if (!main_server)
        return nullptr;
    for (server_rec *s = main_server; s; s = s->next) {
        const char *fname = s->error_fname;
        if (s != main_server &&
            (!fname || !*fname ||
             (main_server->error_fname && std::strcmp(fname, main_server->error_fname) == 0))) {
            s->error_log_fd = main_server->error_log_fd;
            continue;
        }
        if (!fname || !*fname) {
            s->error_log_fd = -1; /* standard error */
            continue;
        }
        if (fname[0] == '|')
            return ostrel_psprintf(p, "piped error logs are not supported: %s", fname);
        if (std::strncmp(fname, "syslog", 6) == 0 && (fname[6] == '\0' || fname[6] == ':'))
            return ostrel_psprintf(p, "error logs to syslog are not supported: %s", fname);
        /* another virtual host may already have opened the same file */
        bool shared = false;
        for (server_rec *o = main_server; o != s; o = o->next) {
            if (o->error_fname && std::strcmp(o->error_fname, fname) == 0) {
                s->error_log_fd = o->error_log_fd;
                shared = true;
                break;
            }
        }
        if (shared)
            continue;
        const char *path = ostrel_server_root_relative(p, fname);
        if (!path)
            path = fname;
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return ostrel_psprintf(p, "could not open error log file %s: %s", path,
                                   error_text(errno).c_str());
        /* keep the log off descriptors 0..2, which dup2 and children reuse */
        if (fd <= STDERR_FILENO) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved >= 0) {
                close(fd);
                fd = moved;
            }
        }
        s->error_log_fd = fd;
        ostrel_register_cleanup(p, reinterpret_cast<void *>(static_cast<intptr_t>(fd)),
                                close_log_fd, close_log_fd);
    }
    return nullptr;
}

void ostrel_error_log2stderr(server_rec *s) {
    if (s && s->error_log_fd >= 0 && s->error_log_fd != STDERR_FILENO)
        dup2(s->error_log_fd, STDERR_FILENO);
}

} // extern "C"
