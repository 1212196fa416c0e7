/*
 * Request methods of Ostrel that log, read the request's file and decode
 * URL escapes: log_reason, log_error and warn (also as Ostrel::Server
 * methods), slurp_filename, unescape_url and unescape_url_info. The work
 * is in perl_request_log.cpp.
 *
 * The boot function, boot_Ostrel__RequestLog, is registered as
 * Ostrel::RequestLog::bootstrap and called from Ostrel.pm after
 * Ostrel->bootstrap.
 */
#include "classes/perl_classes.h"

MODULE = Ostrel::RequestLog		PACKAGE = Ostrel

PROTOTYPES: DISABLE

BOOT:
    tolvane_tag_xsubs(file, "Ostrel");

SV *
slurp_filename(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_slurp_filename(r);
  OUTPUT:
    RETVAL

SV *
unescape_url(sv)
    SV *sv
  CODE:
    RETVAL = tolvane_unescape_url(sv);
  OUTPUT:
    RETVAL

SV *
unescape_url_info(url)
    SV *url
  CODE:
    RETVAL = tolvane_unescape_url_info(url);
  OUTPUT:
    RETVAL

void
log_reason(r, reason, filename=NULL)
    request_rec *r
    SV *reason
    SV *filename
  CODE:
    tolvane_log_reason(r, reason, items > 2 ? filename : NULL);

void
log_error(...)
  ALIAS:
    warn = 1
    Ostrel::Server::log_error = 2
    Ostrel::Server::warn = 3
  PPCODE:
    if (!tolvane_log_error(ix, &ST(0), items, cv))
        XSRETURN_UNDEF;
    XSRETURN_EMPTY;
