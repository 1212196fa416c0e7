/*
 * The buffered client stream (BUFF). One per connection, over a
 * non-blocking socket. The event loop fills it without blocking while a
 * request head arrives; worker threads then read and write through it with
 * blocking calls that wait in poll(), bounded by the stream's timeout or by
 * an armed request timeout, never by signals.
 *
 * Output is collected in one buffer so that a response header and a small
 * body leave in one system call; large writes and files go straight out
 * with writev/sendfile. When the response is chunked, the payload waiting
 * in the buffer is framed as one chunk at each flush, so every writer of
 * the connection (sub-requests included) produces a correct body without
 * knowing about the framing.
 *
 * A TLS connection's stream reads and writes through its session
 * (tls/tls.h) and is otherwise the same. A read takes records as long as
 * the session holds decrypted bytes, so no byte waits inside the session
 * while poll, epoll or the read-ahead wait on the socket (input_pending
 * counts them too); writes go out a record at a time, and what the
 * socket refuses is queued from the first byte the session did not take,
 * so that the queue sends the held record again as the session requires.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "http_private.h"
#include "status/scoreboard.h"
#include "tls/tls.h"

namespace {

/* An armed timeout measures time without progress: each successful read
 * or write moves its deadline ahead again. */
inline void note_progress(BUFF *b) {
    if (b->deadline_ms)
        b->deadline_ms = ostrel_monotonic_ms() + b->deadline_span_ms;
}

void stream_cleanup(void *data) {
    BUFF *b = static_cast<BUFF *>(data);
    /* before the socket closes: dropping the queue asks the socket what
     * reached the client, for the access log lines still waiting */
    ostrel_out_queue_free(b);
    if (b->tls) {
        ostrel_tls_free(b->tls);
        b->tls = nullptr;
        ostrel_scoreboard_tls_connection(-1);
    }
    if (b->fd >= 0) {
        if (!b->borrowed_fd)
            close(b->fd);
        b->fd = -1;
    }
    ostrel_stream_spool_free(b);
    free(b->in);
    free(b->out);
    b->in = b->out = nullptr;
    b->in_cap = b->out_cap = 0;
}

void log_timeout(BUFF *b) {
    if (!b->timeout_hard || !b->timeout_name || !b->timeout_req)
        return;
    const request_rec *r = b->timeout_req;
    const char *client =
        (r->connection && r->connection->remote_ip) ? r->connection->remote_ip : "unknown";
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r,
                      "%s timed out for %s", b->timeout_name, client);
}

/* Whether a read now would wait for request head bytes under the head's
 * overall deadline: set while the head is incomplete, and never once a
 * request body is being read (its reads are bounded by the timeouts). */
inline bool head_bounded(const BUFF *b, short events) {
    return b->head_deadline_ms && (events & POLLIN) && b->body_state == BODY_NONE;
}

/* Waits until fd is ready for events. Returns 1 ready, 0 timed out (the
 * stream is failed), -1 error. Each wait is bounded by the armed timeout
 * or the stream's default; a wait for head bytes also by the head's
 * deadline, so a client sending its head a byte at a time cannot stretch
 * it without end. */
int wait_ready(BUFF *b, short events) {
    for (;;) {
        int ms = -1;
        if (b->deadline_ms) {
            long long left = b->deadline_ms - ostrel_monotonic_ms();
            if (left <= 0)
                left = 0;
            ms = left > 0x7fffffff ? 0x7fffffff : (int)left;
        } else if (b->default_timeout > 0) {
            ms = b->default_timeout * 1000;
        }
        long long body_until = 0;
        if ((events & POLLIN) && b->body_state == BODY_SETUP && b->body_deadline_ms) {
            long long until = ostrel_body_rate_deadline(b->body_deadline_ms, b->body_bytes);
            long long left = until ? until - ostrel_monotonic_ms() : -1;
            if (until && left <= 0) {
                /* the body falls behind the minimum rate, however fast
                 * single bytes still come */
                b->timed_out = 1;
                if (b->conn)
                    ostrel_log_error(
                        OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, b->conn->server,
                        "request body too slow: cut off after %lld bytes for %s", b->body_bytes,
                        b->conn->remote_ip ? b->conn->remote_ip : "unknown");
                /* the stream stays usable: the request is answered 408 */
                return 0;
            }
            if (left > 0 && (ms < 0 || left < ms)) {
                ms = left > 0x7fffffff ? 0x7fffffff : (int)left;
                body_until = until;
            }
        }
        if (head_bounded(b, events)) {
            long long left = b->head_deadline_ms - ostrel_monotonic_ms();
            if (left <= 0) {
                /* the head's time is up, however fast bytes still come */
                b->timed_out = 1;
                if (b->conn)
                    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO,
                                     b->conn->server, "request head timed out for %s",
                                     b->conn->remote_ip ? b->conn->remote_ip : "unknown");
                ostrel_stream_fail(b);
                return 0;
            }
            if (ms < 0 || left < ms)
                ms = left > 0x7fffffff ? 0x7fffffff : (int)left;
        }
        struct pollfd pfd;
        pfd.fd = b->fd;
        pfd.events = events;
        pfd.revents = 0;
        int n = poll(&pfd, 1, ms);
        if (n > 0)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && body_until && ostrel_monotonic_ms() >= body_until)
            continue; /* the body's bound: answered above */
        if (n == 0) {
            b->timed_out = 1;
            log_timeout(b);
            ostrel_stream_fail(b);
            return 0;
        }
        ostrel_stream_fail(b);
        return -1;
    }
}

