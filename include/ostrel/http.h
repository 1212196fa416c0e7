/*
 * Request services for modules: sub-requests and redirects, the response
 * (headers, body, flush), the request body, timeouts, conditional and
 * partial responses, authentication data, server and client facts and the
 * CGI variables. Every function works on a request the server is serving
 * on the calling thread.
 */
#ifndef OSTREL_HTTP_H
#define OSTREL_HTTP_H

#include <stdio.h>
#include "config.h"

OSTREL_EXTERN_C_BEGIN

/* Sub-requests: the walks and access checks run at once, the content
 * handler only through ostrel_run_sub_req. The status of the lookup is in
 * the returned record's status field (HTTP_OK when it may run). */
OSTREL_API request_rec *ostrel_sub_req_lookup_uri(const char *new_uri, const request_rec *r);
OSTREL_API request_rec *ostrel_sub_req_lookup_file(const char *new_file, const request_rec *r);
OSTREL_API int ostrel_run_sub_req(request_rec *r);
OSTREL_API void ostrel_destroy_sub_req(request_rec *r);

/* Internal redirects: a new request for new_uri linked through prev. The
 * _handler variant keeps the redirecting request's handler. */
OSTREL_API void ostrel_internal_redirect(const char *new_uri, request_rec *r);
OSTREL_API void ostrel_internal_redirect_handler(const char *new_uri, request_rec *r);
OSTREL_API int ostrel_is_initial_req(request_rec *r);

/* Custom responses (ErrorDocument): a text starting with a double quote is
 * literal, a local path is redirected to internally, a URL gets a 302.
 * ostrel_custom_response sets one for r alone and the requests it leads
 * to (internal redirects, sub-requests); a NULL string hides the
 * configured one. */
OSTREL_API void ostrel_custom_response(request_rec *r, int status, const char *string);
OSTREL_API int ostrel_index_of_response(int status);
OSTREL_API const char *ostrel_response_code_string(request_rec *r, int error_index);
OSTREL_API const char *ostrel_get_status_line(int status);

/* The response. */
OSTREL_API void ostrel_basic_http_header(request_rec *r);
OSTREL_API void ostrel_send_http_header(request_rec *r);
OSTREL_API int ostrel_rputc(int c, request_rec *r);
OSTREL_API int ostrel_rputs(const char *str, request_rec *r);
/* Returns the bytes written, or -1 when the connection is aborted. */
OSTREL_API int ostrel_rwrite(const void *buf, int nbyte, request_rec *r);
OSTREL_API int ostrel_rprintf(request_rec *r, const char *fmt, ...) OSTREL_PRINTF(2, 3);
OSTREL_API int ostrel_rflush(request_rec *r);
/* Sends the stream to its end (length -1) or length bytes; returns bytes sent. */
OSTREL_API long ostrel_send_fd(FILE *f, request_rec *r);
OSTREL_API long ostrel_send_fd_length(FILE *f, request_rec *r, long length);
/* Sends a final error response for status (with ErrorDocument handling). */
OSTREL_API void ostrel_send_error_response(request_rec *r, int recursive_error);

/* The request body. */
OSTREL_API int ostrel_setup_client_block(request_rec *r, int read_policy);
OSTREL_API int ostrel_should_client_block(request_rec *r);
/* Reads up to bufsiz body bytes: >0 read, 0 at the end, -1 on error.
 *
 * A body the server refuses (bad chunked framing, a chunk line too long,
 * more than LimitRequestBody, a client that stopped sending or timed out)
 * never ends normally: ostrel_should_client_block answers 1 and
 * ostrel_get_client_block -1 from then on, the error log says why, and the
 * connection closes after the response. The request remembers the
 * failure: when its response header goes out (ostrel_send_http_header,
 * or the end of the request when the handler sent nothing) with a status
 * below 400, the response becomes the refusal's own error instead (413
 * over the limit, 408 timed out, 411 length required, 400 bad framing)
 * and what the handler writes after that is dropped. A handler that
 * already sent its header before reading the body cannot be undone: the
 * connection is closed after it. */
