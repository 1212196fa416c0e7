/*
 * Gathering a request body before a thread works on it. When a request
 * head announces a body that has not arrived with it, the event loop reads
 * the body without blocking into the connection's spool (memory up to
 * RequestBodyMemoryLimit, then an unlinked temporary file in
 * TempDirectory), and hands the
 * connection to a request thread only once the body is complete. When
 * the temporary file cannot be written (TempDirectory full or gone), the
 * body stays in memory up to OSTREL_TEMP_FALLBACK_FACTOR times the limit;
 * a body larger than that cannot be kept whole, and its request is
 * answered 500 without being read (the log says why). The
 * spool is the stream's input as it came from the socket, framing and
 * all: the stream reads from it before the socket, so the body parser and
 * every handler see the very bytes the client sent.
 *
 * A body is bounded in time: it must be complete within Timeout plus the
 * time the bytes received so far take at RequestBodyMinRate (500 bytes/s
 * by default); a body that falls behind is cut off, and the thread answers
 * the request 408. A body over the largest LimitRequestBody of the
 * configuration (or with bad framing) is not gathered: the thread reads as
 * far as it needs and refuses it.
 *
 * A client that waits for 100 Continue sends nothing until invited. Its
 * request goes to a thread with the head alone and passes the phases
 * before its handler (so that a refusal, 401 or 413 for one, costs no
 * body); then, when the body is within the request's own limit, the
 * stream sends 100 Continue and the loop gathers the body in the same way
 * while the request waits (ostrel_stream_gather_invited), and a thread
 * resumes the request with its body all there.
 *
 * Also the spool's second use: turning a complete chunked body into a
 * Content-Length one (ostrel_body_to_content_length), for code that
 * expects CGI's CONTENT_LENGTH.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "http_private.h"

struct ostrel_spool {
    std::string mem; /* the first bytes */
    int fd = -1;     /* the rest, beyond the memory limit */
    long long file_len = 0;
    long long read_pos = 0; /* over mem then the file */
    int file_errno = 0;     /* the file failed: memory only from then on */
    bool fallback_told = false;
    long long total() const { return (long long)mem.size() + file_len; }
    long long unread() const { return total() - read_pos; }
};