/* Makes room for at least want more bytes of input (compacting, then
 * growing up to the maximum). Returns the free space. */
size_t make_input_room(BUFF *b, size_t want) {
    if (b->in_pos == b->in_len) {
        b->in_pos = b->in_len = 0;
        b->scan_pos = 0;
    }
    if (b->in_cap - b->in_len >= want)
        return b->in_cap - b->in_len;
    if (b->in_pos > 0) {
        memmove(b->in, b->in + b->in_pos, b->in_len - b->in_pos);
        b->in_len -= b->in_pos;
        b->scan_pos = b->scan_pos > b->in_pos ? b->scan_pos - b->in_pos : 0;
        b->in_pos = 0;
    }
    if (b->in_cap - b->in_len < want && b->in_cap < b->in_max) {
        size_t cap = b->in_cap ? b->in_cap : OSTREL_STREAM_IN_INIT;
        while (cap - b->in_len < want && cap < b->in_max)
            cap *= 2;
        if (cap > b->in_max)
            cap = b->in_max;
        char *n = static_cast<char *>(realloc(b->in, cap));
        if (n) {
            b->in = n;
            b->in_cap = cap;
        }
    }
    return b->in_cap - b->in_len;
}

/* The TLS form of one read into the input buffer: records are taken
 * while the session holds decrypted bytes and there is room, so that
 * nothing readable waits inside the session unseen by poll and epoll
 * (but with the buffer full; head_ready takes the rest). */
long read_some_tls(BUFF *b, size_t room) {
    long total = 0;
    for (;;) {
        long n = ostrel_tls_recv(b->tls, b->in + b->in_len, room);
        if (n > 0) {
            b->in_len += (size_t)n;
            b->body_bytes += n;
            total += n;
            note_progress(b);
            room = b->in_cap - b->in_len;
            if (room == 0 || ostrel_tls_pending(b->tls) == 0)
                return total;
            continue;
        }
        if (total > 0)
            return total; /* the end or the failure shows at the next read */
        if (n == 0) {
            b->in_eof = 1;
            return 0;
        }
        if (n == -2)
            return -2;
        ostrel_stream_fail(b);
        return -1;
    }
}

/* Which way a read that could not go on waits: a TLS session may need
 * to send before it can read. */
inline short read_wait_events(const BUFF *b) {
    return b->tls && b->tls->want_write ? POLLOUT : POLLIN;
}

/* One read from the connection into buf: >0 bytes (counted, progress
 * noted), 0 the end of the stream (marked), -2 would block, -1 error (the
 * stream failed). */
