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

/* The body cannot be read (bad framing, over the limit, cut, timed out):
 * the connection closes after the response, and the response becomes
 * status (when nothing of it went out yet, see ostrel_send_http_header)
 * whatever the handler makes of the error. */
void body_error(request_rec *r, BUFF *b, const char *why, int status = HTTP_BAD_REQUEST) {
    b->body_state = BODY_ERROR;
    // The first failure decides the status; a later error on the same body cannot turn a 413 into
    // a 400.
    if (!b->body_error_status)
        b->body_error_status = status;
    r->connection->keepalive = -1;
    // A null why leaves the notes and the log alone; the status and the closing still apply.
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
    // The first comparison guards the second: limit - done is unsigned and would wrap if done were
    // larger. With a limit of 1000 and 900 bytes read, 200 more is refused because 200 > 100.
    unsigned long done = already > 0 ? (unsigned long)already : 0;
    return done > limit || (unsigned long)more > limit - done;
}

// Queues framing text for the REQUEST_CHUNKED_PASS policy, to be handed out by the next turn of
// read_chunked. It overwrites what was queued before, so it may be called only once the earlier
// text has been drained, which read_chunked does at the top of its loop. Text beyond the buffer's
// size is cut.
void stage(BUFF *b, const char *text) {
    size_t n = strlen(text);
    if (n > sizeof b->pass_buf)
        n = sizeof b->pass_buf;
    memcpy(b->pass_buf, text, n);
    b->pass_len = n;
    b->pass_pos = 0;
}

/* Reads up to want (> 0) bytes of the body's data; -1 (the body failed)
 * when the client closed the connection or the read failed. */
long read_data(request_rec *r, BUFF *b, char *buffer, size_t want) {
    long n = ostrel_stream_read(b, buffer, want);
    if (n <= 0) {
        body_error(r, b, n == 0 ? "client closed the connection inside the request body" : nullptr,
                   b->timed_out ? HTTP_REQUEST_TIME_OUT : HTTP_BAD_REQUEST);
        return -1;
    }
    r->read_length += n;
    return n;
}

/* What is said of a chunked body whose framing failed (the decoder's
 * error), or whose client stopped (0) with the decoder at phase. */
const char *framing_error(int event, int phase) {
    switch (event) {
    case OSTREL_CHUNKED_BAD_SIZE:
        return "invalid chunk size line";
    case OSTREL_CHUNKED_LONG_LINE:
        return "chunk size line too long";
    case OSTREL_CHUNKED_BAD_DATA_END:
        return "chunk data not followed by CRLF";
    case OSTREL_CHUNKED_BAD_TRAILER:
        return "invalid chunked body trailer";
    default:
        break;
    }
    return phase == OSTREL_CHUNKED_AT_DATA_END  ? "chunk data not followed by CRLF"
           : phase == OSTREL_CHUNKED_AT_TRAILER ? "invalid chunked body trailer"
                                                : nullptr;
}

/* A chunked body's next piece, through the stream's decoder. Its data is
 * read straight into the caller's buffer; its framing the decoder takes
 * from the stream's input. Under REQUEST_CHUNKED_PASS the framing is
 * handed out too, as the decoder takes it (trailers aside). */
long read_chunked(request_rec *r, BUFF *b, char *buffer, int bufsiz) {
    bool pass = b->body_policy == REQUEST_CHUNKED_PASS;
    ostrel_chunked *d = &b->chunk;
    bool cut = false; /* the stream's input holds a line too long to end */
    for (;;) {
        if (b->pass_pos < b->pass_len) {
            size_t n = b->pass_len - b->pass_pos;
            if (n > (size_t)bufsiz)
                n = (size_t)bufsiz;
            memcpy(buffer, b->pass_buf + b->pass_pos, n);
            b->pass_pos += n;
            return (long)n;
        }
        if (d->phase == OSTREL_CHUNKED_AT_END) {
            b->body_state = BODY_DONE;
            r->read_chunked = 0;
            r->remaining = 0;
            return 0;
        }
        if (d->phase == OSTREL_CHUNKED_AT_DATA) {
            size_t want = (size_t)bufsiz;
            if ((long long)want > d->left)
                want = (size_t)d->left;
            long n = read_data(r, b, buffer, want);
            if (n < 0)
                return -1;
            ostrel_chunked_took_data(d, (size_t)n);
            r->remaining = d->left;
            return n;
        }
        /* the framing: what is buffered goes to the decoder; when that is
         * not a whole line, the stream waits for the rest of it, or for
         * as much as the decoder needs to find it too long */
        size_t avail, used, span_len;
        const char *span, *in = ostrel_stream_input_data(b, &avail);
        int ev = ostrel_chunked_feed(d, in, avail, &used, &span, &span_len);
        ostrel_stream_consume(b, used);
        if (ev == OSTREL_CHUNKED_MORE) {
            const char *line;
            long len = cut ? 0 : ostrel_stream_peek_line(b, &line, ostrel_chunked_line_room(d));
            if (len == 0 || len == -1) {
                body_error(r, b,
                           framing_error(cut && d->phase == OSTREL_CHUNKED_AT_SIZE
                                             ? OSTREL_CHUNKED_LONG_LINE
                                             : 0,
                                         d->phase));
                return -1;
            }
            cut = len == -2;
            continue;
        }
        cut = false;
        if (ostrel_chunked_failed(ev)) {
            body_error(r, b, framing_error(ev, d->phase));
            return -1;
        }
        if (ev == OSTREL_CHUNKED_SIZE) {
            long long size = d->size;
            if (size > 0 && over_limit(r, r->read_length, size)) {
                body_error(r, b,
                           ostrel_psprintf(r->pool,
                                           "request body larger than LimitRequestBody (%lu)",
                                           ostrel_get_limit_req_body(r)),
                           HTTP_REQUEST_ENTITY_TOO_LARGE);
                return -1;
            }
            if (size > 0)
                r->remaining = size;
            if (pass) {
                char hex[24];
                snprintf(hex, sizeof hex, "%llx\r\n", size);
                stage(b, hex);
            }
        } else if ((ev == OSTREL_CHUNKED_DATA_END || ev == OSTREL_CHUNKED_END) && pass) {
            stage(b, "\r\n");
        }
    }
}

} // namespace