namespace {

size_t body_memory_limit() {
    long v = ostrel_process_conf.body_memory_limit;
    return v > 0 ? (size_t)v : (size_t)(128 * 1024);
}

/* What a spool keeps in memory at most once its file failed. */
size_t fallback_memory_bound() {
    return body_memory_limit() * OSTREL_TEMP_FALLBACK_FACTOR;
}

/* Appends to the temporary file; 0, or -1 with errno. */
int spool_write_file(ostrel_spool *s, const char *p, size_t n) {
    if (s->fd < 0) {
        s->fd = ostrel_open_temp_file("ostrel-body");
        if (s->fd < 0)
            return -1;
    }
    /* what went in before a failure counts: the caller keeps it there */
    size_t put = 0;
    ssize_t rc = ostrel_pwrite_all(s->fd, p, n, (off_t)s->file_len, &put);
    s->file_len += (long long)put;
    return rc < 0 ? -1 : 0;
}

/* Appends n bytes: memory up to the limit, then the temporary file. When
 * the file cannot take them (TempDirectory full or gone), what it holds
 * comes back into memory and the body stays there, up to
 * OSTREL_TEMP_FALLBACK_FACTOR times the limit in all. 0, or -1 with errno
 * (the file's error) when even that is not enough. */
int spool_put(ostrel_spool *s, const char *p, size_t n) {
    size_t limit = body_memory_limit();
    if (s->fd < 0 && !s->file_errno && s->mem.size() < limit) {
        size_t take = limit - s->mem.size();
        if (take > n)
            take = n;
        s->mem.append(p, take);
        p += take;
        n -= take;
    }
    if (n == 0)
        return 0;
    if (!s->file_errno) {
        long long before = s->file_len;
        if (spool_write_file(s, p, n) == 0)
            return 0;
        s->file_errno = errno;
        /* the part of these bytes that went to the file stays there */
        p += s->file_len - before;
        n -= (size_t)(s->file_len - before);
    }
    if ((unsigned long long)s->total() + n > (unsigned long long)fallback_memory_bound()) {
        errno = s->file_errno;
        return -1;
    }
    if (s->fd >= 0) {
        size_t at = s->mem.size();
        s->mem.resize(at + (size_t)s->file_len);
        long long got = 0;
        while (got < s->file_len) {
            ssize_t r =
                pread(s->fd, &s->mem[at + (size_t)got], (size_t)(s->file_len - got), (off_t)got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                s->mem.resize(at);
                errno = r < 0 ? errno : EIO;
                return -1;
            }
            got += r;
        }
        close(s->fd);
        s->fd = -1;
        s->file_len = 0;
    }
    s->mem.append(p, n);
    return 0;
}

/* Whether the spool just began keeping in memory what its file could not
 * take (to be said once, as a warning). */
bool spool_fell_back(ostrel_spool *s) {
    if (!s->file_errno || s->fallback_told)
        return false;
    s->fallback_told = true;
    return true;
}

/* Logs that a request body's file failed with err: the body is lost (it
 * fits nowhere), or is being kept in memory. In the request's log when
 * there is a request, else in the server's, naming the client. */
void tell_spool_failure(request_rec *r, const server_rec *srv, const char *client, bool lost,
                        int err) {
    const char *of = client ? " of " : "";
    if (!client)
        client = "";
    char msg[PATH_MAX + 256];
    snprintf(msg, sizeof msg,
             lost ? "could not store the request body%s%s in TempDirectory %s (%s) nor in the "
                    "%zu bytes of memory allowed in its place"
                  : "could not write the request body%s%s to TempDirectory %s (%s): keeping it "
                    "in memory, up to %zu bytes",
             of, client, ostrel_temp_directory(), strerror(err), fallback_memory_bound());
    int level = (lost ? OSTREL_LOG_ERR : OSTREL_LOG_WARNING) | OSTREL_LOG_NOERRNO;
    if (r)
        ostrel_log_rerror(OSTREL_LOG_MARK, level, r, "%s", msg);
    else
        ostrel_log_error(OSTREL_LOG_MARK, level, srv, "%s", msg);
}

int spool_append(BUFF *b, const char *p, size_t n) {
    if (!b->spool)
        b->spool = new ostrel_spool();
    return spool_put(b->spool, p, n);
}

void spool_delete(ostrel_spool *s) {
    if (s->fd >= 0)
        close(s->fd);
    delete s;
}

/* What following a chunked body makes of its bytes so far: more needed,
 * the body's end, or something the body's reader will refuse. */
enum scan_result { SCAN_MORE, SCAN_END, SCAN_BAD };

/* Follows a chunked body with d through the next n of its bytes, to find
 * where it ends (the same decoder the body's reader follows it with). */
scan_result scan_chunked(ostrel_chunked *d, const char *p, size_t n) {
    size_t used;
    int ev = ostrel_chunked_skip(d, p, n, &used);
    return ev == OSTREL_CHUNKED_MORE ? SCAN_MORE : ev == OSTREL_CHUNKED_END ? SCAN_END : SCAN_BAD;
}

/* A Content-Length value: its decimal digits, or -1 when it is not one. */
long long content_length_of(const char *s) {
    char *e;
    errno = 0;
    long long v = strtoll(s, &e, 10);
    return isdigit((unsigned char)s[0]) && !*e && !errno ? v : -1;
}

/* The value of header field name in the head text [p, end), or NULL;
 * *count says how many there were. */
std::string field_value(const char *p, const char *end, const char *name, int *count) {
    size_t nl = strlen(name);
    std::string v;
    *count = 0;
    const char *line = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
    while (line && line + 1 < end) {
        const char *s = line + 1;
        const char *e = static_cast<const char *>(memchr(s, '\n', (size_t)(end - s)));
        if (!e)
            e = end;
        if ((size_t)(e - s) > nl && strncasecmp(s, name, nl) == 0 && s[nl] == ':') {
            const char *a = s + nl + 1, *z = e;
            while (a < z && (*a == ' ' || *a == '\t'))
                a++;
            while (z > a && (z[-1] == '\r' || z[-1] == ' ' || z[-1] == '\t'))
                z--;
            v.assign(a, (size_t)(z - a));
            (*count)++;
        }
        line = e < end ? e : nullptr;
    }
    return v;
}

} // namespace

long ostrel_body_min_rate(void) {
    long v = ostrel_process_conf.body_min_rate;
    return v == 0 ? 500 : v; /* -1: none */
}

long long ostrel_stream_spool_unread(const BUFF *b) {
    return b && b->spool ? b->spool->unread() : 0;
}

