/*
 * Interfaces between the parts of the core that modules do not see: the
 * client stream, connections, reading and processing a request, the
 * configuration reader's services for request processing, and the hooks
 * the process model calls. Each group names the files that implement it.
 */
#ifndef OSTREL_INTERNAL_H
#define OSTREL_INTERNAL_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include "core_config.h"
#include "ostrel/ostrel.h"

OSTREL_EXTERN_C_BEGIN

/* ---- client stream (http/stream.cpp) ----
 * A buffered, socket-backed stream. Reads and writes block with the
 * stream's timeout (poll, no signals); the event loop also uses the
 * non-blocking fill to collect a request head before a worker thread
 * takes the connection. */
OSTREL_API BUFF *ostrel_stream_create(pool *p, int fd);
/* A stream on a descriptor it shares (not a socket), which it never
 * closes: an HTTP/2 stream's, whose output goes to a sink. */
OSTREL_API BUFF *ostrel_stream_create_borrowed(pool *p, int fd);
/* Non-blocking read of whatever the socket has into the input buffer:
 * >0 bytes read, 0 end of stream, -1 error, -2 nothing available now. */
OSTREL_API long ostrel_stream_fill_nonblocking(BUFF *b);
/* 1 when the buffered input holds a whole request head (blank lines before
 * the request line are skipped), or more than limit bytes without one, or
 * the stream has ended; 0 when more input is needed. */
OSTREL_API int ostrel_stream_head_ready(BUFF *b, size_t limit);
OSTREL_API size_t ostrel_stream_input_pending(const BUFF *b);
/* Blocking I/O, bounded by the timeout in seconds (0 means none). */
OSTREL_API void ostrel_stream_set_timeout(BUFF *b, int seconds);
OSTREL_API long ostrel_stream_read(BUFF *b, void *buf, size_t n);
/* Reads one line up to LF into buf (without CR LF); returns its length,
 * -1 on error or end, -2 when longer than n-1. */
OSTREL_API long ostrel_stream_getline(BUFF *b, char *buf, size_t n);
OSTREL_API long ostrel_stream_write(BUFF *b, const void *buf, size_t n);
OSTREL_API int ostrel_stream_flush(BUFF *b);
/* 1 once a read or write failed or timed out. */
OSTREL_API int ostrel_stream_failed(const BUFF *b);
OSTREL_API int ostrel_stream_fd(const BUFF *b);
OSTREL_API long ostrel_stream_bytes_written(const BUFF *b);
/* Flushes, shuts the socket down gently (lingering close) and closes it. */
OSTREL_API void ostrel_stream_close(BUFF *b);

/* ---- TLS connections (tls/, http/stream.cpp) ----
 * A connection accepted on a TLS listener gets a session over its socket
 * (listen_ctx is the listener's tls_ctx); until its handshake is done the
 * event loop drives it with ostrel_stream_handshake: 1 done, -2 not yet,
 * -1 failed. wants_write: the session waits for the socket to take bytes
 * (arm for writing), not to bring them. start_tls returns 0 or -1. */
OSTREL_API int ostrel_stream_start_tls(BUFF *b, conn_rec *c, void *listen_ctx);
OSTREL_API int ostrel_stream_handshaking(const BUFF *b);
OSTREL_API int ostrel_stream_handshake(BUFF *b);
OSTREL_API int ostrel_stream_wants_write(const BUFF *b);

/* HTTP/2 (http2/): a stream's request runs on a stream of its own whose
 * input is preloaded (the head made from the stream's header fields, and
 * its body) and whose output goes to a sink: every piece the response
 * writes, in order; the sink returns 0, or -1 to fail the stream. A
 * stream with a sink never chunks its response. tls_from (may be NULL)
 * names the client's connection, whose TLS facts the request reports. */
typedef int (*ostrel_stream_sink)(void *ctx, const struct iovec *iov, int cnt);
OSTREL_API void ostrel_stream_set_sink(BUFF *b, ostrel_stream_sink sink, void *ctx, BUFF *tls_from);
OSTREL_API int ostrel_stream_has_sink(const BUFF *b);
/* Replaces the unread input with len bytes of data; -1 out of memory. */
OSTREL_API int ostrel_stream_preload(BUFF *b, const char *data, size_t len);
/* The buffered unread input of a connection, and dropping n bytes of it. */
OSTREL_API const char *ostrel_stream_input_data(const BUFF *b, size_t *len);
OSTREL_API void ostrel_stream_input_consume(BUFF *b, size_t n);
/* One read of the client's socket (through its TLS session, if any)
 * without waiting: >0, 0 end, -1 error, -2 not now. */