static void bound_body(request_rec *r, BUFF *b);

// The limit for this request's directory configuration. 0 means unlimited and is also the answer
// when there is no request or configuration; over_limit relies on that.
unsigned long ostrel_get_limit_req_body(const request_rec *r) {
    if (!r || !r->per_dir_config)
        return 0;
    const core_dir_config *d = ostrel_core_dir_conf(r->per_dir_config);
    return d ? d->limit_req_body : 0;
}

// 0 when no body error was recorded or the request has no stream.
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
        ostrel_chunked_init(&b->chunk, 0);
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
    // 300 seconds when the server has no positive timeout.
    int timeout = s && s->timeout > 0 ? s->timeout : 300;
    b->body_deadline_ms = ostrel_monotonic_ms() + 1000LL * timeout;
    b->body_bytes = 0;
}

// Tells a handler whether to start reading, and sends 100 Continue if the client waits for it.
// Call it after ostrel_setup_client_block: in any state but BODY_SETUP or BODY_ERROR it returns 0,
// and so it does once body bytes have been read.
int ostrel_should_client_block(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    /* A body that failed is offered, so that reading it gives the error
     * (-1) instead of what would look like an empty body. */
    if (b && b->body_state == BODY_ERROR)
        return 1;
    if (!b || b->body_state != BODY_SETUP || r->read_length > 0)
        return 0;
    // proto_num 1001 is HTTP/1.1; older clients do not know interim responses. Once the response
    // header is out, an interim response would land inside the response, hence the header_sent
    // test.
    if (r->expecting_100 && r->proto_num >= 1001 && !b->sent_100 && !b->header_sent) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // Set before writing, so a failed attempt is not repeated.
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
    long n = read_data(r, b, buffer, want);
    if (n < 0)
        return -1;
    b->body_remaining -= n;
    r->remaining = b->body_remaining;
    if (b->body_remaining == 0)
        b->body_state = BODY_DONE;
    return n;
}

// Any Transfer-Encoding counts, and any Content-Length but the exact text "0". A value such as
// "00" passes here and is found empty by the set-up.
static bool announces_body(request_rec *r) {
    const char *cl = ostrel_table_get(r->headers_in, "Content-Length");
    return ostrel_table_get(r->headers_in, "Transfer-Encoding") || (cl && strcmp(cl, "0") != 0);
}

// True while the client still holds its body back: nothing has set the body up, no 100 Continue
// was sent and no input is waiting. Pending input means the client went ahead without the
// invitation.
int ostrel_body_awaits_continue(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    return b && r->expecting_100 && !b->sent_100 && b->body_state == BODY_NONE &&
           announces_body(r) && ostrel_stream_input_pending(b) == 0;
}

// Reads away what the handler left. Once a body is set up, problems are reported through keepalive
// = -1 and not the return value; only a set-up refused here returns its HTTP status.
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
        // The dechunking policy takes either framing, and sink then receives data only.
        int rc = ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK)
            return rc;
    }
    if (b->body_state == BODY_ERROR) {
        r->connection->keepalive = -1;
        return OK;
    }
    // What counts is the rest, not the whole: of a 3 MB body with 2.5 MB already read, the last
    // 0.5 MB is still discarded. A chunked body has no known total, so the loop below enforces the
    // budget for it.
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
            // Still in BODY_SETUP means the budget ran out before the end, and unread body bytes
            // would be taken for the next request. A body that ended normally is BODY_DONE and
            // keeps the connection.
            if (b->body_state == BODY_SETUP)
                r->connection->keepalive = -1;
            break;
        }
    }
    return OK;
}
