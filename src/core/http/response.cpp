/*
 * The response: the status line and header fields, the keep-alive
 * decision, and the body writers modules call (rputc, rputs, rwrite,
 * rprintf, rflush, send_fd). The header is written once per request into
 * the stream's output buffer, so that it leaves together with the start of
 * the body. Every field from any module is checked for CR and LF on the way
 * out; a field that has one is dropped and the drop logged, so no handler
 * can split a response.
 */
#include <errno.h>
#include <stdarg.h>

#include <atomic>
#include <charconv>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "http_private.h"

namespace {

/* Collects header text on the stack and hands it to the stream in large
 * pieces. */
struct head_writer {
    BUFF *b;
    size_t len = 0;
    int failed = 0;
    char buf[4096];

    explicit head_writer(BUFF *stream) : b(stream) {}
    void put(const char *s, size_t n) {
        if (len + n > sizeof buf) {
            flush();
            if (n > sizeof buf) {
                if (ostrel_stream_write_raw(b, s, n) < 0)
                    failed = 1;
                return;
            }
        }
        memcpy(buf + len, s, n);
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void field(const char *k, const char *v) {
        put(k);
        put(": ", 2);
        put(v);
        put("\r\n", 2);
    }
    void flush() {
        if (len && ostrel_stream_write_raw(b, buf, len) < 0)
            failed = 1;
        len = 0;
    }
};

/* A copy of s that is safe to put in a log line. */
const char *loggable(pool *p, const char *s) {
    char *c = ostrel_pstrdup(p, s ? s : "");
    for (char *q = c; *q; q++)
        if (*q == '\r' || *q == '\n')
            *q = ' ';
    return c;
}

bool field_ok(request_rec *r, const char *k, const char *v) {
    if (ostrel_header_is_safe(k, v))
        return true;
    if (k && *k)
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "dropped header %s with CR or LF", loggable(r->pool, k));
    return false;
}

/* Header fields the server writes itself and never takes from the tables
 * (k is len bytes long). */
bool is_own_field(const char *k, size_t len) {
    switch (len) {
    case 4:
        return strcasecmp(k, "Date") == 0;
    case 6:
        return strcasecmp(k, "Server") == 0;
    case 10:
        return strcasecmp(k, "Connection") == 0 || strcasecmp(k, "Keep-Alive") == 0;
    case 17:
        return strcasecmp(k, "Transfer-Encoding") == 0;
    default:
        return false;
    }
}

bool has_line_end(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (s[i] == '\r' || s[i] == '\n')
            return true;
    return false;
}

/* Whether the comma-separated list value holds token (case-insensitive). */
bool list_has_token(const char *list, const char *token) {
    if (!list)
        return false;
    size_t tl = strlen(token);
    const char *s = list;
    while (*s) {
        while (*s == ' ' || *s == '\t' || *s == ',')
            s++;
        const char *e = s;
        while (*e && *e != ',')
            e++;
        const char *t = e;
        while (t > s && (t[-1] == ' ' || t[-1] == '\t'))
            t--;
        if ((size_t)(t - s) == tl && strncasecmp(s, token, tl) == 0)
            return true;
        s = e;
    }
    return false;
}

bool status_has_no_body(int status) {
    return ostrel_is_HTTP_INFO(status) || status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED;
}

const char *status_text(request_rec *r) {
    const char *sl = r->status_line;
    if (sl && strlen(sl) >= 3 && sl[0] >= '1' && sl[0] <= '5' && sl[1] >= '0' && sl[1] <= '9' &&
        sl[2] >= '0' && sl[2] <= '9' && (sl[3] == ' ' || sl[3] == '\0') &&
        strpbrk(sl, "\r\n") == nullptr &&
        (sl[0] - '0') * 100 + (sl[1] - '0') * 10 + (sl[2] - '0') == r->status)
        return sl;
    return ostrel_get_status_line(r->status);
}

void write_basic(head_writer &w, request_rec *r) {
    w.put("HTTP/1.1 ", 9);
    w.put(status_text(r));
    w.put("\r\nDate: ", 8);
    char date[32];
    size_t dl = ostrel_http_date(date, time(nullptr));
    w.put(date, dl);
    w.put("\r\nServer: ", 10);
    const char *version = ostrel_get_server_version();
    w.put(version && ostrel_header_is_safe("Server", version) ? version : "ostrel");
    w.put("\r\n", 2);
}

void write_table(head_writer &w, request_rec *r, const table *t) {
    const table_entry *e = reinterpret_cast<const table_entry *>(t->a.elts);
    for (int i = 0; i < t->a.nelts; i++) {
        const char *k = e[i].key, *v = e[i].val;
        if (!k)
            continue;
        size_t kl = strlen(k);
        if (is_own_field(k, kl))
            continue;
        size_t vl = v ? strlen(v) : 0;
        if (!kl || !v || has_line_end(k, kl) || has_line_end(v, vl)) {
            (void)field_ok(r, k, v); /* logs the drop */
            continue;
        }
        w.put(k, kl);
        w.put(": ", 2);
        w.put(v, vl);
        w.put("\r\n", 2);
    }
}

const char *content_length_of(request_rec *r) {
    const char *cl = ostrel_table_get(r->headers_out, "Content-Length");
    if (!cl)
        cl = ostrel_table_get(r->err_headers_out, "Content-Length");
    return cl;
}

} // namespace

