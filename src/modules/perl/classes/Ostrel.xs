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
 * implementation, which each topic has in the C++ file of its name
 * (ostrel/fields.cpp behind ostrel/fields.xsh, ...). One implementation
 * serving several names reads its selector from ix; for the accessors it
 * is the field's number. A method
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
