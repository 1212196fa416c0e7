/*
 * The functions of the Perl package Ostrel::PSGI and the psgi.input class
 * Ostrel::PSGI::Input, which Plack::Handler::Ostrel calls for every
 * request: thin glue over psgi.cpp.
 *
 * The boot function, boot_Ostrel__PSGI, is registered as
 * Ostrel::PSGI::bootstrap and called from Plack/Handler/Ostrel.pm.
 */
#include "psgi/psgi.h"

/* The request a psgi.input object stands for (a reference to a request
 * object); croaks once its request has ended. */
static request_rec *input_request(pTHX_ SV *self, CV *cv)
{
    if (!SvROK(self) || !sv_derived_from(self, "Ostrel::PSGI::Input"))
        croak("%s: not a psgi.input object", tolvane_cv_name(cv));
    request_rec *r = sv2request_rec(SvRV(self), "Ostrel", cv);
    if (!r)
        croak("%s: psgi.input used outside its request", tolvane_cv_name(cv));
    return r;
}

MODULE = Ostrel::PSGI		PACKAGE = Ostrel::PSGI

PROTOTYPES: DISABLE

SV *
env(r, proto, empty_input)
    request_rec *r
    SV *proto
    SV *empty_input
  CODE:
    if (!r)
        croak("Ostrel::PSGI::env: no request");
    /* A body the server refuses (too large, badly framed) is answered
     * before the application runs. */
    int rc = ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc != OK)
        RETVAL = newSViv(rc);
    else
        RETVAL = tolvane_psgi_env(r, ST(0),
                                  SvROK(proto) && SvTYPE(SvRV(proto)) == SVt_PVHV
                                      ? (HV *)SvRV(proto) : NULL,
                                  empty_input);
  OUTPUT:
    RETVAL

void
serve(r, app, proto, empty_input)
    request_rec *r
    SV *app
    SV *proto
    SV *empty_input
  PPCODE:
    if (!r)
        croak("Ostrel::PSGI::serve: no request");
    SV *env = NULL, *res = NULL;
    SV *rsv = ST(0);
    /* The application may grow (and so move) the argument stack: the
     * results go where the stack is after the call. */
    PUTBACK;
    int rc = tolvane_psgi_serve(r, rsv, app,
                                SvROK(proto) && SvTYPE(SvRV(proto)) == SVt_PVHV
                                    ? (HV *)SvRV(proto) : NULL,
                                empty_input, &env, &res);
    SPAGAIN;
    XPUSHs(sv_2mortal(newSViv(rc)));
    if (env)
        XPUSHs(sv_2mortal(env));
    if (res)
        XPUSHs(sv_2mortal(res));

int
respond(r, res, streaming=0)
    request_rec *r
    SV *res
    int streaming
  CODE:
    if (!r)
        croak("Ostrel::PSGI::respond: no request");
    if (!SvROK(res) || SvTYPE(SvRV(res)) != SVt_PVAV || SvOBJECT(SvRV(res)))
        croak("not a valid PSGI response: %s\n",
              SvOK(res) ? "not an array reference" : "undef");
    AV *av = (AV *)SvRV(res);
    SSize_t n = av_len(av) + 1;
    SV **body = n == 3 ? av_fetch(av, 2, 0) : NULL;
    if (n != 3 && !(streaming && n == 2))
        croak("not a valid PSGI response: %ld elements in the response array\n", (long)n);
    if (n == 3) {
        SV *b = body ? *body : NULL;
        svtype t = b && SvROK(b) ? SvTYPE(SvRV(b)) : SVt_NULL;
        if (!(b && SvROK(b) && (SvOBJECT(SvRV(b)) || t == SVt_PVAV || t == SVt_PVGV || t == SVt_PVIO)))
            croak("not a valid PSGI response: %s\n",
                  "the body is not an array reference, a file handle or an object");
    }
    SV **status = av_fetch(av, 0, 0);
    SV **headers = av_fetch(av, 1, 0);
    const char *why = tolvane_psgi_set_head(r, status ? *status : NULL, headers ? *headers : NULL);
    if (why)
        croak("not a valid PSGI response: %s\n", why);
    /* Fetched again: a header's stringification may have changed the
     * response array. */
    body = n == 3 ? av_fetch(av, 2, 0) : NULL;
    if (n == 3 && !body)
        croak("not a valid PSGI response: %s\n", "the body is gone");
    if (n == 2) {
        tolvane_psgi_send_head(r);
        ostrel_rflush(r);
        RETVAL = 2;
    } else {
        RETVAL = tolvane_psgi_send_body(r, *body);
    }
  OUTPUT:
    RETVAL

void
send_head(r)
    request_rec *r
  CODE:
    if (r)
        tolvane_psgi_send_head(r);

int
send_path(r, path)
    request_rec *r
    const char *path
  CODE:
    RETVAL = r ? tolvane_psgi_send_path(r, path) : 0;
  OUTPUT:
    RETVAL

long
write(r, data, flush=1)
    request_rec *r
    SV *data
    int flush
  CODE:
    RETVAL = r ? tolvane_psgi_write(r, data, flush) : -1;
  OUTPUT:
    RETVAL

int
header_sent(r)
    request_rec *r
  CODE:
    RETVAL = r ? r->sent_bodyct != 0 : 0;
  OUTPUT:
    RETVAL

int
halted()
  CODE:
    RETVAL = tolvane_halt_pending() ? 1 : 0;
  OUTPUT:
    RETVAL

int
body_error_status(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_body_error_status(r) : 0;
  OUTPUT:
    RETVAL

void
cut_response(r)
    request_rec *r
  CODE:
    if (r)
        ostrel_response_cut(r);

void
log_error(rsv, message)
    SV *rsv
    const char *message
  CODE:
    request_rec *r = SvROK(rsv) ? sv2request_rec(rsv, "Ostrel", cv) : NULL;
    server_rec *s = r ? r->server : tolvane_startup_server();
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, s, "%s", message);

SV *
server_root_relative(path)
    const char *path
  CODE:
    pool *p = tolvane_current_pool();
    char *full = p ? ostrel_server_root_relative(p, path) : NULL;
    RETVAL = newSVpv(full ? full : path, 0);
  OUTPUT:
    RETVAL

void
retire(r)
    request_rec *r
  CODE:
    if (r)
        tolvane_psgi_retire(r);

MODULE = Ostrel::PSGI		PACKAGE = Ostrel::PSGI::Input

void
read(self, buf, len, offset=0)
    SV *self
    SV *buf
    IV len
    IV offset
  PPCODE:
    request_rec *r = input_request(aTHX_ self, cv);
    /* The buffer's magic (a tied or magical scalar) runs Perl code. */
    PUTBACK;
    long n = tolvane_psgi_read(r, buf, (long)len, (long)offset);
    SPAGAIN;
    if (n < 0)
        XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSViv(n)));

int
seek(self, ...)
    SV *self
  CODE:
    PERL_UNUSED_VAR(self);
    /* The body comes from the connection as it arrives. */
    RETVAL = 0;
  OUTPUT:
    RETVAL

int
close(self)
    SV *self
  CODE:
    PERL_UNUSED_VAR(self);
    RETVAL = 1;
  OUTPUT:
    RETVAL