OSTREL_API long ostrel_stream_recv_some(BUFF *b, void *buf, size_t n);
/* One send without waiting (through TLS if any): >0 bytes taken, -1
 * error, -2 not now (ostrel_stream_wants_write then says the direction). */
OSTREL_API long ostrel_stream_send_some(BUFF *b, const void *buf, size_t n);
/* Whether the connection's TLS handshake chose the protocol "h2". */
OSTREL_API int ostrel_stream_alpn_h2(const BUFF *b);

/* HTTP/2 connections (http2/h2_session.cpp), driven by the event loop.
 * Whether HTTP/2 is on over TLS (tls 1) or in cleartext (Protocols). */
OSTREL_API int ostrel_h2_enabled(int tls);
OSTREL_API const char *ostrel_h2_set_protocols(cmd_parms *cmd, void *, const char *args);
OSTREL_API const char *ostrel_h2_set_number(cmd_parms *cmd, void *, const char *arg);
/* Whether the buffered input starts with the client's HTTP/2 preface: 1
 * yes, 0 no, -1 it is a part of it so far (wait for more). */
OSTREL_API int ostrel_h2_preface_check(BUFF *b);
struct ostrel_h2_conn;
/* The worker runs a stream's request: sc is its connection record (in
 * its own pool p), token goes to ostrel_h2_stream_done once the request
 * has ended and sc's pool is gone. Returns 0, or -1 (the stream is reset). */
typedef int (*ostrel_h2_spawn)(void *owner, conn_rec *sc, pool *p, void *token);
/* Starts HTTP/2 on the connection c (the streams' pools under parent);
 * owner is what ostrel_h2_take_ready gives back for it. */
OSTREL_API struct ostrel_h2_conn *ostrel_h2_open(conn_rec *c, pool *parent, void *owner,
                                                 ostrel_h2_spawn spawn);
/* When the whole head buffered on c's stream asks to upgrade to h2c and
 * this layer takes it: answers 101 and serves that request as stream 1.
 * NULL when it does not (the head stays buffered and goes on as
 * HTTP/1.1). */
OSTREL_API struct ostrel_h2_conn *ostrel_h2_open_upgrade(conn_rec *c, pool *parent, void *owner,
                                                         ostrel_h2_spawn spawn);
/* Reads what the client sent, passes on what the streams wrote, writes
 * what goes out: 0 to go on, -1 when the connection is done. */
OSTREL_API int ostrel_h2_io(struct ostrel_h2_conn *h);
OSTREL_API int ostrel_h2_wants_write(const struct ostrel_h2_conn *h);
/* Requests of the connection still on threads; its open streams. */
OSTREL_API int ostrel_h2_running(const struct ostrel_h2_conn *h);
OSTREL_API int ostrel_h2_open_streams(const struct ostrel_h2_conn *h);
/* A count that moves on whenever a stream of the connection does. */
OSTREL_API long ostrel_h2_progress(const struct ostrel_h2_conn *h);
/* A graceful end: GOAWAY; the open streams finish. */
OSTREL_API void ostrel_h2_shutdown(struct ostrel_h2_conn *h);
/* The client is gone: the streams' requests still running fail their
 * writes from now on. */
OSTREL_API void ostrel_h2_abandon(struct ostrel_h2_conn *h);
OSTREL_API void ostrel_h2_free(struct ostrel_h2_conn *h);
/* Request threads wake the loop through this when a stream has news; the
 * loop then takes the owners of the connections concerned. */
OSTREL_API void ostrel_h2_set_waker(void (*wake)(void));
OSTREL_API int ostrel_h2_take_ready(void **owners, int max);
OSTREL_API void ostrel_h2_stream_done(void *token);
/* After the read: builds the TLS context of every server with a
 * certificate and checks each TLS listener has one. NULL or the error
 * ("file:line: ..."). */