inline long recv_counted(BUFF *b, void *buf, size_t n) {
    for (;;) {
        ssize_t r = b->tls ? ostrel_stream_recv(b, buf, n) : read(b->fd, buf, n);
        if (r > 0) {
            b->body_bytes += r;
            note_progress(b);
            return r;
        }
        if (r == 0) {
            b->in_eof = 1;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -2;
        ostrel_stream_fail(b);
        return -1;
    }
}

/* One read() into the input buffer: >0, 0 end, -1 error, -2 would block. */
long read_some(BUFF *b, size_t want) {
    if (b->fd < 0 || b->failed)
        return -1;
    if (b->in_eof)
        return 0;
    size_t room = make_input_room(b, want ? want : 4096);
    if (room == 0)
        return -2 - 1; /* full: -3 */
    if (b->spool) {
        /* what the loop gathered comes first */
        long n = ostrel_stream_spool_read(b, b->in + b->in_len, room);
        if (n > 0) {
            b->in_len += (size_t)n;
            return n;
        }
        if (n < 0) {
            ostrel_stream_fail(b);
            return -1;
        }
    }
    if (b->tls)
        return read_some_tls(b, room);
    long n = recv_counted(b, b->in + b->in_len, room);
    if (n > 0)
        b->in_len += (size_t)n;
    return n;
}

/* Blocking fill: >0 bytes added, 0 end of stream, -1 error or timeout,
 * -3 buffer at its maximum. */
long fill_blocking(BUFF *b, size_t want) {
    for (;;) {
        long n = read_some(b, want);
        if (n != -2)
            return n;
        if (wait_ready(b, read_wait_events(b)) <= 0)
            return -1;
    }
}

/* n bytes of the pieces went out: counted, and the pieces moved past them. */
void wrote(BUFF *b, struct iovec **iov, int *iovcnt, size_t n) {
    b->bytes_written += (long)n;
    note_progress(b);
    while (*iovcnt > 0 && n >= (*iov)[0].iov_len) {
        n -= (*iov)[0].iov_len;
        ++*iov;
        --*iovcnt;
    }
    if (*iovcnt > 0) {
        (*iov)[0].iov_base = static_cast<char *>((*iov)[0].iov_base) + n;
        (*iov)[0].iov_len -= n;
    }
}

/* The TLS form of write_all's sending: each call of the session takes
 * at most one record, small pieces gathered into one. What the socket
 * does not take is queued from the first byte not taken (the start of
 * the record the session still holds), so the queue's next send begins
 * with the same bytes, as the session requires. */
int write_all_tls(BUFF *b, struct iovec *iov, int iovcnt) {
    ostrel_tls_conn *t = b->tls;
    while (iovcnt > 0) {
        const void *p = iov[0].iov_base;
        size_t len = iov[0].iov_len;
        if (iovcnt > 1 && len < OSTREL_TLS_RECORD) {
            if (!ostrel_tls_stage(t)) {
                ostrel_stream_fail(b);
                return -1;
            }
            len = 0;
            for (int i = 0; i < iovcnt && len < OSTREL_TLS_RECORD; i++) {
                size_t take = iov[i].iov_len;
                if (take > OSTREL_TLS_RECORD - len)
                    take = OSTREL_TLS_RECORD - len;
                if (take) /* an empty piece may have no base */
                    memcpy(t->stage + len, iov[i].iov_base, take);
                len += take;
            }
            p = t->stage;
        }
        long n = ostrel_tls_send(t, p, len);
        if (n == -2) {
            if (ostrel_out_queue_mem(b, iov, iovcnt) < 0) {
                ostrel_stream_fail(b);
                return -1;
            }
            return 0;
        }
        if (n < 0) {
            ostrel_stream_fail(b);
            return -1;
        }
        wrote(b, &iov, &iovcnt, (size_t)n);
    }
    return 0;
}

/* Writes every iovec. On a socket it never waits: what the socket does
 * not take at once goes to the output queue (and so does everything while
 * the queue holds anything), which the event loop sends. Returns 0 or -1. */
int write_all(BUFF *b, struct iovec *iov, int iovcnt, int more) {
    if (b->fd < 0 || b->failed)
        return -1;
    if (b->sink) {
        long total = 0;
        for (int i = 0; i < iovcnt; i++)
            total += (long)iov[i].iov_len;
        if (total == 0)
            return 0;
        if (b->sink(b->sink_ctx, iov, iovcnt) < 0) {
            ostrel_stream_fail(b);
            return -1;
        }
        b->bytes_written += total;
        note_progress(b);
        return 0;
    }
    while (iovcnt > 0 && iov[0].iov_len == 0) {
        iov++;
        iovcnt--;
    }
    if (iovcnt > 0 && b->oq && !b->not_socket) {
        /* behind what is queued: send some of that first, if it goes */
        int rc = ostrel_stream_send_queued(b);
        if (rc == -1)
            return -1;
        if (rc == -2) {
            if (ostrel_out_queue_mem(b, iov, iovcnt) < 0) {
                ostrel_stream_fail(b);
                return -1;
            }
            return 0;
        }
    }
    if (b->tls)
        return write_all_tls(b, iov, iovcnt);
    while (iovcnt > 0) {
        ssize_t n;
        if (!b->not_socket) {
            struct msghdr mh;
            memset(&mh, 0, sizeof mh);
            mh.msg_iov = iov;
            mh.msg_iovlen = (size_t)iovcnt;
            n = sendmsg(b->fd, &mh, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n < 0 && errno == ENOTSOCK) {
                b->not_socket = 1;
                continue;
            }
        } else {
            n = writev(b->fd, iov, iovcnt);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!b->not_socket) {
                    if (ostrel_out_queue_mem(b, iov, iovcnt) < 0) {
                        ostrel_stream_fail(b);
                        return -1;
                    }
                    return 0;
                }
                if (wait_ready(b, POLLOUT) <= 0)
                    return -1;
                continue;
            }
            ostrel_stream_fail(b);
            return -1;
        }
        wrote(b, &iov, &iovcnt, (size_t)n);
    }
    return 0;
}

/* Flushes the buffer followed by extra (may be NULL), framing the payload
 * part as one chunk when chunking. more: the caller sends again at once. */
int flush_with(BUFF *b, const void *extra, size_t extra_len, int more) {
    char hex[24];
    struct iovec iov[5];
    int cnt = 0;
    size_t payload = b->out_len - b->chunk_from + extra_len;
    if (b->chunking && payload > 0) {
        iov[cnt].iov_base = b->out;
        iov[cnt++].iov_len = b->chunk_from;
        int hl = snprintf(hex, sizeof hex, "%lx\r\n", (unsigned long)payload);
        iov[cnt].iov_base = hex;
        iov[cnt++].iov_len = (size_t)hl;
        iov[cnt].iov_base = b->out + b->chunk_from;
        iov[cnt++].iov_len = b->out_len - b->chunk_from;
        iov[cnt].iov_base = const_cast<void *>(extra);
        iov[cnt++].iov_len = extra_len;
        iov[cnt].iov_base = const_cast<char *>("\r\n");
        iov[cnt++].iov_len = 2;
    } else {
        iov[cnt].iov_base = b->out;
        iov[cnt++].iov_len = b->out_len;
        iov[cnt].iov_base = const_cast<void *>(extra);
        iov[cnt++].iov_len = extra_len;
    }
    int rc = write_all(b, iov, cnt, more);
    b->out_len = 0;
    b->chunk_from = 0;
    return rc;
}

