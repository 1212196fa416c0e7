/*
 * The HTTP layer's private view of the client stream. The stream is the
 * one per-connection object every part of the protocol code touches, so it
 * also carries the protocol state of the request being served on the
 * connection: whether its header went out, the framing of the response
 * body (chunked, discarded), the state of the request body, the armed
 * timeout and the byte-range walk. Only src/core/http/ includes this file;
 * the rest of the core sees the stream through internal.h.
 */
#ifndef OSTREL_HTTP_PRIVATE_H
#define OSTREL_HTTP_PRIVATE_H

#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include "internal.h"
#include "http/chunked.h"

/* Buffer sizes: the input buffer grows up to OSTREL_STREAM_IN_MAX (or the
 * connection's head limit, see ostrel_stream_set_head_limit) to hold a
 * large request head; output is flushed once OSTREL_STREAM_FLUSH_AT bytes
 * are waiting, and writes at least that large go straight to the socket. */
#define OSTREL_STREAM_IN_INIT 16384
#define OSTREL_STREAM_IN_MAX (2 * 1024 * 1024)
#define OSTREL_STREAM_OUT_SIZE 16384
#define OSTREL_STREAM_FLUSH_AT 8192

/* Request body states. */
enum ostrel_body_state {
    BODY_NONE = 0, /* not set up yet */
    BODY_SETUP,    /* set up, being read */
    BODY_DONE,     /* read to its end (or there was none) */
    BODY_ERROR     /* framing error or timeout: the connection must close */
};

/* A request body the event loop gathers (body_spool.cpp). */
struct ostrel_gather {
    int active;    /* being gathered */
    int chunked;
    int complete;  /* gathered to its end */
    int timed_out; /* cut off: the request is answered 408 */
    int sent_100;  /* the loop answered Expect: 100-continue */
    int store_errno; /* the body could not be stored: the request is answered 500 */
    struct ostrel_chunked chunk; /* follows a chunked body to its end */
    long long cl_left, body_len, received, max;
    long long started_ms, timeout_ms, cut_ms;
};

struct ostrel_stream {
    pool *p;
    int fd;
    conn_rec *conn; /* set by ostrel_new_connection */
    int not_socket; /* the descriptor is a pipe or file: plain read/write */
    int borrowed_fd; /* the descriptor is shared with other streams: never closed */
    /* the connection's TLS session (tls/tls.h): every read and write of
     * the socket goes through it; NULL for plain HTTP */
    struct ostrel_tls_conn *tls;
    /* An HTTP/2 stream's request (http2/): its output goes to the sink,
     * whole, never to a descriptor; tls_from is the connection whose TLS
     * session the request reports as its own (it does no I/O through it). */
    ostrel_stream_sink sink;
    void *sink_ctx;
    BUFF *tls_from;

    /* input: unread bytes are in[in_pos, in_len) */
    char *in;
    size_t in_cap, in_pos, in_len;
    size_t scan_pos; /* head_ready resumes its search here */
    size_t in_max;   /* the input buffer grows no larger */
    int in_eof;
    long long head_deadline_ms; /* the head must be in by then (0: no bound) */
    int write_shut;             /* the write side is shut down: close at once */

    /* output: out[0, chunk_from) is raw protocol text, out[chunk_from,
     * out_len) is body payload (framed as one chunk on flush when chunking). */
    char *out;
    size_t out_cap, out_len, chunk_from;
    int chunking;
    int discard_body;  /* HEAD, 204, 304: body bytes are dropped */
    long body_limit;   /* the announced Content-Length, -1 when none */
    long body_written; /* payload bytes written for this response */

    int failed;
    int timed_out;
    long bytes_written;

    /* timeouts: default bounds each blocking wait; an armed timeout sets a
     * deadline for every wait until it is killed or reset */
    int default_timeout;
    long long deadline_ms;      /* monotonic milliseconds, 0 when no timeout is armed */
    long long deadline_span_ms; /* progress moves the deadline this far ahead */
    const char *timeout_name;
    request_rec *timeout_req;
    int timeout_hard;

    /* the request being served on this connection */
    int header_sent;
    const request_rec *basic_sent_for;
    int body_state;
    struct ostrel_chunked chunk; /* a chunked body's framing */
    int body_policy;
    long body_remaining; /* Content-Length bytes left */
    int body_chunked;
    int sent_100;
    int body_error_status; /* the status a failed body gives the response, 0 when none */
    int in_error_reply;    /* that status's response is being written */
    int keepalive_decided;
    int response_cut; /* the handler failed mid-response: no proper end */
    char pass_buf[32]; /* chunk framing waiting to be handed out (CHUNKED_PASS) */
    size_t pass_len, pass_pos;

    /* input that arrived before it was asked for (a gathered body), read
     * before the socket; and the gathering itself (body_spool.cpp) */
    struct ostrel_spool *spool;
    struct ostrel_gather gather;
    int body_cut; /* this request's body was cut off for being too slow */
    /* the request whose handler waits while the loop gathers its body */
    request_rec *gather_request;
    int gather_phase; /* the phase it resumes at */
    /* a body a thread reads itself is bounded like a gathered one: by then
     * plus what body_bytes earn at RequestBodyMinRate (0: no bound) */
    long long body_deadline_ms;
    long long body_bytes;