OSTREL_API long ostrel_get_client_block(request_rec *r, char *buffer, int bufsiz);
/* The status a refused body gives the response (see above), 0 when none. */
OSTREL_API int ostrel_body_error_status(request_rec *r);
OSTREL_API int ostrel_discard_request_body(request_rec *r);
OSTREL_API unsigned long ostrel_get_limit_req_body(const request_rec *r);

/* Timeouts, per request, without signals: an armed timeout bounds every
 * read and write of the client stream. A hard timeout aborts the request
 * when it fires; a soft one marks the connection aborted. */
OSTREL_API void ostrel_hard_timeout(const char *name, request_rec *r);
OSTREL_API void ostrel_soft_timeout(const char *name, request_rec *r);
OSTREL_API void ostrel_kill_timeout(request_rec *r);
OSTREL_API void ostrel_reset_timeout(request_rec *r);
OSTREL_API void ostrel_keepalive_timeout(const char *name, request_rec *r);

/* Conditional and partial responses. */
OSTREL_API int ostrel_set_content_length(request_rec *r, long length);
OSTREL_API time_t ostrel_update_mtime(request_rec *r, time_t dependency_mtime);
OSTREL_API void ostrel_set_last_modified(request_rec *r);
OSTREL_API char *ostrel_make_etag(request_rec *r, int force_weak);
OSTREL_API void ostrel_set_etag(request_rec *r);
/* OK, HTTP_NOT_MODIFIED or HTTP_PRECONDITION_FAILED. */
OSTREL_API int ostrel_meets_conditions(request_rec *r);
/* Non-zero when a Range header applies; sets status 206 and headers. */
OSTREL_API int ostrel_set_byterange(request_rec *r);
/* The next range: 1 with *offset and *length set (and the part header sent
 * for multiple ranges), 0 after the last (the closing boundary sent). */
OSTREL_API int ostrel_each_byterange(request_rec *r, long *offset, long *length);
OSTREL_API int ostrel_set_keepalive(request_rec *r);

/* Authentication and access. */
typedef struct require_line {
    int method_mask;
    char *requirement;
} require_line;
OSTREL_API const char *ostrel_auth_type(request_rec *r);
OSTREL_API const char *ostrel_auth_name(request_rec *r);
OSTREL_API const array_header *ostrel_requires(request_rec *r);
OSTREL_API int ostrel_satisfies(request_rec *r);
OSTREL_API int ostrel_some_auth_required(request_rec *r);
OSTREL_API int ostrel_allow_options(request_rec *r);
OSTREL_API int ostrel_allow_overrides(request_rec *r);
/* OK with *pw set, DECLINED when not Basic, HTTP_UNAUTHORIZED when missing. */
OSTREL_API int ostrel_get_basic_auth_pw(request_rec *r, const char **pw);
OSTREL_API void ostrel_note_auth_failure(request_rec *r);
OSTREL_API void ostrel_note_basic_auth_failure(request_rec *r);
OSTREL_API const char *ostrel_document_root(request_rec *r);
/* AuthType and AuthName for r alone and the requests it leads to
 * (redirects, sub-requests); a NULL value means none. */
OSTREL_API void ostrel_set_auth_type(request_rec *r, const char *type);
OSTREL_API void ostrel_set_auth_name(request_rec *r, const char *name);
/* Sets the document root of s for every later request of this process,
 * safely while other threads read it; returns the root before. */
OSTREL_API const char *ostrel_set_document_root(server_rec *s, const char *root);
/* The type a response without one of its own is given: DefaultType, else
 * text/plain; "" (none) for a request whose notes hold "no-default-type"
 * (a module whose response headers are its application's, as they are). */
OSTREL_API const char *ostrel_default_type(request_rec *r);