/* A response must not carry more than its announced length, or the next
 * response on the connection would start inside this one: the excess is
 * dropped and the connection closes after the response. */
size_t payload_allowance(BUFF *b, size_t n) {
    if (b->body_limit < 0) {
        b->body_written += (long)n;
        return n;
    }
    long left = b->body_limit - b->body_written;
    if (left < 0)
        left = 0;
    size_t allowed = (size_t)left < n ? (size_t)left : n;
    b->body_written += (long)allowed;
    if (allowed < n) {
        if (b->conn) {
            if (b->conn->keepalive != -1)
                ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO,
                                 b->conn->server,
                                 "response body longer than its Content-Length (%ld): "
                                 "excess dropped",
                                 b->body_limit);
            b->conn->keepalive = -1;
        }
    }
    return allowed;
}

int ensure_output(BUFF *b) {
    if (b->out)
        return 0;
    b->out = static_cast<char *>(malloc(OSTREL_STREAM_OUT_SIZE));
    if (!b->out)
        return -1;
    b->out_cap = OSTREL_STREAM_OUT_SIZE;
    return 0;
}

} // namespace

void ostrel_stream_fail(BUFF *b) {
    b->failed = 1;
    if (b->conn)
        b->conn->aborted = 1;
}

void ostrel_stream_begin_request(BUFF *b) {
    b->header_sent = 0;
    b->basic_sent_for = nullptr;
    b->body_state = BODY_NONE;
    b->body_policy = REQUEST_NO_BODY;
    b->body_remaining = 0;
    b->body_chunked = 0;
    /* what the loop did while it gathered this request's body */
    b->sent_100 = b->gather.sent_100;
    b->body_cut = b->gather.timed_out;
    b->gather.sent_100 = b->gather.timed_out = 0;
    b->body_error_status = 0;
    b->response_cut = 0;
    b->body_deadline_ms = 0;
    b->chunking = 0;
    b->chunk_from = b->out_len;
    b->discard_body = 0;
    b->body_limit = -1;
    b->body_written = 0;
    b->range_type = nullptr;
    b->range_started = 0;
    b->deadline_ms = 0;
    b->keepalive_decided = 0;
    b->pass_len = b->pass_pos = 0;
    b->timeout_name = nullptr;
    b->timeout_req = nullptr;
    b->timeout_hard = 0;
    /* A large head made the input buffer grow; give the memory back once
     * little is left in it. */
    if (b->in_cap > OSTREL_STREAM_IN_INIT && b->in_len - b->in_pos < OSTREL_STREAM_IN_INIT / 2) {
        size_t left = b->in_len - b->in_pos;
        memmove(b->in, b->in + b->in_pos, left);
        b->in_pos = 0;
        b->in_len = left;
        b->scan_pos = 0;
        char *n = static_cast<char *>(realloc(b->in, OSTREL_STREAM_IN_INIT));
        if (n) {
            b->in = n;
            b->in_cap = OSTREL_STREAM_IN_INIT;
        }
    }
}

namespace {

BUFF *new_stream(pool *p, int fd, bool borrowed, bool not_socket) {
    BUFF *b = static_cast<BUFF *>(ostrel_pcalloc(p, sizeof(BUFF)));
    b->p = p;
    b->fd = fd;
    b->borrowed_fd = borrowed;
    b->not_socket = not_socket;
    b->in = static_cast<char *>(malloc(OSTREL_STREAM_IN_INIT));
    b->in_cap = b->in ? OSTREL_STREAM_IN_INIT : 0;
    b->in_max = OSTREL_STREAM_IN_MAX;
    b->default_timeout = 300;
    b->body_limit = -1;
    ostrel_register_cleanup(p, b, stream_cleanup, ostrel_null_cleanup);
    return b;
}

} // namespace

BUFF *ostrel_stream_create(pool *p, int fd) {
    struct stat st;
    return new_stream(p, fd, false, fstat(fd, &st) == 0 && !S_ISSOCK(st.st_mode));
}

BUFF *ostrel_stream_create_borrowed(pool *p, int fd) {
    return new_stream(p, fd, true, true);
}

long ostrel_stream_fill_nonblocking(BUFF *b) {
    long n = read_some(b, 0);
    if (n == -3)
        return -2; /* full: nothing more can be taken now */
    return n;
}