long ostrel_stream_spool_read(BUFF *b, char *buf, size_t n) {
    ostrel_spool *s = b->spool;
    if (!s)
        return 0;
    long long left = s->unread();
    if (left <= 0) {
        ostrel_stream_spool_free(b);
        return 0;
    }
    if ((long long)n > left)
        n = (size_t)left;
    size_t got = 0;
    if (s->read_pos < (long long)s->mem.size()) {
        size_t m = s->mem.size() - (size_t)s->read_pos;
        if (m > n)
            m = n;
        memcpy(buf, s->mem.data() + s->read_pos, m);
        got = m;
    } else {
        off_t at = (off_t)(s->read_pos - (long long)s->mem.size());
        ssize_t r;
        do
            r = pread(s->fd, buf, n, at);
        while (r < 0 && errno == EINTR);
        if (r <= 0)
            return -1;
        got = (size_t)r;
    }
    s->read_pos += (long long)got;
    if (s->unread() == 0)
        ostrel_stream_spool_free(b);
    return (long)got;
}

void ostrel_stream_spool_free(BUFF *b) {
    if (!b || !b->spool)
        return;
    spool_delete(b->spool);
    b->spool = nullptr;
}

long long ostrel_gather_limit = -1;

void ostrel_stream_set_gather_limit(long long max) {
    ostrel_gather_limit = max;
}

int ostrel_stream_gather_begin(BUFF *b, int timeout_s) {
    ostrel_gather &g = b->gather;
    memset(&g, 0, sizeof g);
    if (b->spool || b->fd < 0 || b->failed)
        return 0;
    /* the head as head_ready found it */
    const char *p = b->in + b->in_pos;
    const char *end = b->in + b->in_len;
    const char *h = nullptr;
    for (const char *q = p; q < end; q++) {
        q = static_cast<const char *>(memchr(q, '\n', (size_t)(end - q)));
        if (!q)
            break;
        if (q + 1 < end && q[1] == '\n') {
            h = q + 2;
            break;
        }
        if (q + 2 < end && q[1] == '\r' && q[2] == '\n') {
            h = q + 3;
            break;
        }
    }
    if (!h)
        return 0;
    const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(h - p)));
    bool http11 =
        eol && eol - p >= 9 && memcmp(eol - (eol[-1] == '\r' ? 9 : 8), "HTTP/1.1", 8) == 0;
    int ncl = 0, nte = 0, nex = 0;
    std::string cl = field_value(p, h, "Content-Length", &ncl);
    std::string te = field_value(p, h, "Transfer-Encoding", &nte);
    field_value(p, h, "Expect", &nex);
    if ((ncl && nte) || ncl > 1 || nte > 1)
        return 0; /* refused by the thread */
    /* A client that waits for 100 Continue goes to a thread as it is: the
     * thread invites the body only once the request's own limits have
     * been checked (a body over them is refused without being sent). */
    if (nex && http11)
        return 0;
    size_t have = (size_t)(end - h);
    g.max = ostrel_gather_limit;
    if (nte) {
        if (strcasecmp(te.c_str(), "chunked") != 0)
            return 0;
        g.chunked = 1;
        ostrel_chunked_init(&g.chunk, g.max);
        if (scan_chunked(&g.chunk, h, have) != SCAN_MORE)
            return 0; /* complete already, or bad */
    } else if (ncl) {
        long long v = content_length_of(cl.c_str());
        if (v < 0 || (long long)have >= v)
            return 0;
        if (g.max > 0 && v > g.max)
            return 0; /* refused by the thread, before any 100 Continue */
        g.cl_left = v - (long long)have;
        g.body_len = v;
    } else {
        return 0;
    }
    g.active = 1;
    g.started_ms = ostrel_monotonic_ms();
    g.timeout_ms = 1000LL * (timeout_s > 0 ? timeout_s : 300);
    return 1;
}

