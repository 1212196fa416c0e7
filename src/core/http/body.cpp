/*
 * The request body: set-up under one of the four policies, the
 * 100-continue handshake, reading a Content-Length or chunked body in
 * pieces, and discarding an unread body so the connection can serve the
 * next request. The body's state lives in the connection's stream (one
 * body per request on the connection), which makes set-up and discarding
 * safe to repeat and keeps internal redirects and sub-requests from reading
 * the same bytes twice. Any framing error or timeout ends keep-alive: after
 * it, nothing on the connection can be trusted to start a request.
 */
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "http_private.h"

namespace {

/* A body larger than this is not read just to be thrown away: the
 * connection is closed instead. */
const long discard_budget = 1L << 20;
const size_t chunk_line_max = 8190;
const int trailer_lines_max = 100;

/* The body cannot be read (bad framing, over the limit, cut, timed out):
 * the connection closes after the response, and the response becomes
 * status (when nothing of it went out yet, see ostrel_send_http_header)
 * whatever the handler makes of the error. */
void body_error(request_rec *r, BUFF *b, const char *why, int status = HTTP_BAD_REQUEST) {
    b->body_state = BODY_ERROR;
    if (!b->body_error_status)
        b->body_error_status = status;
    r->connection->keepalive = -1;
    if (why) {
        ostrel_table_setn(r->notes, "error-notes", why);
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r, "%s", why);
    }
}

/* Whether reading more bytes after already ones passes LimitRequestBody;
 * written so that no sum can overflow. */
bool over_limit(request_rec *r, long already, long more) {
    unsigned long limit = ostrel_get_limit_req_body(r);
    if (limit == 0)
        return false;
    unsigned long done = already > 0 ? (unsigned long)already : 0;
    return done > limit || (unsigned long)more > limit - done;
}

/* Parses a chunk-size line (hex digits, then extensions that are ignored);
 * -1 when it is not one. */
long parse_chunk_size(const char *line, size_t n) {
    size_t i = 0;
    long size = 0;
    while (i < n && isxdigit((unsigned char)line[i])) {
        int d = isdigit((unsigned char)line[i]) ? line[i] - '0'
                                                : (tolower((unsigned char)line[i]) - 'a' + 10);
        if (size > (LONG_MAX - d) / 16)
            return -1;
        size = size * 16 + d;
        i++;
    }
    if (i == 0)
        return -1;
    while (i < n && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i < n && line[i] != ';')
        return -1;
    return size;
}

void stage(BUFF *b, const char *text) {
    size_t n = strlen(text);
    if (n > sizeof b->pass_buf)
        n = sizeof b->pass_buf;
    memcpy(b->pass_buf, text, n);
    b->pass_len = n;
    b->pass_pos = 0;
}

size_t line_length(const char *line, long len) {
    size_t l = (size_t)len - 1;
    if (l > 0 && line[l - 1] == '\r')
        l--;
    return l;
}

long read_chunked(request_rec *r, BUFF *b, char *buffer, int bufsiz) {
    bool pass = b->body_policy == REQUEST_CHUNKED_PASS;
    for (;;) {
        if (b->pass_pos < b->pass_len) {
            size_t n = b->pass_len - b->pass_pos;
            if (n > (size_t)bufsiz)
                n = (size_t)bufsiz;
            memcpy(buffer, b->pass_buf + b->pass_pos, n);
            b->pass_pos += n;
            return (long)n;
        }
        if (b->chunk_state == CHUNK_END) {
            b->body_state = BODY_DONE;
            r->read_chunked = 0;
            r->remaining = 0;
            return 0;
        }
        const char *line;
        long len;
        switch (b->chunk_state) {
        case CHUNK_SIZE: {
            len = ostrel_stream_peek_line(b, &line, chunk_line_max);
            if (len <= 0) {
                body_error(r, b, len == -2 ? "chunk size line too long" : nullptr);
                return -1;
            }
            long size = parse_chunk_size(line, line_length(line, len));
            ostrel_stream_consume(b, (size_t)len);
            if (size < 0) {
                body_error(r, b, "invalid chunk size line");
                return -1;
            }
            if (size > 0 && over_limit(r, r->read_length, size)) {
                body_error(r, b,
                           ostrel_psprintf(r->pool,
                                           "request body larger than LimitRequestBody (%lu)",
                                           ostrel_get_limit_req_body(r)),
                           HTTP_REQUEST_ENTITY_TOO_LARGE);
                return -1;
            }
            if (size == 0) {
                b->chunk_state = CHUNK_TRAILER;
                if (pass)
                    stage(b, "0\r\n");
            } else {
                b->chunk_state = CHUNK_DATA;
                b->body_remaining = size;
                r->remaining = size;
                if (pass) {
                    char hex[24];
                    snprintf(hex, sizeof hex, "%lx\r\n", size);
                    stage(b, hex);
                }
            }
            continue;
        }
        case CHUNK_DATA: {
            size_t want = (size_t)bufsiz;
            if ((long)want > b->body_remaining)
                want = (size_t)b->body_remaining;
            long n = ostrel_stream_read(b, buffer, want);
            if (n <= 0) {
                body_error(r, b,
                           n == 0 ? "client closed the connection inside the request body"
                                  : nullptr,
                           b->timed_out ? HTTP_REQUEST_TIME_OUT : HTTP_BAD_REQUEST);
                return -1;
            }
            b->body_remaining -= n;
            r->remaining = b->body_remaining;
            r->read_length += n;
            if (b->body_remaining == 0)
                b->chunk_state = CHUNK_DATA_END;
            return n;
        }
        case CHUNK_DATA_END:
            len = ostrel_stream_peek_line(b, &line, 2);
            if (len <= 0 || line_length(line, len) != 0) {
                body_error(r, b, "chunk data not followed by CRLF");
                return -1;
            }
            ostrel_stream_consume(b, (size_t)len);
            b->chunk_state = CHUNK_SIZE;
            if (pass)
                stage(b, "\r\n");
            continue;
        case CHUNK_TRAILER:
            for (int i = 0;; i++) {
                len = ostrel_stream_peek_line(b, &line, chunk_line_max);
                if (len <= 0 || i > trailer_lines_max) {
                    body_error(r, b, "invalid chunked body trailer");
                    return -1;
                }
                size_t l = line_length(line, len);
                ostrel_stream_consume(b, (size_t)len);
                if (l == 0)
                    break;
            }
            b->chunk_state = CHUNK_END;
            if (pass)
                stage(b, "\r\n");
            continue;
        default:
            b->chunk_state = CHUNK_END;
            continue;
        }
    }
}

} // namespace

