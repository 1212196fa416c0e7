/*
 * The access log: each CustomLog and TransferLog of the request's server
 * (a virtual host without its own uses the main server's) gets one line
 * per request in its format, written with a single write() on a
 * descriptor opened with O_APPEND, so lines from many threads and
 * processes never interleave. The default format is the Common Log Format.
 *
 * Format directives: %h %a %l %u %t %{FORMAT}t %r %s %>s %b %B %T %D
 * %{Header}i %{Header}o %{VAR}e %{NOTE}n %U %q %m %H %v %V %p %P %f %%.
 * Strings from the client are escaped (control characters, quotes and
 * backslashes) so a line cannot be forged.
 */
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "request_private.h"

namespace ostrel_request {

namespace {

const char *const common_log_format = "%h %l %u %t \"%r\" %>s %b";

void put_escaped(std::string &out, const char *s) {
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += static_cast<char>(*c);
        } else if (*c < 0x20 || *c == 0x7f) {
            switch (*c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\x";
                out += hex[*c >> 4];
                out += hex[*c & 15];
            }
        } else {
            out += static_cast<char>(*c);
        }
    }
}

void put_or_dash(std::string &out, const char *s) {
    if (s && *s)
        put_escaped(out, s);
    else
        out += '-';
}

/* "[20/Dec/2026:19:32:06 +0000]" for the request's time, local zone. */
void put_time(std::string &out, time_t t, const char *fmt) {
    /* The usual form is kept per thread for the second it names, as most
     * lines of a busy log share it. */
    thread_local time_t cached_t = -1;
    thread_local char cached[40];
    thread_local size_t cached_len = 0;
    bool plain = !fmt || !*fmt;
    if (plain && t == cached_t) {
        out.append(cached, cached_len);
        return;
    }
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[128];
    if (!plain) {
        size_t n = strftime(buf, sizeof buf, fmt, &tm);
        out.append(buf, n);
        return;
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = snprintf(buf, sizeof buf, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                     off / 3600, (off % 3600) / 60);
    if (n > 0 && static_cast<size_t>(n) < sizeof cached) {
        memcpy(cached, buf, static_cast<size_t>(n));
        cached_len = static_cast<size_t>(n);
        cached_t = t;
    }
    out.append(buf, static_cast<size_t>(n));
}

void put_long(std::string &out, long v) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%ld", v);
    out.append(buf, static_cast<size_t>(n));
}

} // namespace

/* marks: the body bytes are left as marks, for the stream to fill in with
 * what reached the client once the queued response has left. */