/* Statuses after which the connection closes: the request may not have
 * been read to its end, or the server is in trouble. */
int ostrel_status_drops_connection(int status) {
    switch (status) {
    case HTTP_BAD_REQUEST:
    case HTTP_REQUEST_TIME_OUT:
    case HTTP_LENGTH_REQUIRED:
    case HTTP_REQUEST_ENTITY_TOO_LARGE:
    case HTTP_REQUEST_URI_TOO_LARGE:
    case HTTP_HEADER_FIELDS_TOO_LARGE:
    case HTTP_INTERNAL_SERVER_ERROR:
    case HTTP_NOT_IMPLEMENTED:
    case HTTP_SERVICE_UNAVAILABLE:
    case HTTP_VERSION_NOT_SUPPORTED:
        return 1;
    default:
        return 0;
    }
}

/* Set once this process stops taking new connections: every response
 * from then on announces that the connection closes. */
static std::atomic<int> retiring{0};

void ostrel_set_retiring(int on) {
    retiring.store(on ? 1 : 0, std::memory_order_relaxed);
}

int ostrel_is_retiring(void) {
    return retiring.load(std::memory_order_relaxed);
}

/* The keep-alive decision; has_length: the response has a Content-Length
 * field (the caller looked it up). */
static int decide_keepalive(request_rec *r, bool has_length) {
    conn_rec *c = r->connection;
    BUFF *b = ostrel_req_stream(r);
    server_rec *s = r->server ? r->server : c->server;
    if (b && b->keepalive_decided)
        return c->keepalive == 1;
    if (b)
        b->keepalive_decided = 1;
    const char *conn_hdr = ostrel_table_get(r->headers_in, "Connection");
    bool wants_close = list_has_token(conn_hdr, "close") ||
                       list_has_token(ostrel_table_get(r->headers_out, "Connection"), "close");
    bool wants_keepalive =
        r->proto_num >= 1001 ? !wants_close : list_has_token(conn_hdr, "keep-alive");
    bool framed = has_length || r->header_only || status_has_no_body(r->status);
    int max = s->keep_alive_max;
    int left = max > 0 ? max - c->keepalives : 1;
    /* Chunking is chosen only here: a response on a connection that closes
     * anyway is delimited by the close. */
    if (c->keepalive != -1 && !c->aborted && s->keep_alive && wants_keepalive && left > 0 &&
        !ostrel_is_retiring() &&
        !ostrel_status_drops_connection(r->status) && !(b && b->failed) &&
        !ostrel_body_awaits_continue(r) && (framed || (r->proto_num >= 1001 && (r->chunked = 1)))) {
        c->keepalives++;
        c->keepalive = 1;
        int timeout = s->keep_alive_timeout > 0 ? s->keep_alive_timeout : 5;
        /* "timeout=T[, max=M]", without a trip through printf */
        char ka[64];
        char *e = ka + 8;
        memcpy(ka, "timeout=", 8);
        e = std::to_chars(e, ka + sizeof ka, timeout).ptr;
        if (max > 0) {
            memcpy(e, ", max=", 6);
            e = std::to_chars(e + 6, ka + sizeof ka, left - 1).ptr;
        }
        ostrel_table_setn(r->headers_out, "Keep-Alive",
                          ostrel_pstrndup(r->pool, ka, static_cast<size_t>(e - ka)));
        ostrel_table_setn(r->headers_out, "Connection", "Keep-Alive");
        return 1;
    }
    c->keepalive = -1;
    ostrel_table_setn(r->headers_out, "Connection", "close");
    return 0;
}

