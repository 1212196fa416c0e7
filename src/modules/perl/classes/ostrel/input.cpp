/*
 * The request body as the request class reads it (ostrel/input.xsh): how
 * the body methods report a body the server refused, so a handler cannot
 * take a cut upload for a whole one.
 *
 * Everything runs in the interpreter with the interpreter lock held.
 */
#include <cerrno>
#include <climits>

#include "interp/tolvane.h"

/* errno for the body's failure: the status setup answered, else the
 * refusal the server recorded, else the status it gave the request. */
void tolvane_body_error(request_rec *r, int status) {
    dTHX;
    if (status == 0 && r)
        status = ostrel_body_error_status(r);
    if (status == 0 && r && r->status >= 400)
        status = r->status;
    switch (status) {
    case HTTP_REQUEST_ENTITY_TOO_LARGE:
        errno = EFBIG;
        break;
    case HTTP_BAD_REQUEST:
    case HTTP_LENGTH_REQUIRED:
        errno = EPROTO;
        break;
    case HTTP_NOT_IMPLEMENTED:
        errno = ENOSYS;
        break;
    default:
        errno = EIO;
        break;
    }
    SETERRNO(errno, 0);
}

/* Makes buffer a string with room for bufsiz bytes and a NUL. */
char *tolvane_body_buffer(pTHX_ SV *buffer, STRLEN bufsiz) {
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
int tolvane_body_finish(pTHX_ request_rec *r, SV *buffer, long n) {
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

/* A bufsiz the server's int can carry. */
int tolvane_body_size(UV bufsiz) {
    return bufsiz > (UV)(INT_MAX - 1) ? INT_MAX - 1 : (int)bufsiz;
}
