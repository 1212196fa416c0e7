/*
 * The request body as the request class Ostrel reads it: the server's
 * body-reading protocol step by step (setup_client_block,
 * should_client_block, get_client_block) and read_client_block, which
 * bundles the three into one call that is repeated until the body is used
 * up. The data goes from the connection straight into the caller's Perl
 * scalar. Also the serial number of a request record's life, which the
 * Perl side (Ostrel.pm) uses to keep per-request state: the partial CGI
 * header, the unread part of STDIN, the parsed form body.
 *
 * A body the server refuses (over LimitRequestBody, bad chunk framing)
 * is not an end of body: the reads answer undef with $! set (EFBIG for a
 * body too large, EPROTO for bad framing, EIO otherwise), so a handler
 * cannot take a cut upload for a whole one. The end of the body is the
 * empty list, with $! 0.
 *
 * The boot function, boot_Ostrel__RequestInput, is registered as
 * Ostrel::RequestInput::bootstrap and called by Ostrel::bootstrap
 * (tolvane_boot_request_class) after the server-fact methods.
 */
#include "interp/tolvane.h"
#include "classes/perl_classes.h"

/* Makes buffer a string with room for bufsiz bytes and a NUL. */
static char *body_buffer(pTHX_ SV *buffer, STRLEN bufsiz)
{
    if (SvREADONLY(buffer))
        croak("%s", PL_no_modify);
    if (!SvPOK(buffer))
        sv_setpvs(buffer, "");
    (void)SvPV_force_nolen(buffer);
    return SvGROW(buffer, bufsiz + 1);
}

/* The end of a read into buffer: n > 0 bytes make it a plain string of
 * them (tainted under taint checks); anything else leaves it undef. The
 * taint mark goes on after the set-magic, whose taint part would clear
 * it again. At the end of the body $! is 0; a failed read sets it
 * (tolvane_body_error). */
static int body_finish(pTHX_ request_rec *r, SV *buffer, long n)
{
    if (n > 0) {
        SvCUR_set(buffer, (STRLEN)n);
        *SvEND(buffer) = '\0';
        SvPOK_only(buffer);
        SvSETMAGIC(buffer);
        if (TAINTING_get)
            SvTAINTED_on(buffer);
        return 1;
    }
    sv_setsv_mg(buffer, &PL_sv_undef);
    if (n < 0)
        tolvane_body_error(r, 0);
    else
        SETERRNO(0, 0);
    return 0;
}

/* What a read returns once the buffer is finished: n, the empty list at
 * the end of the body, undef when the body was refused or cut. */
#define BODY_RETURN(n)                                                                         \
    STMT_START {                                                                               \
        if ((n) < 0)                                                                           \
            XSRETURN_UNDEF;                                                                    \
        if ((n) == 0)                                                                          \
            XSRETURN_EMPTY;                                                                    \
        XPUSHs(sv_2mortal(newSViv(n)));                                                        \
    } STMT_END

/* A bufsiz the server's int can carry. */
static int body_size(UV bufsiz)
{
    return bufsiz > (UV)(INT_MAX - 1) ? INT_MAX - 1 : (int)bufsiz;
}

MODULE = Ostrel::RequestInput		PACKAGE = Ostrel

PROTOTYPES: DISABLE

BOOT:
    tolvane_tag_xsubs(file, "Ostrel");

void
read_client_block(r, buffer, bufsiz)
    request_rec *r
    SV *buffer
    UV bufsiz
  PPCODE:
    long n = 0;
    if (!r)
        XSRETURN_EMPTY;
    if (r->read_length == 0) {
        int rc = ostrel_setup_client_block(r, REQUEST_CHUNKED_ERROR);
        if (rc != OK) {
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server,
                             "tolvane: setup_client_block failed: %d", rc);
            tolvane_body_error(r, rc);
            XSRETURN_UNDEF;
        }
    }
    /* The server offers the body only while nothing of it has been read. */
    long old_read_length = r->read_length;
    r->read_length = 0;
    if (ostrel_should_client_block(r)) {
        int size = body_size(bufsiz);
        char *buf = body_buffer(aTHX_ buffer, (STRLEN)size);
        n = size > 0 ? ostrel_get_client_block(r, buf, size) : 0;
    }
    r->read_length += old_read_length;
    body_finish(aTHX_ r, buffer, n);
    BODY_RETURN(n);

int
setup_client_block(r, policy=REQUEST_CHUNKED_ERROR)
    request_rec *r
    int policy
  CODE:
    RETVAL = r ? ostrel_setup_client_block(r, policy) : HTTP_INTERNAL_SERVER_ERROR;
  OUTPUT:
    RETVAL

int
should_client_block(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_should_client_block(r) : 0;
  OUTPUT:
    RETVAL

void
get_client_block(r, buffer, bufsiz)
    request_rec *r
    SV *buffer
    UV bufsiz
  PPCODE:
    long n = 0;
    if (!r)
        XSRETURN_EMPTY;
    int size = body_size(bufsiz);
    char *buf = body_buffer(aTHX_ buffer, (STRLEN)size);
    n = size > 0 ? ostrel_get_client_block(r, buf, size) : 0;
    body_finish(aTHX_ r, buffer, n);
    BODY_RETURN(n);

UV
__request_serial(r)
    request_rec *r
  CODE:
    RETVAL = r ? (UV)tolvane_request_serial(r) : 0;
  OUTPUT:
    RETVAL

int
__send_cgi_header(r_sv, text)
    SV *r_sv
    SV *text
  CODE:
    tolvane_send_cgi_header(r_sv, sv2request_rec(r_sv, "Ostrel", cv), text);
    RETVAL = 1;
  OUTPUT:
    RETVAL

int
__request_file_status(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_load_file_status(r);
  OUTPUT:
    RETVAL