int ostrel_set_keepalive(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (b && b->keepalive_decided)
        return r->connection->keepalive == 1;
    return decide_keepalive(r, content_length_of(r) != nullptr);
}

void ostrel_basic_http_header(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (!b || r->assbackwards || b->header_sent || b->basic_sent_for == r)
        return;
    head_writer w(b);
    write_basic(w, r);
    w.flush();
    b->basic_sent_for = r;
}

/* The handler's response cannot go out as it is: the error response for
 * status goes in its place, and what the handler writes after it is
 * dropped. */
static void answer_instead(request_rec *r, BUFF *b, int status) {
    r->status = status;
    r->status_line = nullptr;
    b->in_error_reply = 1;
    ostrel_send_error_response(r, 0);
    b->in_error_reply = 0;
    b->discard_body = 1;
    r->sent_bodyct = 1;
}

void ostrel_send_http_header(request_rec *r) {
    if (!r)
        return;
    BUFF *b = ostrel_req_stream(r);
    if (!b || r->assbackwards || b->header_sent) {
        r->sent_bodyct = 1;
        return;
    }
    if (b->body_error_status && !r->main && !b->in_error_reply && r->status < 400) {
        /* The request body was refused: the client must not take the
         * handler's answer for success. What the handler writes after this
         * is dropped. */
        int status = b->body_error_status;
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r,
                          "answering %d instead of %d: the request body was refused", status,
                          r->status);
        answer_instead(r, b, status);
        return;
    }
    const char *location = ostrel_table_get(r->headers_out, "Location");
    if (!location)
        location = ostrel_table_get(r->err_headers_out, "Location");
    if (location && strpbrk(location, "\r\n") && !r->main && !b->in_error_reply) {
        /* A redirect without its target would be a broken answer: the
         * handler's response becomes a 500. */
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "dropped header Location with CR or LF: answering 500 instead of %d",
                          r->status);
        ostrel_table_unset(r->headers_out, "Location");
        ostrel_table_unset(r->err_headers_out, "Location");
        answer_instead(r, b, HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    bool no_body = status_has_no_body(r->status);
    const char *cl = content_length_of(r);
    r->chunked = 0;
    if (cl) {
        char *end;
        long n = strtol(cl, &end, 10);
        if (!*cl || *end || n < 0 || cl[0] == '-' || cl[0] == '+' || cl[0] == ' ') {
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                              "dropped header Content-Length with invalid value %s",
                              loggable(r->pool, cl));
            ostrel_table_unset(r->headers_out, "Content-Length");
            ostrel_table_unset(r->err_headers_out, "Content-Length");
            cl = nullptr;
        } else {
            r->clength = n;
        }
    }
    if (no_body && r->status != HTTP_NOT_MODIFIED) {
        ostrel_table_unset(r->headers_out, "Content-Length");
        ostrel_table_unset(r->err_headers_out, "Content-Length");
        cl = nullptr;
    }

    /* Content-Type, -Encoding and -Language come from the request's fields. */
    if (!no_body) {
        const char *type = r->content_type;
        if (!type || !*type)
            type = ostrel_default_type(r);
        if (type && *type)
            ostrel_table_setn(r->headers_out, "Content-Type", type);
    } else if (r->status == HTTP_NO_CONTENT || r->status == HTTP_NOT_MODIFIED) {
        ostrel_table_unset(r->headers_out, "Content-Type");
    }
    if (r->content_encoding && *r->content_encoding)
        ostrel_table_setn(r->headers_out, "Content-Encoding", r->content_encoding);
    if (r->content_languages && r->content_languages->nelts > 0) {
        char **langs = reinterpret_cast<char **>(r->content_languages->elts);
        char *joined = langs[0];
        for (int i = 1; i < r->content_languages->nelts; i++)
            joined = ostrel_pstrcat(r->pool, joined, ", ", langs[i], NULL);
        ostrel_table_setn(r->headers_out, "Content-Language", joined);
    } else if (r->content_language && *r->content_language) {
        ostrel_table_setn(r->headers_out, "Content-Language", r->content_language);
    }

    /* (nothing from here on changes Content-Length: cl still holds) */
    decide_keepalive(r, cl != nullptr);
    /* Every HTTP/1.1 response is framed, also on a connection that closes
     * after it: a client must be able to tell a cut response from a whole
     * one. Only HTTP/1.0 clients get bodies delimited by the close. */
    if (r->proto_num >= 1001 && !r->chunked && !cl && !r->header_only && !no_body)
        r->chunked = 1;
    /* an HTTP/2 stream frames its body itself */
    if (ostrel_stream_has_sink(b))
        r->chunked = 0;

    head_writer w(b);
    if (b->basic_sent_for != r)
        write_basic(w, r);
    if (r->chunked)
        w.put("Transfer-Encoding: chunked\r\n");
    const char *conn_val = ostrel_table_get(r->headers_out, "Connection");
    if (conn_val)
        w.field("Connection", conn_val);
    const char *ka = ostrel_table_get(r->headers_out, "Keep-Alive");
    if (ka && r->connection->keepalive == 1)
        w.field("Keep-Alive", ka);
    write_table(w, r, r->headers_out);
    write_table(w, r, r->err_headers_out);
    w.put("\r\n", 2);
    w.flush();

    b->header_sent = 1;
    r->sent_bodyct = 1;
    if (r->chunked)
        ostrel_stream_set_chunking(b, 1);
    if (no_body || r->header_only)
        b->discard_body = 1;
    else if (cl)
        b->body_limit = r->clength;
    b->body_written = 0;
    if (w.failed)
        r->connection->aborted = 1;
}