/* Server and client facts. */
OSTREL_API const char *ostrel_get_server_name(request_rec *r);
OSTREL_API unsigned ostrel_get_server_port(const request_rec *r);
OSTREL_API const char *ostrel_get_remote_host(conn_rec *conn, void *dir_config, int type);
OSTREL_API const char *ostrel_get_remote_logname(request_rec *r);
OSTREL_API char *ostrel_construct_url(pool *p, const char *uri, request_rec *r);
OSTREL_API int ostrel_matches_request_vhost(request_rec *r, const char *host, unsigned port);
OSTREL_API void ostrel_chdir_file(const char *file);
/* The client stream's descriptor: B_RD for reading, B_WR for writing. */
#define B_RD 1
#define B_WR 2
OSTREL_API int ostrel_bfileno(BUFF *fb, int direction);
OSTREL_API int ostrel_method_number_of(const char *method);

/* Runs URI translation (modules, Alias, DocumentRoot) for r. */
OSTREL_API int ostrel_translate_name(request_rec *r);

/* CGI variables into r->subprocess_env. */
OSTREL_API void ostrel_add_common_vars(request_rec *r);
OSTREL_API void ostrel_add_cgi_vars(request_rec *r);
/* A NULL-terminated "KEY=value" array from a table. */
OSTREL_API char **ostrel_create_environment(pool *p, table *t);

/* A handler failed after its response began (its header is out): the
 * response ends as it stands, without the end its framing would give it
 * (no last chunk; a Content-Length body stays short), and the connection
 * closes, so that the client sees it incomplete instead of taking what
 * was sent for the whole. Does nothing while the header has not gone out
 * (the error response is then sent as usual). */
OSTREL_API void ostrel_response_cut(request_rec *r);

/* The phases of a request, as the phase probes below are asked about
 * them (OSTREL_PHASE_ACCESS covers access, authentication and
 * authorization). */
#define OSTREL_PHASE_POST_READ 0
#define OSTREL_PHASE_TRANSLATE 1
#define OSTREL_PHASE_HEADER_PARSER 2
#define OSTREL_PHASE_ACCESS 3
#define OSTREL_PHASE_TYPE 4
#define OSTREL_PHASE_FIXUPS 5
#define OSTREL_PHASE_HANDLER 6

/* A request whose client waits for 100 Continue waits for its body off
 * the request threads (the event loop gathers it) just before its handler
 * runs. A module whose work, once begun, keeps the request on its thread
 * (see ostrel_note_serial_work) registers a probe, called before each
 * earlier phase of such a request: it answers 1 when the module would run
 * code of its own in that phase, and the body is then invited and
 * gathered before that phase instead. Unregister before the probe's code
 * goes away. */
typedef int (*ostrel_phase_probe)(request_rec *r, int phase);
OSTREL_API void ostrel_register_phase_probe(ostrel_phase_probe probe);
OSTREL_API void ostrel_unregister_phase_probe(ostrel_phase_probe probe);

/* Called in a process that a handler forked (in the child, after fork):
 * closes the worker's listening sockets there, so that a child that
 * outlives the worker does not keep the server's ports (connections
 * queued to it, a restart unable to bind). Does nothing in the worker. */
OSTREL_API void ostrel_forked_by_handler(void);

/* Retires the calling worker process: it takes no new connections,
 * finishes the requests it has, exits, and the master replaces it. Returns
 * 0, or -1 when the caller is not a worker process (the master, or a
 * process forked by a handler). Safe to call from any thread. */
OSTREL_API int ostrel_child_retire(void);

/* A module whose work for a request runs on something its process has
 * only one of (an interpreter serialised by a lock) calls this from the
 * request's thread; the worker then serves that connection's next
 * requests in turn with the other such connections, on the thread that
 * has the turn, rather than on a thread that would wait for the lock.
 * ostrel_take_serial_work_note answers (and clears) whether the thread's
 * last request called it; ostrel_serial_work_seen whether anything in
 * this process (or in the master before it forked the process) did. */
OSTREL_API void ostrel_note_serial_work(void);
OSTREL_API int ostrel_take_serial_work_note(void);
OSTREL_API int ostrel_serial_work_seen(void);

OSTREL_EXTERN_C_END

#endif