int ostrel_stream_gather_invited(request_rec *r, int resume_phase) {
    BUFF *b = ostrel_req_stream(r);
    if (!b || b->fd < 0 || b->failed || b->not_socket || b->spool || b->header_sent ||
        b->sent_100 || b->body_state != BODY_NONE || !r->expecting_100 || r->proto_num < 1001)
        return 0;
    const char *expect = ostrel_table_get(r->headers_in, "Expect");
    const char *te = ostrel_table_get(r->headers_in, "Transfer-Encoding");
    const char *cl = ostrel_table_get(r->headers_in, "Content-Length");
    if (!expect || strcasecmp(expect, "100-continue") != 0 || (te && cl))
        return 0; /* refused by the body's set-up */
    unsigned long limit = ostrel_get_limit_req_body(r);
    ostrel_gather &g = b->gather;
    memset(&g, 0, sizeof g);
    g.max = limit ? (long long)limit : -1;
    const char *h = b->in + b->in_pos;
    size_t have = b->in_len - b->in_pos;
    if (te) {
        if (strcasecmp(te, "chunked") != 0)
            return 0;
        g.chunked = 1;
        ostrel_chunked_init(&g.chunk, g.max);
        if (scan_chunked(&g.chunk, h, have) != SCAN_MORE)
            return 0;
    } else {
        long long v = cl ? content_length_of(cl) : -1;
        if (v <= 0 || (long long)have >= v)
            return 0;
        /* over the limit: refused without the body being invited */
        if (g.max > 0 && v > g.max)
            return 0;
        g.cl_left = v - (long long)have;
        g.body_len = v;
    }
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    b->sent_100 = 1;
    if (ostrel_stream_write_raw(b, cont, sizeof cont - 1) < 0 || ostrel_stream_flush(b) < 0 ||
        ostrel_stream_output_pending(b) > 0)
        return 0; /* the thread goes on with it as it is */
    const server_rec *s = r->server;
    g.active = 1;
    g.started_ms = ostrel_monotonic_ms();
    g.timeout_ms = 1000LL * (s && s->timeout > 0 ? s->timeout : 300);
    b->gather_request = r;
    b->gather_phase = resume_phase;
    return 1;
}

request_rec *ostrel_stream_take_gathered_request(BUFF *b, int *resume_phase) {
    request_rec *r = b ? b->gather_request : nullptr;
    if (b) {
        b->gather_request = nullptr;
        *resume_phase = b->gather_phase;
    }
    return r;
}

int ostrel_stream_gather_was_cut(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (!b || !b->gather.timed_out)
        return 0;
    b->gather.timed_out = 0;
    b->body_state = BODY_ERROR;
    b->body_error_status = HTTP_REQUEST_TIME_OUT;
    r->connection->keepalive = -1;
    const char *why =
        ostrel_psprintf(r->pool, "request body too slow: cut off after %lld bytes in %lld s",
                        b->gather.received, (b->gather.cut_ms - b->gather.started_ms) / 1000);
    ostrel_table_setn(r->notes, "error-notes", why);
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r, "%s", why);
    return 1;
}

long long ostrel_body_rate_deadline(long long base_ms, long long bytes) {
    long rate = ostrel_body_min_rate();
    return rate > 0 ? base_ms + bytes * 1000 / rate : 0;
}

long long ostrel_stream_gather_deadline(const BUFF *b) {
    const ostrel_gather &g = b->gather;
    long long d = ostrel_body_rate_deadline(g.started_ms + g.timeout_ms, g.received);
    return d ? d : g.started_ms + g.timeout_ms + 1000LL * 86400 * 365;
}