int ostrel_stream_head_ready(BUFF *b, size_t limit) {
    /* input spooled with a gathered body (pipelined requests) is looked
     * at as if it had just arrived */
    if (b->spool && b->in_len - b->in_pos < limit)
        read_some(b, 0);
    /* so is what a TLS session decrypted and still holds */
    if (b->tls && b->in_len - b->in_pos < limit && ostrel_tls_pending(b->tls) > 0)
        read_some(b, 0);
    /* Blank lines before a request line are skipped (and dropped). */
    while (b->in_pos < b->in_len && (b->in[b->in_pos] == '\r' || b->in[b->in_pos] == '\n'))
        b->in_pos++;
    if (b->scan_pos < b->in_pos)
        b->scan_pos = b->in_pos;
    size_t avail = b->in_len - b->in_pos;
    if (avail == 0)
        return b->in_eof || b->failed ? 1 : 0;
    /* A request line without a protocol (HTTP/0.9) has no header fields
     * and no empty line after it: it is ready (to be refused) at its LF. */
    if (b->scan_pos == b->in_pos) {
        const char *line = b->in + b->in_pos;
        const char *nl = static_cast<const char *>(memchr(line, '\n', avail));
        if (nl) {
            const char *sp = static_cast<const char *>(memchr(line, ' ', (size_t)(nl - line)));
            if (!sp || !memchr(sp + 1, ' ', (size_t)(nl - sp - 1)))
                return 1;
        }
    }
    /* The head ends at an empty line: LF followed by LF or CR LF. */
    const char *base = b->in;
    size_t i = b->scan_pos;
    while (i < b->in_len) {
        const char *nl = static_cast<const char *>(memchr(base + i, '\n', b->in_len - i));
        if (!nl)
            break;
        size_t at = (size_t)(nl - base);
        if ((at + 1 < b->in_len && base[at + 1] == '\n') ||
            (at + 2 < b->in_len && base[at + 1] == '\r' && base[at + 2] == '\n')) {
            b->head_deadline_ms = 0; /* the whole head is here: no read waits for it */
            return 1;
        }
        if (at + 2 >= b->in_len) {
            /* the terminator may still be arriving: look here again */
            b->scan_pos = at;
            break;
        }
        i = at + 1;
        b->scan_pos = i;
    }
    if (avail > limit || b->in_eof || b->failed)
        return 1;
    if (b->in_len == b->in_cap && b->in_pos == 0 && b->in_cap >= b->in_max)
        return 1;
    return 0;
}

void ostrel_stream_set_head_limit(BUFF *b, size_t limit) {
    if (!b)
        return;
    /* room for the limit plus one more read, so that a head over the limit
     * is seen as such rather than as a full buffer */
    size_t max = limit + 4096;
    b->in_max = max < OSTREL_STREAM_IN_INIT ? OSTREL_STREAM_IN_INIT : max;
}

void ostrel_stream_set_head_deadline(BUFF *b, long long deadline_ms) {
    if (b)
        b->head_deadline_ms = deadline_ms;
}

size_t ostrel_stream_input_pending(const BUFF *b) {
    if (!b)
        return 0;
    return b->in_len - b->in_pos + (size_t)ostrel_stream_spool_unread(b) +
           (b->tls ? ostrel_tls_pending(b->tls) : 0);
}

void ostrel_stream_set_timeout(BUFF *b, int seconds) {
    if (b)
        b->default_timeout = seconds > 0 ? seconds : 0;
}

long ostrel_stream_read(BUFF *b, void *buf, size_t n) {
    if (n == 0)
        return 0;
    if (b->in_pos == b->in_len) {
        if (b->failed)
            return -1;
        if (b->in_eof)
            return 0;
        /* A large read goes straight into the caller's memory. */
        if (n >= OSTREL_STREAM_FLUSH_AT && b->spool) {
            long r = ostrel_stream_spool_read(b, static_cast<char *>(buf), n);
            if (r != 0) {
                if (r < 0)
                    ostrel_stream_fail(b);
                return r;
            }
        }
        if (n >= OSTREL_STREAM_FLUSH_AT) {
            for (;;) {
                long r = recv_counted(b, buf, n);
                if (r != -2)
                    return r;
                if (wait_ready(b, read_wait_events(b)) <= 0)
                    return -1;
            }
        }
        long got = fill_blocking(b, 0);
        if (got <= 0)
            return got == 0 ? 0 : -1;
    }
    size_t avail = b->in_len - b->in_pos;
    size_t take = avail < n ? avail : n;
    memcpy(buf, b->in + b->in_pos, take);
    b->in_pos += take;
    return (long)take;
}

long ostrel_stream_peek_line(BUFF *b, const char **line, size_t max) {
    /* max counts the line without its CR LF */
    size_t searched = 0;
    for (;;) {
        size_t avail = b->in_len - b->in_pos;
        const char *start = b->in + b->in_pos;
        if (avail > searched) {
            const char *nl =
                static_cast<const char *>(memchr(start + searched, '\n', avail - searched));
            if (nl) {
                size_t len = (size_t)(nl - start) + 1;
                size_t content = len - 1 - (len >= 2 && start[len - 2] == '\r' ? 1 : 0);
                if (content > max)
                    return -2;
                *line = start;
                return (long)len;
            }
            searched = avail;
        }
        if (avail >= max + 2)
            return -2;
        long n = fill_blocking(b, max + 2 - avail);
        if (n == -3)
            return -2;
        if (n <= 0)
            return b->in_len - b->in_pos == 0 ? 0 : -1;
    }
}

void ostrel_stream_consume(BUFF *b, size_t n) {
    size_t avail = b->in_len - b->in_pos;
    b->in_pos += n < avail ? n : avail;
    if (b->scan_pos < b->in_pos)
        b->scan_pos = b->in_pos;
}