static void bound_body(request_rec *r, BUFF *b);

unsigned long ostrel_get_limit_req_body(const request_rec *r) {
    if (!r || !r->per_dir_config)
        return 0;
    const core_dir_config *d = ostrel_core_dir_conf(r->per_dir_config);
    return d ? d->limit_req_body : 0;
}

int ostrel_body_error_status(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    return b ? b->body_error_status : 0;
}

int ostrel_setup_client_block(request_rec *r, int read_policy) {
    BUFF *b = ostrel_req_stream(r);
    if (!b)
        return HTTP_INTERNAL_SERVER_ERROR;
    if (b->body_state == BODY_ERROR)
        return b->body_error_status ? b->body_error_status : HTTP_BAD_REQUEST;
    if (b->body_state != BODY_NONE)
        return OK;
    if (b->gather.store_errno) {
        /* the event loop could not keep the body as it came (TempDirectory
         * full, said in the log): what it holds has a gap, so it is not
         * read at all */
        int err = b->gather.store_errno;
        b->gather.store_errno = 0;
        body_error(r, b,
                   ostrel_psprintf(r->pool, "request body could not be stored in %s: %s",
                                   ostrel_temp_directory(), strerror(err)),
                   HTTP_INTERNAL_SERVER_ERROR);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    r->read_body = read_policy;
    r->read_chunked = 0;
    r->remaining = 0;
    b->body_policy = read_policy;
    const char *te = ostrel_table_get(r->headers_in, "Transfer-Encoding");
    const char *cl = ostrel_table_get(r->headers_in, "Content-Length");
    const char *expect = ostrel_table_get(r->headers_in, "Expect");
    if (expect && *expect && strcasecmp(expect, "100-continue") != 0) {
        body_error(r, b, ostrel_psprintf(r->pool, "unsupported Expect \"%s\"", expect),
                   HTTP_EXPECTATION_FAILED);
        return HTTP_EXPECTATION_FAILED;
    }
    if (te) {
        if (strcasecmp(te, "chunked") != 0) {
            body_error(r, b, ostrel_psprintf(r->pool, "unsupported Transfer-Encoding \"%s\"", te),
                       HTTP_NOT_IMPLEMENTED);
            return HTTP_NOT_IMPLEMENTED;
        }
        if (read_policy == REQUEST_CHUNKED_ERROR) {
            body_error(r, b, "chunked request body refused: length required",
                       HTTP_LENGTH_REQUIRED);
            return HTTP_LENGTH_REQUIRED;
        }
        if (read_policy == REQUEST_NO_BODY) {
            body_error(r, b, "request body where none is allowed", HTTP_REQUEST_ENTITY_TOO_LARGE);
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        }
        r->read_chunked = 1;
        b->body_chunked = 1;
        b->chunk_state = CHUNK_SIZE;
        b->body_state = BODY_SETUP;
        bound_body(r, b);
        return OK;
    }
    if (cl) {
        const char *q = cl;
        long n = 0;
        if (!*q)
            n = -1;
        for (; *q && n >= 0; q++) {
            if (!isdigit((unsigned char)*q) || n > (LONG_MAX - (*q - '0')) / 10)
                n = -1;
            else
                n = n * 10 + (*q - '0');
        }
        if (n < 0) {
            body_error(r, b, ostrel_psprintf(r->pool, "invalid Content-Length \"%s\"", cl));
            return HTTP_BAD_REQUEST;
        }
        if (over_limit(r, 0, n)) {
            body_error(r, b,
                       ostrel_psprintf(r->pool, "request body larger than LimitRequestBody (%lu)",
                                       ostrel_get_limit_req_body(r)),
                       HTTP_REQUEST_ENTITY_TOO_LARGE);
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        }
        if (read_policy == REQUEST_NO_BODY && n > 0) {
            body_error(r, b, "request body where none is allowed", HTTP_REQUEST_ENTITY_TOO_LARGE);
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        }
        r->remaining = n;
        b->body_remaining = n;
        b->body_state = n > 0 ? BODY_SETUP : BODY_DONE;
        bound_body(r, b);
        return OK;
    }
    b->body_state = BODY_DONE;
    return OK;
}

/* A body the thread reads from the socket gets the same bound as one the
 * event loop gathers: Timeout from now plus what its bytes earn at
 * RequestBodyMinRate. */
static void bound_body(request_rec *r, BUFF *b) {
    const server_rec *s = r->server;
    int timeout = s && s->timeout > 0 ? s->timeout : 300;
    b->body_deadline_ms = ostrel_monotonic_ms() + 1000LL * timeout;
    b->body_bytes = 0;
}

int ostrel_should_client_block(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    /* A body that failed is offered, so that reading it gives the error
     * (-1) instead of what would look like an empty body. */
    if (b && b->body_state == BODY_ERROR)
        return 1;
    if (!b || b->body_state != BODY_SETUP || r->read_length > 0)
        return 0;
    if (r->expecting_100 && r->proto_num >= 1001 && !b->sent_100 && !b->header_sent) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        b->sent_100 = 1;
        if (ostrel_stream_write_raw(b, cont, sizeof cont - 1) < 0 || ostrel_stream_flush(b) < 0) {
            body_error(r, b, nullptr);
            return 0;
        }
    }
    return 1;
}