int ostrel_rwrite(const void *buf, int nbyte, request_rec *r) {
    if (!r || nbyte < 0)
        return -1;
    conn_rec *c = r->connection;
    if (!r->sent_bodyct)
        ostrel_send_http_header(r);
    if (c->aborted)
        return -1;
    if (nbyte == 0)
        return 0;
    BUFF *b = ostrel_req_stream(r);
    if (!b)
        return -1;
    if (b->discard_body || r->header_only)
        return nbyte;
    if (ostrel_stream_write(b, buf, (size_t)nbyte) < 0) {
        c->aborted = 1;
        return -1;
    }
    r->bytes_sent += nbyte;
    return nbyte;
}

int ostrel_rputc(int ch, request_rec *r) {
    char c = (char)ch;
    return ostrel_rwrite(&c, 1, r) == 1 ? (unsigned char)c : -1;
}

int ostrel_rputs(const char *str, request_rec *r) {
    if (!str)
        return 0;
    size_t n = strlen(str);
    return ostrel_rwrite(str, (int)n, r);
}

int ostrel_rprintf(request_rec *r, const char *fmt, ...) {
    char small[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    if ((size_t)n < sizeof small)
        return ostrel_rwrite(small, n, r);
    char *big = static_cast<char *>(malloc((size_t)n + 1));
    if (!big)
        return -1;
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    int rc = ostrel_rwrite(big, n, r);
    free(big);
    return rc;
}

int ostrel_rflush(request_rec *r) {
    if (!r)
        return -1;
    BUFF *b = ostrel_req_stream(r);
    if (!b || r->connection->aborted)
        return -1;
    if (ostrel_stream_flush(b) < 0) {
        r->connection->aborted = 1;
        return -1;
    }
    return 0;
}

long ostrel_send_fd_length(FILE *f, request_rec *r, long length) {
    if (!f || !r || length == 0)
        return 0;
    conn_rec *c = r->connection;
    if (!r->sent_bodyct)
        ostrel_send_http_header(r);
    BUFF *b = ostrel_req_stream(r);
    if (!b || c->aborted)
        return -1;
    if (b->discard_body || r->header_only)
        return 0;
    int fd = fileno(f);
    struct stat st;
    off_t pos = fd >= 0 ? ftello(f) : -1;
    if (fd >= 0 && pos >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        /* A regular file goes out from the page cache; the stdio position
         * (which counts its buffered bytes) says where to start. */
        long avail = st.st_size > pos ? (long)(st.st_size - pos) : 0;
        long want = (length < 0 || length > avail) ? avail : length;
        long sent = ostrel_stream_send_file(b, fd, pos, want);
        if (sent < 0) {
            c->aborted = 1;
            return -1;
        }
        fseeko(f, pos + sent, SEEK_SET);
        r->bytes_sent += sent;
        return sent;
    }
    char buf[16384];
    long total = 0;
    while (length < 0 || total < length) {
        size_t want = sizeof buf;
        if (length >= 0 && (size_t)(length - total) < want)
            want = (size_t)(length - total);
        size_t n = fread(buf, 1, want, f);
        if (n == 0)
            break;
        if (ostrel_rwrite(buf, (int)n, r) < 0)
            return total > 0 ? total : -1;
        total += (long)n;
    }
    return total;
}

long ostrel_send_fd(FILE *f, request_rec *r) {
    return ostrel_send_fd_length(f, r, -1);
}
