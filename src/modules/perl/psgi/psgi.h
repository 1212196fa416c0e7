/*
 * The compiled half of the PSGI adapter (Plack::Handler::Ostrel): the
 * environment hash of a request, the response header and body of the
 * array form, the streaming writer's output and the psgi.input stream.
 * psgi.cpp implements them; PSGI.xs is the glue that makes them the
 * functions of the Perl package Ostrel::PSGI. Everything here runs in the
 * interpreter with its lock held, inside the content phase of r.
 */
#ifndef TOLVANE_PSGI_H
#define TOLVANE_PSGI_H

#include "interp/tolvane.h"

/* A new reference to the environment hash of r: the entries of proto
 * (copied) and the request's own. psgi.input is empty_input (an empty,
 * seekable handle) for a request without a body, else an
 * Ostrel::PSGI::Input object on rsv, the request object, so that a
 * stream kept past its request fails instead of reading freed memory. A
 * chunked body is decoded by that stream and has no CONTENT_LENGTH and
 * no HTTP_TRANSFER_ENCODING. */
SV *tolvane_psgi_env(request_rec *r, SV *rsv, HV *proto, SV *empty_input);

/* Checks the status and the header array of a response and puts them in
 * r (status, content type, output headers). Returns why they are not
 * valid, or null; nothing of r is changed then. */
const char *tolvane_psgi_set_head(request_rec *r, SV *status, SV *headers);

/* Sends the header set by tolvane_psgi_set_head, once. */
void tolvane_psgi_send_head(request_rec *r);

/* The body of an array response: 1 when it was an array of strings or a
 * regular file and is sent, 0 when it is an object the caller must read
 * with getline; the header is set, and unless 0 is returned, sent. A body
 * that is neither croaks before anything is sent. */
int tolvane_psgi_send_body(request_rec *r, SV *body);

/* Sends the file at path as the whole body (a body object's path). False
 * when it cannot be opened as a regular file. */
int tolvane_psgi_send_path(request_rec *r, const char *path);

/* Writes data (bytes) to the client; flush makes it leave at once.
 * Returns the bytes written, -1 when the client is gone. */
long tolvane_psgi_write(request_rec *r, SV *data, int flush);

/* psgi.input's read: up to len bytes of the body into buf at offset (as
 * Perl's read), fewer only at the end of the body. Returns the count, 0
 * at the end, -1 when the body cannot be read (logged). */
long tolvane_psgi_read(request_rec *r, SV *buf, long len, long offset);

/* What tolvane_psgi_serve leaves to the Perl side. */
enum {
    PSGI_IN_PERL = -1, /* the response (or the application's error in $@) */
    PSGI_CHUNKED = -2, /* a chunked body to buffer before the application runs */
    PSGI_CLEANUP = -3  /* sent; psgix.cleanup handlers or harakiri to see to */
};

/* Serves r with the application app: the environment, the call, and the
 * array form of a response with an array body. Returns OK when all is
 * done, an HTTP status when the server refuses the request body, or one
 * of the PSGI_ values with *env_out (and for PSGI_IN_PERL *res_out, undef
 * when the application died) as new references for the Perl side. */
int tolvane_psgi_serve(request_rec *r, SV *rsv, SV *app, HV *proto, SV *empty_input, SV **env_out,
                       SV **res_out);

/* Ends the worker process after the requests it is serving (the harakiri
 * of PSGI). */
void tolvane_psgi_retire(request_rec *r);

#endif