char *format_log_line(request_rec *orig, const char *fmt, size_t *len, bool marks) {
    request_rec *last = orig;
    while (last->next)
        last = last->next;
    std::string out;
    out.reserve(160);
    for (const char *c = fmt; *c; ++c) {
        if (*c != '%') {
            out += *c;
            continue;
        }
        ++c;
        if (!*c)
            break;
        std::string arg;
        bool have_arg = false;
        bool final_req = false;
        /* Status-condition prefixes ("%!200,304s") are accepted and ignored. */
        while (*c == '!' || *c == ',' || (*c >= '0' && *c <= '9'))
            ++c;
        if (*c == '<') {
            ++c;
        } else if (*c == '>') {
            final_req = true;
            ++c;
        }
        if (*c == '{') {
            const char *e = strchr(c, '}');
            if (!e)
                break;
            arg.assign(c + 1, static_cast<size_t>(e - c - 1));
            have_arg = true;
            c = e + 1;
        }
        if (*c == '<') {
            ++c;
        } else if (*c == '>') {
            final_req = true;
            ++c;
        }
        if (!*c)
            break;
        request_rec *r = final_req ? last : orig;
        switch (*c) {
        case '%':
            out += '%';
            break;
        case 'h':
            put_or_dash(out, ostrel_get_remote_host(r->connection, r->per_dir_config, REMOTE_NAME));
            break;
        case 'a':
            put_or_dash(out, r->connection->remote_ip);
            break;
        case 'A':
            put_or_dash(out, r->connection->local_ip);
            break;
        case 'l':
            put_or_dash(out, ostrel_get_remote_logname(r));
            break;
        case 'u': {
            const char *user = last->connection->user;
            if (user && !*user)
                out += "\"\"";
            else
                put_or_dash(out, user);
            break;
        }
        case 't':
            put_time(out, orig->request_time, have_arg ? arg.c_str() : nullptr);
            break;
        case 'r':
            put_or_dash(out, orig->the_request);
            break;
        case 's':
            put_long(out, r->status);
            break;
        case 'b':
        case 'B': {
            long sent = last->bytes_sent;
            if (marks)
                out += *c == 'b' ? OSTREL_LOG_MARK_b : OSTREL_LOG_MARK_B;
            else if (sent == 0 && *c == 'b')
                out += '-';
            else
                put_long(out, sent);
            break;
        }
        case 'T':
            put_long(out, static_cast<long>(time(nullptr) - orig->request_time));
            break;
        case 'D': {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            long long us =
                (static_cast<long long>(tv.tv_sec) - orig->request_time) * 1000000LL + tv.tv_usec;
            put_long(out, static_cast<long>(us));
            break;
        }
        case 'i':
            put_or_dash(out, ostrel_table_get(r->headers_in, arg.c_str()));
            break;
        case 'o': {
            const char *v = ostrel_table_get(r->headers_out, arg.c_str());
            if (!v)
                v = ostrel_table_get(r->err_headers_out, arg.c_str());
            if (!v && strcasecmp(arg.c_str(), "Content-Type") == 0)
                v = r->content_type;
            put_or_dash(out, v);
            break;
        }
        case 'e':
            put_or_dash(out, ostrel_table_get(r->subprocess_env, arg.c_str()));
            break;
        case 'n':
            put_or_dash(out, ostrel_table_get(r->notes, arg.c_str()));
            break;
        case 'U':
            put_or_dash(out, r->uri);
            break;
        case 'q':
            if (r->args && *r->args) {
                out += '?';
                put_escaped(out, r->args);
            }
            break;
        case 'm':
            put_or_dash(out, r->method);
            break;
        case 'H':
            put_or_dash(out, r->protocol);
            break;
        case 'f':
            put_or_dash(out, r->filename);
            break;
        case 'v':
            put_or_dash(out, r->server->server_hostname);
            break;
        case 'V':
            put_or_dash(out, ostrel_get_server_name(r));
            break;
        case 'p':
            put_long(out, static_cast<long>(ostrel_get_server_port(r)));
            break;
        case 'P':
            put_long(out, static_cast<long>(getpid()));
            break;
        default:
            out += '%';
            out += *c;
            break;
        }
    }
    out += '\n';
    *len = out.size();
    return ostrel_pstrndup(orig->pool, out.data(), out.size());
}

} // namespace ostrel_request

using namespace ostrel_request;

extern "C" {

int ostrel_core_log_transaction(request_rec *r) {
    if (r->main)
        return DECLINED;
    core_server_config *sconf = srv_conf(r->server);
    if ((!sconf || !sconf->custom_logs || sconf->custom_logs->nelts == 0) && ostrel_main_server)
        sconf = srv_conf(ostrel_main_server);
    if (!sconf || !sconf->custom_logs)
        return DECLINED;
    const custom_log *logs = reinterpret_cast<const custom_log *>(sconf->custom_logs->elts);
    for (int i = 0; i < sconf->custom_logs->nelts; ++i) {
        if (logs[i].fd < 0)
            continue;
        const char *fmt = logs[i].format && *logs[i].format ? logs[i].format
                          : sconf->default_log_format && *sconf->default_log_format
                              ? sconf->default_log_format
                              : common_log_format;
        size_t len;
        /* A response still queued for a slow client is logged when it has
         * left (or the client has gone), with the bytes it received. */
        BUFF *b = r->connection ? r->connection->client : nullptr;
        if (b && ostrel_stream_output_pending(b) > 0) {
            request_rec *last = r;
            while (last->next)
                last = last->next;
            char *line = format_log_line(r, fmt, &len, true);
            if (ostrel_stream_defer_log(b, logs[i].fd, line, len, last->bytes_sent) == 0)
                continue;
        }
        char *line = format_log_line(r, fmt, &len, false);
        ssize_t n = write(logs[i].fd, line, len);
        if (n < 0 || static_cast<size_t>(n) != len)
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_WARNING, r,
                              "could not write the access log %s", logs[i].fname);
    }
    return OK;
}

} // extern "C"
