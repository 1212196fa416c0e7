/*
 * The request class's timeouts, custom responses, authentication and
 * access settings, and server and client facts, with the first response
 * methods after them (the order Ostrel::bootstrap keeps). Nearly every
 * method passes straight through to one server routine.
 *
 * Settings made here hold for the request that made them and the
 * requests it leads to (internal redirects, sub-requests), never for
 * later requests: custom_response, auth_type and auth_name go to the
 * server's per-request record, not to the per-directory configuration
 * that every request of a section shares. document_root is the exception
 * by design: it changes the server's root for every later request of
 * this worker process.
 *
 * Booted by tolvane_boot_request_class (perl_stack.cpp) as
 * Ostrel::RequestInfo::bootstrap.
 */
#include "interp/tolvane.h"
#include "classes/perl_classes.h"

MODULE = Ostrel::RequestInfo		PACKAGE = Ostrel

PROTOTYPES: DISABLE

BOOT:
    tolvane_tag_xsubs(file, "Ostrel");

void
hard_timeout(r, string)
    request_rec *r
    const char *string
  ALIAS:
    soft_timeout = 1
  CODE:
    /* The server keeps the name while the timeout is armed, which may
     * outlast a sub-request and any Perl temporary, but not the main
     * request (the next request on the connection starts without it):
     * the copy lives in the main request's pool, so a long keep-alive
     * connection does not pile up one copy per call. */
    if (r) {
        request_rec *top = r;
        while (top->main)
            top = top->main;
        const char *name = ostrel_pstrdup(top->pool, string);
        if (ix == 1)
            ostrel_soft_timeout(name, r);
        else
            ostrel_hard_timeout(name, r);
    }

void
kill_timeout(r)
    request_rec *r
  ALIAS:
    reset_timeout = 1
  CODE:
    if (r) {
        if (ix == 1)
            ostrel_reset_timeout(r);
        else
            ostrel_kill_timeout(r);
    }

int
translate_name(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_translate_name(r) : HTTP_INTERNAL_SERVER_ERROR;
  OUTPUT:
    RETVAL

SV *
custom_response(r, status, string=NULL)
    request_rec *r
    int status
    SV *string
  CODE:
    RETVAL = r ? tolvane_custom_response(r, status, items > 2 ? string : NULL) : newSV(0);
  OUTPUT:
    RETVAL

int
satisfies(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_satisfies(r) : SATISFY_NOSPEC;
  OUTPUT:
    RETVAL

int
some_auth_required(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_some_auth_required(r) : 0;
  OUTPUT:
    RETVAL

SV *
requires(r)
    request_rec *r
  CODE:
    RETVAL = r ? tolvane_requires(r) : newSV(0);
  OUTPUT:
    RETVAL

int
allow_options(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_allow_options(r) : 0;
  OUTPUT:
    RETVAL

unsigned
get_server_port(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_get_server_port(r) : 0;
  OUTPUT:
    RETVAL

SV *
get_server_name(r)
    request_rec *r
  CODE:
    const char *name = r ? ostrel_get_server_name(r) : NULL;
    RETVAL = name ? newSVpv(name, 0) : newSV(0);
  OUTPUT:
    RETVAL

SV *
get_remote_host(r, type=REMOTE_NAME)
    request_rec *r
    int type
  CODE:
    const char *host =
        r ? ostrel_get_remote_host(r->connection, r->per_dir_config, type) : NULL;
    RETVAL = host ? newSVpv(host, 0) : newSV(0);
  OUTPUT:
    RETVAL

SV *
get_remote_logname(r)
    request_rec *r
  CODE:
    const char *name = r ? ostrel_get_remote_logname(r) : NULL;
    RETVAL = name ? newSVpv(name, 0) : newSV(0);
  OUTPUT:
    RETVAL

SV *
auth_name(r, val=NULL)
    request_rec *r
    SV *val
  ALIAS:
    auth_type = 1
  CODE:
    RETVAL = newSV(0);
    if (r) {
        const char *old = ix == 1 ? ostrel_auth_type(r) : ostrel_auth_name(r);
        if (old)
            sv_setpv(RETVAL, old);
        if (items > 1) {
            const char *v = SvOK(val) ? SvPV_nolen(val) : "";
            if (ix == 1)
                ostrel_set_auth_type(r, v);
            else
                ostrel_set_auth_name(r, v);
        }
    }
  OUTPUT:
    RETVAL

SV *
document_root(r, ...)
    request_rec *r
  CODE:
    RETVAL = r ? tolvane_document_root(r, items > 1 ? ST(1) : NULL) : newSV(0);
  OUTPUT:
    RETVAL

SV *
server_root_relative(rsv, name="")
    SV *rsv
    const char *name
  CODE:
    RETVAL = tolvane_server_root_relative(rsv, name, cv);
  OUTPUT:
    RETVAL

void
note_basic_auth_failure(r)
    request_rec *r
  CODE:
    if (r) {
        if (!ostrel_auth_type(r))
            ostrel_set_auth_type(r, "Basic");
        ostrel_note_basic_auth_failure(r);
    }

void
get_basic_auth_pw(r)
    request_rec *r
  PPCODE:
    const char *pw = NULL;
    int status = DECLINED;
    if (r) {
        if (!ostrel_auth_type(r))
            ostrel_set_auth_type(r, "Basic");
        status = ostrel_get_basic_auth_pw(r, &pw);
    }
    XPUSHs(sv_2mortal(newSViv(status)));
    XPUSHs(status == OK && pw ? sv_2mortal(newSVpv(pw, 0)) : &PL_sv_undef);

SV *
user(r, ...)
    request_rec *r
  CODE:
    RETVAL = newSV(0);
    if (r && r->connection) {
        if (r->connection->user)
            sv_setpv(RETVAL, r->connection->user);
        if (items > 1)
            r->connection->user = SvOK(ST(1)) ? ostrel_pstrdup(r->pool, SvPV_nolen(ST(1))) : NULL;
    }
  OUTPUT:
    RETVAL

void
basic_http_header(r)
    request_rec *r
  CODE:
    tolvane_basic_http_header(r);

void
send_http_header(r, type=NULL)
    request_rec *r
    SV *type
  CODE:
    tolvane_send_http_header(r, items > 1 ? type : NULL);

long
send_fd(r, f, length=-1)
    request_rec *r
    SV *f
    long length
  CODE:
    RETVAL = tolvane_send_fd(r, f, length);
  OUTPUT:
    RETVAL

int
rflush(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_rflush(r);
  OUTPUT:
    RETVAL
