/*
 * The request class Ostrel, and Ostrel::SubRequest, whose objects are
 * requests too. Every request method is here or in one of the topic files
 * below, which this file includes in one boot (Ostrel::bootstrap): no
 * method is defined twice, so the order of registration does not matter.
 *
 *   ostrel/fields.xsh       the record's fields and relatives
 *   ostrel/tables.xsh       headers, notes, environment, Perl notes, variables
 *   ostrel/output.xsh       the response, and the tied STDOUT and STDIN
 *   ostrel/input.xsh        the request body
 *   ostrel/handlers.xsh     handler stacks, cleanups, timeouts, exit
 *   ostrel/auth_server.xsh  authentication, access, server and client facts
 *   ostrel/log_files.xsh    logging, the request's file, URL unescaping
 *   ostrel/subrequests.xsh  sub-requests, redirects, Ostrel::SubRequest
 *
 * Ostrel::File (File.xs) and Ostrel::URI (URI.xs) boot a few request
 * methods of their own: the conditional and partial response methods and
 * discard_request_body, and parsed_uri.
 *
 * The glue checks argument counts (the usage messages), converts the
 * request argument (sv2request_rec, through the typemap) and calls the
 * implementation: perl_request.cpp (fields, tables), perl_output.cpp
 * (output), perl_flow.cpp (sub-requests, custom responses, requirements,
 * body errors), perl_stack.cpp (handler stacks), perl_request_log.cpp
 * (logging, files). One implementation serving several names reads its
 * selector from ix; for the accessors it is the field's number. A method
 * given a value that designates no request (the literal undef, an object
 * of a foreign class) answers undef or does nothing.
 */
#include "interp/perl_guard.h"
#include "interp/tolvane.h"
#include "classes/perl_classes.h"

/* Sub-request objects inherit every request method; a second bootstrap
 * adds nothing. */
static void tolvane_subrequest_isa(pTHX)
{
    AV *isa = get_av("Ostrel::SubRequest::ISA", GV_ADD);
    for (SSize_t i = 0; i <= AvFILL(isa); ++i) {
        SV **e = av_fetch(isa, i, 0);
        if (e && strEQ(SvPV_nolen(*e), "Ostrel"))
            return;
    }
    av_push(isa, newSVpvs("Ostrel"));
}
#define tolvane_subrequest_isa() tolvane_subrequest_isa(aTHX)

/* The optional value argument of a "(r, ...)" accessor. */
#define OPT_ARG(n) (items > (n) ? ST(n) : NULL)

/* The default package-name scalar of the END-block methods. */
#define OSTREL_REGISTRY_CURSTASH get_sv("Ostrel::Registry::curstash", GV_ADD)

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

MODULE = Ostrel		PACKAGE = Ostrel

PROTOTYPES: DISABLE

BOOT:
    tolvane_subrequest_isa();
    tolvane_tag_xsubs(file, "Ostrel");

INCLUDE: ostrel/fields.xsh

INCLUDE: ostrel/tables.xsh

INCLUDE: ostrel/output.xsh

INCLUDE: ostrel/input.xsh

INCLUDE: ostrel/handlers.xsh

INCLUDE: ostrel/auth_server.xsh

INCLUDE: ostrel/log_files.xsh

INCLUDE: ostrel/subrequests.xsh