    /* what the socket could not take at once (out_queue.cpp) */
    struct ostrel_out_queue *oq;
    long long queue_progress_ms; /* the last time queued bytes left */

    /* byte ranges: the ranges left to walk and the type of each part */
    const char *range_type;
    long range_length; /* length of the whole entity */
    int range_started; /* 1 while walking, 2 once the closing boundary went out */
};

/* Resets the per-request protocol state (a new request on the connection). */
void ostrel_stream_begin_request(BUFF *b);
/* Appends protocol text that must not be chunk-framed (flushes pending
 * payload first when chunking). Returns 0 or -1. */
int ostrel_stream_write_raw(BUFF *b, const void *buf, size_t n);
/* Makes sure a whole line (up to LF) of at most max bytes is buffered.
 * Returns the length including the LF and points *line at it; 0 at end of
 * stream or on error before any byte, -1 on error/end inside a line, -2
 * when the line is longer than max. The line stays buffered until
 * ostrel_stream_consume. */
long ostrel_stream_peek_line(BUFF *b, const char **line, size_t max);
void ostrel_stream_consume(BUFF *b, size_t n);
/* Sends len bytes of the file descriptor fd from offset (sendfile when the
 * stream is a socket), framed as a chunk when chunking. Returns bytes sent
 * or -1. The default handler (request/handlers.cpp) declares and calls it
 * too: keep the signature. */
long ostrel_stream_send_file(BUFF *b, int fd, off_t offset, long len);
/* Starts and ends chunk framing of the payload. */
void ostrel_stream_set_chunking(BUFF *b, int on);
/* Ends chunk framing: the waiting payload becomes the last chunk and the
 * terminating zero-size chunk follows, in the buffer, so that both leave
 * with the next flush. */
int ostrel_stream_end_chunked(BUFF *b);
/* Fails the stream and marks the connection aborted (timeouts, errors). */
void ostrel_stream_fail(BUFF *b);

/* One read from the connection (through its TLS session, if any), with
 * read()'s results: >0, 0 at the end, -1 with errno (EAGAIN: not now). */
ssize_t ostrel_stream_recv(BUFF *b, void *buf, size_t n);
/* One piece of a file sent through the TLS session from *off (moved on):
 * sendfile()'s results (-1 with EAGAIN: not now; 0: the file ended). The
 * piece is at most one record, so that a piece that could not go now is
 * resent the same from the output queue. */
ssize_t ostrel_stream_tls_file_piece(BUFF *b, int fd, off_t *off, size_t want);

/* body.cpp: 1 when the request announced a body that the client holds back
 * until it sees 100 Continue, which nobody sent: the body will not come,
 * so the connection cannot carry another request. */
int ostrel_body_awaits_continue(request_rec *r);

/* out_queue.cpp: the connection's output queue. Appending never blocks
 * (memory up to the limit, then the spill file); returns 0 or -1 (the
 * spill file could not be written). The file variant queues a range of a
 * duplicate of fd. */
int ostrel_out_queue_mem(BUFF *b, const struct iovec *iov, int cnt);
int ostrel_out_queue_file(BUFF *b, int fd, off_t offset, long long len);
void ostrel_out_queue_free(BUFF *b);
/* With TempDirectory failing, whether the queue holds all the memory it
 * may in its place; ostrel_out_queue_cut then stops it taking more (what
 * it holds still goes out, the stream having been failed). */
int ostrel_out_queue_over_bound(const BUFF *b);
void ostrel_out_queue_cut(BUFF *b);
/* When TempDirectory cannot take more (full, or gone), a queued response
 * or a gathered request body is kept in memory instead, up to this many
 * times its memory limit (ResponseMemoryLimit, RequestBodyMemoryLimit). */
#define OSTREL_TEMP_FALLBACK_FACTOR 8
/* A new temporary file in TempDirectory, named after prefix and unlinked
 * at once (it goes with its descriptor); -1 when it cannot be made. */
int ostrel_open_temp_file(const char *prefix);


/* body_spool.cpp: the spool the stream reads before the socket. */
long long ostrel_stream_spool_unread(const BUFF *b);
/* Up to n spooled bytes into buf: >0, 0 when the spool is empty, -1. */
long ostrel_stream_spool_read(BUFF *b, char *buf, size_t n);
void ostrel_stream_spool_free(BUFF *b);
/* RequestBodyMinRate in bytes/s (500 unless set), -1 for none. */
long ostrel_body_min_rate(void);
/* When a body whose time bound ends at base_ms must have more than bytes:
 * the bound plus the time those bytes take at the minimum rate; 0 when no
 * minimum rate is set. */
long long ostrel_body_rate_deadline(long long base_ms, long long bytes);


/* The connection's stream of r, or NULL. */
static inline BUFF *ostrel_req_stream(const request_rec *r) {
    return (r && r->connection) ? r->connection->client : nullptr;
}

#endif