long ostrel_stream_getline(BUFF *b, char *buf, size_t n) {
    if (n == 0)
        return -2;
    const char *line;
    long len = ostrel_stream_peek_line(b, &line, n - 1);
    if (len == -2)
        return -2;
    if (len <= 0)
        return -1;
    size_t l = (size_t)len - 1; /* without the LF */
    if (l > 0 && line[l - 1] == '\r')
        l--;
    memcpy(buf, line, l);
    buf[l] = '\0';
    ostrel_stream_consume(b, (size_t)len);
    return (long)l;
}

long ostrel_stream_write(BUFF *b, const void *buf, size_t want) {
    if (b->failed || b->fd < 0)
        return -1;
    if (b->oq && ostrel_out_queue_over_bound(b)) {
        /* no room left for output (see out_queue.cpp): the response is
         * cut after what its writers were told went out */
        flush_with(b, nullptr, 0, 0);
        ostrel_out_queue_cut(b);
        ostrel_stream_fail(b);
        return -1;
    }
    size_t n = payload_allowance(b, want);
    if (n == 0)
        return (long)want;
    if (ensure_output(b) < 0)
        return -1;
    if (n >= OSTREL_STREAM_FLUSH_AT || b->out_len + n > b->out_cap) {
        if (n >= OSTREL_STREAM_FLUSH_AT) {
            if (flush_with(b, buf, n, 0) < 0)
                return -1;
            return (long)want;
        }
        if (flush_with(b, nullptr, 0, 0) < 0)
            return -1;
    }
    memcpy(b->out + b->out_len, buf, n);
    b->out_len += n;
    if (b->out_len >= OSTREL_STREAM_FLUSH_AT && flush_with(b, nullptr, 0, 0) < 0)
        return -1;
    return (long)want;
}

int ostrel_stream_write_raw(BUFF *b, const void *buf, size_t n) {
    if (b->failed || b->fd < 0)
        return -1;
    if (ensure_output(b) < 0)
        return -1;
    if (b->chunking && b->out_len > b->chunk_from && flush_with(b, nullptr, 0, 0) < 0)
        return -1;
    if (b->out_len + n > b->out_cap) {
        if (flush_with(b, nullptr, 0, 0) < 0)
            return -1;
        if (n > b->out_cap) {
            struct iovec iov;
            iov.iov_base = const_cast<void *>(buf);
            iov.iov_len = n;
            return write_all(b, &iov, 1, 0);
        }
    }
    memcpy(b->out + b->out_len, buf, n);
    b->out_len += n;
    b->chunk_from = b->out_len;
    return 0;
}

void ostrel_stream_set_chunking(BUFF *b, int on) {
    if (!on && b->chunking && b->out_len > b->chunk_from) {
        /* frame what is waiting before the framing stops */
        if (flush_with(b, nullptr, 0, 0) < 0)
            b->out_len = b->chunk_from = 0;
    }
    b->chunking = on ? 1 : 0;
    b->chunk_from = b->out_len;
}

int ostrel_stream_end_chunked(BUFF *b) {
    if (!b->chunking)
        return 0;
    b->chunking = 0;
    if (b->failed || b->fd < 0)
        return -1;
    if (ensure_output(b) < 0)
        return -1;
    size_t payload = b->out_len - b->chunk_from;
    char hex[24];
    size_t hl = payload ? (size_t)snprintf(hex, sizeof hex, "%lx\r\n", (unsigned long)payload) : 0;
    size_t tail = payload ? 7 : 5; /* ["\r\n"] "0\r\n\r\n" */
    if (b->out_len + hl + tail > b->out_cap) {
        /* no room to frame in place: the payload leaves as its own chunk */
        b->chunking = 1;
        if (flush_with(b, nullptr, 0, 1) < 0)
            return -1;
        b->chunking = 0;
        payload = 0;
        hl = 0;
        tail = 5;
    }
    if (payload) {
        memmove(b->out + b->chunk_from + hl, b->out + b->chunk_from, payload);
        memcpy(b->out + b->chunk_from, hex, hl);
        b->out_len += hl;
        memcpy(b->out + b->out_len, "\r\n", 2);
        b->out_len += 2;
    }
    memcpy(b->out + b->out_len, "0\r\n\r\n", 5);
    b->out_len += 5;
    b->chunk_from = b->out_len;
    return 0;
}