int ostrel_stream_gather_more(BUFF *b) {
    ostrel_gather &g = b->gather;
    char buf[65536];
    for (int round = 0; round < 16; round++) {
        ssize_t n = ostrel_stream_recv(b, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -2;
        if (n <= 0) {
            /* the client stopped: the thread reads what there is and
             * answers (or finds the client gone) */
            if (n == 0)
                b->in_eof = 1;
            else
                ostrel_stream_fail(b);
            g.active = 0;
            return 0;
        }
        g.received += n;
        const server_rec *srv = b->conn ? b->conn->server : nullptr;
        const char *client = b->conn && b->conn->remote_ip ? b->conn->remote_ip : "unknown";
        if (spool_append(b, buf, (size_t)n) < 0) {
            /* the body is not all there and never will be: the request
             * is refused (ostrel_setup_client_block), not read on */
            g.store_errno = errno ? errno : EIO;
            tell_spool_failure(nullptr, srv, client, true, g.store_errno);
            g.active = 0;
            return 0;
        }
        if (spool_fell_back(b->spool))
            tell_spool_failure(nullptr, srv, client, false, b->spool->file_errno);
        if (g.chunked) {
            if (scan_chunked(&g.chunk, buf, (size_t)n) != SCAN_MORE) {
                g.active = 0;
                g.complete = g.chunk.phase == OSTREL_CHUNKED_AT_END;
                return 1;
            }
        } else {
            g.cl_left -= n;
            if (g.cl_left <= 0) {
                g.active = 0;
                g.complete = 1;
                return 1;
            }
        }
    }
    return -2;
}

void ostrel_stream_gather_cut(BUFF *b) {
    b->gather.active = 0;
    b->gather.timed_out = 1;
    b->gather.cut_ms = ostrel_monotonic_ms();
}

/* How much of the chunked body at the start of the buffered input (the
 * input buffer, then the spool) is there: all of it (SCAN_END, *len gets
 * the sum of its chunks), a framing error (SCAN_BAD) or not yet all
 * (SCAN_MORE). */
static scan_result chunked_body_buffered(BUFF *b, long long *len) {
    ostrel_chunked d;
    ostrel_chunked_init(&d, 0);
    scan_result res = scan_chunked(&d, b->in + b->in_pos, b->in_len - b->in_pos);
    ostrel_spool *s = b->spool;
    if (res == SCAN_MORE && s) {
        long long pos = s->read_pos;
        char buf[16384];
        while (res == SCAN_MORE && pos < s->total()) {
            size_t n;
            if (pos < (long long)s->mem.size()) {
                n = s->mem.size() - (size_t)pos;
                res = scan_chunked(&d, s->mem.data() + pos, n);
            } else {
                ssize_t r = pread(s->fd, buf, sizeof buf, (off_t)(pos - (long long)s->mem.size()));
                if (r <= 0)
                    break;
                n = (size_t)r;
                res = scan_chunked(&d, buf, n);
            }
            pos += (long long)n;
        }
    }
    *len = d.total;
    return res;
}

void ostrel_body_to_content_length(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (!b || r->main || b->body_state != BODY_NONE)
        return;
    const char *te = ostrel_table_get(r->headers_in, "Transfer-Encoding");
    if (!te || strcasecmp(te, "chunked") != 0)
        return;
    /* Only a body that is all here, well formed and within the limit is
     * turned over. One that is here but malformed or over the limit is
     * read to its error now, so the refusal (400, 413) is recorded and
     * every later setup and read of the body fails with it, whatever
     * policy the handler reads with; one still arriving is left to the
     * handler's reads. */
    long long len = 0;
    unsigned long limit = ostrel_get_limit_req_body(r);
    scan_result res = chunked_body_buffered(b, &len);
    if (res == SCAN_MORE)
        return;
    if (res == SCAN_BAD || (limit && (unsigned long long)len > limit)) {
        if (ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK) == OK &&
            ostrel_should_client_block(r)) {
            char buf[16384];
            while (ostrel_get_client_block(r, buf, sizeof buf) > 0) {
            }
        }
        return;
    }
    /* a refusal (over the limit, bad framing) stays recorded in the
     * request and the stream: the handler's reads fail */
    if (ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK) != OK ||
        !ostrel_should_client_block(r))
        return;
    ostrel_spool *body = new ostrel_spool();
    char buf[16384];
    long n;
    long long total = 0;
    while ((n = ostrel_get_client_block(r, buf, sizeof buf)) > 0) {
        if (spool_put(body, buf, (size_t)n) < 0) {
            tell_spool_failure(r, nullptr, nullptr, true, errno);
            n = -1;
            break;
        }
        if (spool_fell_back(body))
            tell_spool_failure(r, nullptr, nullptr, false, body->file_errno);
        total += n;
    }
    /* what followed the body (pipelined requests) follows it in the new
     * spool */
    if (n == 0 && b->in_len > b->in_pos &&
        spool_put(body, b->in + b->in_pos, b->in_len - b->in_pos) < 0)
        n = -1;
    while (n == 0 && b->spool) {
        long m = ostrel_stream_spool_read(b, buf, sizeof buf);
        if (m <= 0) {
            if (m < 0)
                n = -1;
            break;
        }
        if (spool_put(body, buf, (size_t)m) < 0)
            n = -1;
    }
    if (n < 0) {
        spool_delete(body);
        if (b->body_state != BODY_ERROR) {
            b->body_state = BODY_ERROR;
            b->body_error_status = HTTP_INTERNAL_SERVER_ERROR;
            r->connection->keepalive = -1;
        }
        return;
    }
    ostrel_stream_spool_free(b);
    b->in_pos = b->in_len = b->scan_pos = 0;
    b->spool = body;
    b->body_state = BODY_NONE;
    b->body_chunked = 0;
    ostrel_chunked_init(&b->chunk, 0);
    b->pass_len = b->pass_pos = 0;
    r->read_length = 0;
    r->read_chunked = 0;
    r->remaining = 0;
    ostrel_table_unset(r->headers_in, "Transfer-Encoding");
    ostrel_table_setn(r->headers_in, "Content-Length", ostrel_psprintf(r->pool, "%lld", total));
}