long ostrel_get_client_block(request_rec *r, char *buffer, int bufsiz) {
    BUFF *b = ostrel_req_stream(r);
    if (!b || !buffer || bufsiz <= 0)
        return -1;
    if (b->body_state == BODY_ERROR)
        return -1;
    if (b->body_state != BODY_SETUP)
        return 0;
    if (b->body_chunked)
        return read_chunked(r, b, buffer, bufsiz);
    if (b->body_remaining <= 0) {
        b->body_state = BODY_DONE;
        return 0;
    }
    size_t want = (size_t)bufsiz;
    if ((long)want > b->body_remaining)
        want = (size_t)b->body_remaining;
    long n = ostrel_stream_read(b, buffer, want);
    if (n <= 0) {
        body_error(r, b, n == 0 ? "client closed the connection inside the request body" : nullptr,
                   b->timed_out ? HTTP_REQUEST_TIME_OUT : HTTP_BAD_REQUEST);
        return -1;
    }
    b->body_remaining -= n;
    r->remaining = b->body_remaining;
    r->read_length += n;
    if (b->body_remaining == 0)
        b->body_state = BODY_DONE;
    return n;
}

static bool announces_body(request_rec *r) {
    const char *cl = ostrel_table_get(r->headers_in, "Content-Length");
    return ostrel_table_get(r->headers_in, "Transfer-Encoding") || (cl && strcmp(cl, "0") != 0);
}

int ostrel_body_awaits_continue(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    return b && r->expecting_100 && !b->sent_100 && b->body_state == BODY_NONE &&
           announces_body(r) && ostrel_stream_input_pending(b) == 0;
}

int ostrel_discard_request_body(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (!b)
        return OK;
    if (b->body_state == BODY_NONE) {
        if (!announces_body(r)) {
            b->body_state = BODY_DONE;
            return OK;
        }
        /* A client waiting for 100 Continue has not sent its body: closing
         * after the response is cheaper than inviting it. */
        if (ostrel_body_awaits_continue(r)) {
            r->connection->keepalive = -1;
            return OK;
        }
        int rc = ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK)
            return rc;
    }
    if (b->body_state == BODY_ERROR) {
        r->connection->keepalive = -1;
        return OK;
    }
    if (!b->body_chunked && b->body_remaining > discard_budget) {
        r->connection->keepalive = -1;
        return OK;
    }
    char sink[8192];
    long dropped = 0;
    while (b->body_state == BODY_SETUP) {
        long n = ostrel_get_client_block(r, sink, sizeof sink);
        if (n < 0) {
            r->connection->keepalive = -1;
            return OK;
        }
        dropped += n;
        if (n == 0 || dropped > discard_budget) {
            if (b->body_state == BODY_SETUP)
                r->connection->keepalive = -1;
            break;
        }
    }
    return OK;
}