OSTREL_API const char *ostrel_tls_configure(pool *p, server_rec *main_server);
/* A virtual host's TLS settings over the main server's. */
struct ostrel_tls_conf *ostrel_tls_merge(pool *p, struct ostrel_tls_conf *base,
                                         struct ostrel_tls_conf *add);
/* 0 when r, on a TLS connection, chose (by Host) a server whose
 * certificate or client checks differ from those its handshake used:
 * it must be answered 421. 1 otherwise. */
OSTREL_API int ostrel_tls_request_server_ok(request_rec *r);
/* Whether a Listen on this port is a TLS one (for the server's own port
 * in self-referencing URLs). */
OSTREL_API int ostrel_tls_port_is_tls(unsigned port);

/* ---- connections (http/connection.cpp) ---- */
OSTREL_API conn_rec *ostrel_new_connection(pool *p, server_rec *s, BUFF *client,
                                           const struct sockaddr *remote, socklen_t rlen,
                                           const struct sockaddr *local, socklen_t llen,
                                           long id);

/* ---- reading a request and the protocol (http/protocol.cpp) ----
 * Reads and parses the request head from c. Returns NULL when the client
 * sent nothing (closed or timed out before a request line). On a framing
 * error the request is returned with status set to 400/414/431/501 and
 * c->keepalive set to -1; request processing sends the error. */
OSTREL_API request_rec *ostrel_read_request(conn_rec *c);
/* Ends the response (last chunk, flush) after the content handler ran. */
OSTREL_API void ostrel_finalize_request_protocol(request_rec *r);
/* Parses the Host header / absolute URI into r->hostname and r->parsed_uri. */
OSTREL_API void ostrel_parse_uri(request_rec *r, const char *uri);
/* 1 for the statuses after which the connection is closed: the request
 * may not have been read to its end, or the server is in trouble. */
OSTREL_API int ostrel_status_drops_connection(int status);
/* The header-name/value check: 1 when neither holds CR or LF. */
OSTREL_API int ostrel_header_is_safe(const char *key, const char *val);

/* ---- request processing (src/core/request) ----
 * Reads one request from c (its head is buffered or arriving), processes
 * it through every phase, logs it and clears its pool. Returns 1 when the
 * connection may serve another request, 0 when it must be closed, and
 * OSTREL_REQUEST_GATHERING when the request waits, before its handler,
 * for a body the client sends only after 100 Continue: the stream gathers
 * it (ostrel_stream_gather_more and the rest, as for a body that follows
 * its head), and ostrel_resume_connection_request then serves the request
 * to its end, on any thread. */
#define OSTREL_REQUEST_GATHERING 2
/* The worker's listening sockets (see ostrel_forked_by_handler): noted
 * once they are open in the worker, forgotten before they are closed. */
OSTREL_API void ostrel_note_listen_fds(const int *fds, int n);
OSTREL_API void ostrel_forget_listen_fds(void);
/* Whether the calling thread's request ran serial work so far (the note
 * ostrel_take_serial_work_note takes, left in place). */
OSTREL_API int ostrel_serial_work_noted(void);
#ifdef __cplusplus
} /* the C++ helpers of the core's own code */
#include <string>
/* Appends s (n bytes) escaped for HTML to out (src/core/util/escape.cpp;
 * the flags of ostrel_escape_html_flags). */