long ostrel_stream_send_file(BUFF *b, int fd, off_t offset, long len) {
    if (b->failed || b->fd < 0)
        return -1;
    if (len <= 0)
        return 0;
    len = (long)payload_allowance(b, (size_t)len);
    if (len == 0)
        return 0;
    if (ensure_output(b) < 0)
        return -1;
    /* Small pieces are copied into the buffer so they leave with the header. */
    if (len < OSTREL_STREAM_FLUSH_AT || b->not_socket) {
        long sent = 0;
        while (sent < len) {
            if (b->out_len == b->out_cap && flush_with(b, nullptr, 0, 0) < 0)
                return -1;
            size_t room = b->out_cap - b->out_len;
            size_t want = (size_t)(len - sent) < room ? (size_t)(len - sent) : room;
            ssize_t n = pread(fd, b->out + b->out_len, want, offset + sent);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            b->out_len += (size_t)n;
            sent += n;
        }
        if (b->out_len >= OSTREL_STREAM_FLUSH_AT && flush_with(b, nullptr, 0, 0) < 0)
            return -1;
        return sent;
    }
    /* Large pieces: the header (and chunk size) first, marked as more to
     * come, then sendfile from the page cache. */
    char hex[24];
    size_t hl = 0;
    if (b->chunking) {
        if (b->out_len > b->chunk_from && flush_with(b, nullptr, 0, 1) < 0)
            return -1;
        hl = (size_t)snprintf(hex, sizeof hex, "%lx\r\n", (unsigned long)len);
    }
    if (b->out_len > 0 || hl) {
        struct iovec iov[2];
        iov[0].iov_base = b->out;
        iov[0].iov_len = b->out_len;
        iov[1].iov_base = hex;
        iov[1].iov_len = hl;
        b->out_len = b->chunk_from = 0;
        if (write_all(b, iov, 2, 1) < 0)
            return -1;
    }
    /* sendfile has no MSG_NOSIGNAL: a peer that went away must give EPIPE,
     * not a signal that ends the process, so SIGPIPE is held for the call
     * and a pending one taken back. */
    if (b->oq) {
        int rc = ostrel_stream_send_queued(b);
        if (rc == -1)
            return -1;
    }
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    off_t off = offset;
    long sent = 0;
    int failed = 0;
    /* the socket is full: the rest of the file goes out from the event
     * loop */
    auto queue_rest = [&] {
        if (ostrel_out_queue_file(b, fd, off, len - sent) < 0) {
            ostrel_stream_fail(b);
            failed = 1;
        } else {
            sent = len;
        }
    };
    while (sent < len) {
        if (b->oq) {
            queue_rest();
            break;
        }
        ssize_t n = b->tls ? ostrel_stream_tls_file_piece(b, fd, &off, (size_t)(len - sent))
                           : sendfile(b->fd, fd, &off, (size_t)(len - sent));
        if (n > 0) {
            sent += n;
            b->bytes_written += n;
            note_progress(b);
            continue;
        }
        if (n == 0)
            break; /* the file is shorter than promised */
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            queue_rest();
            break;
        }
        if (errno == EPIPE) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        ostrel_stream_fail(b);
        failed = 1;
        break;
    }
    if (!sigismember(&old_set, SIGPIPE))
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (failed)
        return -1;
    if (b->chunking) {
        if (sent < len) {
            /* the chunk size already went out: the body cannot be completed */
            ostrel_stream_fail(b);
            return -1;
        }
        memcpy(b->out, "\r\n", 2);
        b->out_len = b->chunk_from = 2;
    }
    return sent;
}

int ostrel_stream_flush(BUFF *b) {
    if (!b)
        return -1;
    if (b->failed || b->fd < 0) {
        b->out_len = b->chunk_from = 0;
        return -1;
    }
    if (b->out_len == 0)
        return 0;
    return flush_with(b, nullptr, 0, 0);
}

int ostrel_stream_failed(const BUFF *b) {
    return b ? b->failed : 1;
}

int ostrel_stream_fd(const BUFF *b) {
    return b ? b->fd : -1;
}

long ostrel_stream_bytes_written(const BUFF *b) {
    return b ? b->bytes_written : 0;
}

int ostrel_stream_shutdown_write(BUFF *b) {
    if (!b || b->fd < 0)
        return 0;
    ostrel_stream_flush(b);
    if (b->write_shut)
        return 0;
    b->write_shut = 1;
    if (b->not_socket || b->failed)
        return 0;
    ostrel_tls_close_notify(b->tls);
    shutdown(b->fd, SHUT_WR);
    if (b->in_pos < b->in_len || b->spool || b->body_state == BODY_SETUP ||
        b->body_state == BODY_ERROR)
        return 1;
    /* input that came after the request (and is not buffered) means the
     * client is still sending, too */
    char sink[4096];
    return recv(b->fd, sink, sizeof sink, MSG_DONTWAIT) > 0;
}

long ostrel_stream_drain_nonblocking(BUFF *b) {
    if (!b || b->fd < 0)
        return 0;
    b->in_pos = b->in_len = b->scan_pos = 0;
    ostrel_stream_spool_free(b);
    char sink[4096];
    /* a bounded amount per call, so one client cannot keep the caller busy */
    for (int i = 0; i < 16; ++i) {
        ssize_t n = read(b->fd, sink, sizeof sink);
        if (n > 0)
            continue;
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : 0;
    }
    return -2;
}