OSTREL_API void ostrel_append_html(std::string &out, const char *s, size_t n, int flags);
extern "C" {
#endif
/* "Sun, 06 Nov 1994 08:49:37 GMT" into out (at least 30 bytes); cached
 * per thread for the current second (src/core/util/date.cpp). Returns the
 * length (29). */
OSTREL_API size_t ostrel_http_date(char *out, time_t t);
/* The largest request head the limits of any server allow, and the
 * largest LimitRequestBody of any server or section (-1 when one has
 * none): what the event loop gathers at most (src/core/config/limits.cpp). */
OSTREL_API size_t ostrel_largest_head_limit(const server_rec *main_server);
OSTREL_API long long ostrel_largest_body_limit(const server_rec *main_server);
/* The methods' names by number, M_GET to M_UNLOCK (HEAD is M_GET)
 * (src/core/http/protocol.cpp). */
extern const char *const ostrel_method_names[M_INVALID];
/* The monotonic clock in milliseconds (src/core/util/clock.cpp). */
OSTREL_API long long ostrel_monotonic_ms(void);
/* Writes the n bytes of buf to fd at off (the file offset stays where it
 * was), going on after a short write and retrying after EINTR
 * (src/core/util/file_io.cpp). Returns n, or -1 with errno when the file
 * does not take them all: ENOSPC for a full disk, whether pwrite failed
 * with it or wrote nothing without an error; EFBIG, EIO, EBADF... as
 * pwrite said. A failure after part of the bytes went in (a disk that
 * filled up on the way) still returns -1: the range must be taken as not
 * written, to be written again or dropped. When written is not NULL it
 * gets the count of bytes that did go in from off (n on success), for a
 * caller that keeps them. */
OSTREL_API ssize_t ostrel_pwrite_all(int fd, const void *buf, size_t n, off_t off, size_t *written);
/* The serial turn (src/core/process/serial_turn.cpp): tickets in the
 * order requests become ready, the connections parked for their turn, and
 * the turn mutex's outermost acquire and last release. The dispatcher is
 * called (from any thread, no lock held) when the turn has come free with
 * a parked connection first: a free thread should claim it; it answers
 * whether one did. */
typedef int (*ostrel_turn_dispatcher)(void);
OSTREL_API void ostrel_turn_set_dispatcher(ostrel_turn_dispatcher d);
OSTREL_API unsigned long long ostrel_turn_ticket(void);
/* The ticket of the request the calling thread serves now (0: none; an
 * acquisition then takes a new one, and the last release passes the
 * turn on at once). */
OSTREL_API void ostrel_turn_set_thread_ticket(unsigned long long ticket);
/* Parks a connection whose request (with this ticket) is expected to need
 * the turn; a thread claims it in its turn. */
OSTREL_API void ostrel_turn_park(void *conn, unsigned long long ticket);
/* The same from the thread that would serve it now: 1 when the turn was
 * free with nobody waiting and is now reserved for it (serve it), 0 when
 * it was parked. */
OSTREL_API int ostrel_turn_offer(void *conn, unsigned long long ticket);
/* For a thread free to serve a connection: when the turn is free and a
 * parked connection with a ticket below limit comes first, reserves the
 * turn for it and returns it; else null. ostrel_turn_claimable answers,
 * without the lock, whether a claim could succeed now. */
OSTREL_API void *ostrel_turn_claim(unsigned long long limit);
OSTREL_API int ostrel_turn_claimable(void);
/* The request with this ticket has ended on the calling thread: the turn
 * it had or was reserved passes on, to a waiting thread, or to a parked
 * connection with a ticket below limit, which is returned for the caller
 * to serve next (null otherwise). */
OSTREL_API void *ostrel_turn_done(unsigned long long ticket, unsigned long long limit);
/* Claimants waiting for the turn (threads and parked connections). */
OSTREL_API int ostrel_turn_waiting(void);
/* The connections among them (which hold no thread). */
OSTREL_API int ostrel_turn_parked(void);
/* When the turn has been held or reserved for patience_ms or more: takes
 * up to max parked connections out of the queue (into out) for the caller
 * to serve on other threads; returns how many. */
OSTREL_API int ostrel_turn_take_overdue(long long patience_ms, void **out, int max);
OSTREL_API void ostrel_turn_acquire(void);
OSTREL_API void ostrel_turn_release(void);
OSTREL_API int ostrel_process_connection_request(conn_rec *c);
OSTREL_API int ostrel_resume_connection_request(conn_rec *c);
OSTREL_API void ostrel_process_request(request_rec *r);
/* Chooses the virtual host of a new connection by its local address, and
 * of a request by its Host header (name-based virtual hosts). */
OSTREL_API void ostrel_update_vhost_given_ip(conn_rec *c);
OSTREL_API void ostrel_update_vhost_from_headers(request_rec *r);
/* The virtual host a request for host (a Host value or a TLS server name)
 * on c would get. */
OSTREL_API server_rec *ostrel_vhost_by_name(conn_rec *c, const char *host);
/* Sends the error response for r->status (ErrorDocument handling). */
OSTREL_API void ostrel_die(int type, request_rec *r);
/* Opens access logs and loads TypesConfig; the core module's init hook. */
OSTREL_API void ostrel_core_init(server_rec *s, pool *p);
/* The core module's phase functions (src/core/request), named in its record. */
OSTREL_API int ostrel_core_translate(request_rec *r);
OSTREL_API int ostrel_core_check_access(request_rec *r);  /* Order/Allow/Deny */
OSTREL_API int ostrel_core_check_auth(request_rec *r);    /* Require valid-user / user */
OSTREL_API int ostrel_core_find_type(request_rec *r);     /* MIME type and handler */
OSTREL_API int ostrel_core_log_transaction(request_rec *r); /* access log */
OSTREL_API int ostrel_default_handler(request_rec *r);    /* files and directories */
OSTREL_API extern const handler_rec ostrel_core_handlers[];

/* ---- configuration services for request processing (src/core/config) ---- */
/* Reads the per-directory file at path (if it exists) with the overrides
 * allowed; *result is the file's per-directory vector or NULL when there
 * is none. Returns NULL or an error text (file and line); the caller
 * answers 500. */
OSTREL_API const char *ostrel_parse_htaccess(ostrel_conf_vector **result, request_rec *r,
                                             int override, const char *dir,
                                             const char *access_name);
/* Per-directory vector for a section: its core_dir_config is at the core
 * module's slot (d, r, d_is_fnmatch, d_components filled). */
OSTREL_API ostrel_conf_vector *ostrel_create_default_per_dir_config(pool *p);
OSTREL_API int ostrel_num_modules_for_vectors(void);
/* Clears the configuration pool: runs its cleanups, unloads the modules
 * loaded with LoadModule, forgets the module list but for the built-in
 * modules. */
OSTREL_API void ostrel_clear_config(void);
/* Registers a module compiled into the executable (before the first read). */
OSTREL_API void ostrel_register_builtin_module(module *m);
/* The two-pass start-up read and the restart read: clears the
 * configuration pool, reads the file, runs the init hooks. Returns the main
 * server or NULL with *err set ("file:line: reason"). */
OSTREL_API server_rec *ostrel_startup_read(const char *confname, const char **err);
OSTREL_API server_rec *ostrel_restart_read(const char *confname, const char **err);
OSTREL_API void ostrel_set_server_root(const char *root);
OSTREL_API void ostrel_add_config_define(const char *name);

/* ---- version string (util/version.cpp) ----
 * Forgets the components added with ostrel_add_version_component; the
 * start-up cycle calls it before each read of the configuration, since the
 * init hooks add their components again. */
OSTREL_API void ostrel_reset_version_components(void);

/* ---- bounds of a request head and the closing of a connection
 * (http/stream.cpp) ----
 * Caps the input buffer's growth at limit bytes plus one read's room
 * (limit is the largest head the configuration allows). */
OSTREL_API void ostrel_stream_set_head_limit(BUFF *b, size_t limit);
/* While the request head is still incomplete, no blocking read waits
 * past deadline_ms (CLOCK_MONOTONIC milliseconds; 0 for none): the read
 * times out then. ostrel_stream_head_ready drops the deadline once it sees
 * the whole head, and it never applies to reading a request body. */
OSTREL_API void ostrel_stream_set_head_deadline(BUFF *b, long long deadline_ms);
/* Flushes the response and shuts the write side down. Returns 1 when the
 * client may still be sending (unread input or an unread body), so the
 * caller should read and drop its input for a while before closing (see
 * ostrel_stream_drain_nonblocking); 0 when it can close at once. After it,
 * ostrel_stream_close closes without waiting. */
OSTREL_API int ostrel_stream_shutdown_write(BUFF *b);
/* Reads and drops whatever the client sent, without blocking. Returns 0
 * once the client closed or the connection failed, -2 when nothing more
 * is available now. */
OSTREL_API long ostrel_stream_drain_nonblocking(BUFF *b);

/* ---- the output queue (http/out_queue.cpp) ----
 * What a response's writes could not hand the socket at once waits in the
 * connection's queue (memory up to ResponseMemoryLimit, then a temporary
 * file in TempDirectory); the event loop sends it. Bytes still queued: */
OSTREL_API long long ostrel_stream_output_pending(const BUFF *b);
/* The marks a deferred log line carries where the body bytes go (%b,
 * %B): replaced, once the response has left or its queue is dropped, by
 * the bytes actually delivered. */
#define OSTREL_LOG_MARK_b "\001b\001"
#define OSTREL_LOG_MARK_B "\001B\001"
/* Writes an access log line to fd once the output queued so far has left
 * (with the body bytes delivered of the response, body of them in all, in
 * place of its marks), or when the queue is dropped. 0 when deferred, -1
 * when nothing is queued (the caller writes the line itself). */
OSTREL_API int ostrel_stream_defer_log(BUFF *b, int fd, const char *line, size_t len, long body);
/* Sends what is queued without blocking: 1 when the queue is empty, -2
 * when the socket is full again, -1 when the client failed (the queue is
 * freed then). */
OSTREL_API int ostrel_stream_send_queued(BUFF *b);
/* The last time (CLOCK_MONOTONIC ms) queued bytes went out, 0 if never. */
OSTREL_API long long ostrel_stream_queue_progress(const BUFF *b);
OSTREL_API const char *ostrel_temp_directory(void);

/* ---- a retiring process (http/response.cpp) ----
 * Once set, responses announce Connection: close (the process is
 * stopping or restarting and serves what reached it, nothing more). */
OSTREL_API void ostrel_set_retiring(int on);
OSTREL_API int ostrel_is_retiring(void);

/* ---- request bodies gathered by the event loop (http/body_spool.cpp) ----
 * With the head buffered: 1 when it announces a body that has not all
 * arrived and that the loop should gather (answering 100-continue), 0
 * when the request can go to a thread as it is. */
OSTREL_API int ostrel_stream_gather_begin(BUFF *b, int timeout_s);
/* Reads more of the body without blocking: 1 complete, -2 more to come,
 * 0 the client stopped or failed (the thread takes it as it is). */
OSTREL_API int ostrel_stream_gather_more(BUFF *b);
/* The time (CLOCK_MONOTONIC ms) by which the body must be complete:
 * Timeout after the head, plus the time the bytes so far take at
 * RequestBodyMinRate. */
OSTREL_API long long ostrel_stream_gather_deadline(const BUFF *b);
/* The body fell behind: the thread answers the request 408. */
OSTREL_API void ostrel_stream_gather_cut(BUFF *b);
/* For code that expects CGI's CONTENT_LENGTH: reads a chunked request
 * body to its end (up to LimitRequestBody, beyond RequestBodyMemoryLimit
 * into a temporary file) and makes it the request's Content-Length body
 * (the Transfer-Encoding field goes, Content-Length gives the length);
 * the body is then read as any other. A refused body stays refused. */
OSTREL_API void ostrel_body_to_content_length(request_rec *r);
/* A request whose client waits for 100 Continue is about to run a phase
 * (its handler, or one where a module would hold the thread, see
 * ostrel_register_phase_probe) with the body unread: 1 when the stream has sent
 * 100 Continue and is set up for the loop to gather the body (within the
 * request's own LimitRequestBody), 0 when the thread reads it as it comes
 * (the body is over the limit, badly framed, partly read, or the stream
 * cannot). */
OSTREL_API int ostrel_stream_gather_invited(request_rec *r, int resume_phase);
/* The request so parked on the stream (once; NULL when none), and the
 * phase (OSTREL_PHASE_...) it resumes at. */
OSTREL_API request_rec *ostrel_stream_take_gathered_request(BUFF *b, int *resume_phase);
/* After such a gathering: 1 when the body fell behind its bound (logged,
 * and the request must be answered 408), 0 when it is there to read. */
OSTREL_API int ostrel_stream_gather_was_cut(request_rec *r);
/* The largest body the loop gathers (-1: any). */
OSTREL_API void ostrel_stream_set_gather_limit(long long max);
OSTREL_API size_t ostrel_response_memory_limit(void);
#define OSTREL_RESPONSE_MEMORY_DEFAULT (128 * 1024)

OSTREL_EXTERN_C_END

#endif