void ostrel_stream_close(BUFF *b) {
    if (!b || b->fd < 0)
        return;
    if (b->oq) {
        /* closing with output still queued: nobody will send it */
        ostrel_out_queue_free(b);
        b->out_len = b->chunk_from = 0;
    }
    ostrel_stream_flush(b);
    if (!b->not_socket && !b->failed && !b->write_shut) {
        ostrel_tls_close_notify(b->tls);
        shutdown(b->fd, SHUT_WR);
        /* Lingering close: when the client may still be sending (an unread
         * body, pipelined requests), read and drop its input for a moment so
         * that our close does not reset the connection before the client has
         * read the response. */
        int unread =
            b->in_pos < b->in_len || b->body_state == BODY_SETUP || b->body_state == BODY_ERROR;
        long long until = ostrel_monotonic_ms() + (unread ? 2000 : 0);
        char sink[4096];
        for (;;) {
            ssize_t n = read(b->fd, sink, sizeof sink);
            if (n > 0)
                continue;
            if (n == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            long long left = until - ostrel_monotonic_ms();
            if (left <= 0)
                break;
            struct pollfd pfd;
            pfd.fd = b->fd;
            pfd.events = POLLIN;
            pfd.revents = 0;
            if (poll(&pfd, 1, (int)left) <= 0)
                break;
        }
    }
    if (!b->borrowed_fd)
        close(b->fd);
    b->fd = -1;
    b->in_pos = b->in_len = 0;
    b->out_len = b->chunk_from = 0;
}

ssize_t ostrel_stream_recv(BUFF *b, void *buf, size_t n) {
    if (!b->tls)
        return read(b->fd, buf, n);
    return ostrel_tls_io_result(ostrel_tls_recv(b->tls, buf, n));
}

ssize_t ostrel_stream_tls_file_piece(BUFF *b, int fd, off_t *off, size_t want) {
    ostrel_tls_conn *t = b->tls;
    long n;
    if (t->ktls_send) {
        n = ostrel_tls_sendfile(t, fd, *off, want);
    } else {
        if (!ostrel_tls_stage(t)) {
            errno = ENOMEM;
            return -1;
        }
        size_t take = want < OSTREL_TLS_RECORD ? want : OSTREL_TLS_RECORD;
        ssize_t got;
        do
            got = pread(fd, t->stage, take, *off);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return got;
        n = ostrel_tls_send(t, t->stage, (size_t)got);
    }
    ssize_t r = ostrel_tls_io_result(n);
    if (r > 0)
        *off += r;
    return r;
}

ostrel_tls_conn *ostrel_stream_tls(const BUFF *b) {
    if (!b)
        return nullptr;
    return b->tls ? b->tls : b->tls_from ? b->tls_from->tls : nullptr;
}

void ostrel_stream_set_sink(BUFF *b, ostrel_stream_sink sink, void *ctx, BUFF *tls_from) {
    b->sink = sink;
    b->sink_ctx = ctx;
    b->tls_from = tls_from;
    b->not_socket = 1;
}

int ostrel_stream_has_sink(const BUFF *b) {
    return b && b->sink != nullptr;
}

int ostrel_stream_preload(BUFF *b, const char *data, size_t len) {
    size_t cap = len > OSTREL_STREAM_IN_INIT ? len : OSTREL_STREAM_IN_INIT;
    char *in = static_cast<char *>(malloc(cap));
    if (!in)
        return -1;
    memcpy(in, data, len);
    free(b->in);
    b->in = in;
    b->in_cap = cap;
    b->in_max = cap;
    b->in_pos = 0;
    b->in_len = len;
    b->scan_pos = 0;
    return 0;
}

const char *ostrel_stream_input_data(const BUFF *b, size_t *len) {
    *len = b->in_len - b->in_pos;
    return b->in + b->in_pos;
}

void ostrel_stream_input_consume(BUFF *b, size_t n) {
    ostrel_stream_consume(b, n);
}

long ostrel_stream_recv_some(BUFF *b, void *buf, size_t n) {
    if (b->fd < 0)
        return -1;
    for (;;) {
        ssize_t r = ostrel_stream_recv(b, buf, n);
        if (r >= 0)
            return (long)r;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
}

long ostrel_stream_send_some(BUFF *b, const void *buf, size_t n) {
    if (b->fd < 0)
        return -1;
    if (b->tls) {
        long r = ostrel_tls_send(b->tls, buf, n);
        if (r > 0)
            b->bytes_written += r;
        return r == -2 ? -2 : r < 0 ? -1 : r;
    }
    for (;;) {
        ssize_t r = send(b->fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            b->bytes_written += r;
            return (long)r;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
}

int ostrel_stream_alpn_h2(const BUFF *b) {
    return b && b->tls && ostrel_tls_alpn_is_h2(b->tls);
}

int ostrel_stream_start_tls(BUFF *b, conn_rec *c, void *listen_ctx) {
    if (!b || b->fd < 0 || b->tls)
        return -1;
    b->tls = ostrel_tls_new(b->p, b->fd, c, static_cast<SSL_CTX *>(listen_ctx));
    if (!b->tls)
        return -1;
    ostrel_scoreboard_tls_connection(1);
    return 0;
}

int ostrel_stream_handshaking(const BUFF *b) {
    return b && b->tls && b->tls->handshaking;
}

int ostrel_stream_handshake(BUFF *b) {
    if (!b->tls)
        return 1;
    int rc = ostrel_tls_handshake(b->tls);
    if (rc == -1)
        ostrel_stream_fail(b);
    else if (rc == 1)
        ostrel_scoreboard_tls_handshake();
    return rc;
}

int ostrel_stream_wants_write(const BUFF *b) {
    return b && b->tls && b->tls->want_write;
}

int ostrel_bfileno(BUFF *fb, int direction) {
    (void)direction;
    return fb ? fb->fd : -1;
}
