/*
 * Ostrel::Server: a server record (the main server or a virtual host) as
 * Perl sees it. The fields below are read (port and timeout also set);
 * next walks the server list; register_cleanup is in perl_server.cpp.
 * Every method checks its object first (tolvane_server_of), so an object
 * kept past a restart raises an exception instead of reading a record
 * that is gone.
 */
#include "perl_classes.h"

static SV *tolvane_server_string(pTHX_ const char *s)
{
    return s ? newSVpv(s, 0) : newSV(0);
}

MODULE = Ostrel::Server		PACKAGE = Ostrel::Server

PROTOTYPES: DISABLE

void
register_cleanup(...)
  PPCODE:
    if (items != 2)
        croak_xs_usage(cv, "self, cv");
    tolvane_server_register_cleanup(ST(0), ST(1));
    XSRETURN_EMPTY;

SV *
next(server)
    SV *server
  CODE:
    RETVAL = tolvane_server_next(tolvane_server_of(server));
  OUTPUT:
    RETVAL

SV *
server_admin(server, ...)
    SV *server
  CODE:
    RETVAL = tolvane_server_string(aTHX_ tolvane_server_of(server)->server_admin);
  OUTPUT:
    RETVAL

SV *
server_hostname(server)
    SV *server
  CODE:
    RETVAL = tolvane_server_string(aTHX_ tolvane_server_of(server)->server_hostname);
  OUTPUT:
    RETVAL

UV
port(server, ...)
    SV *server
  CODE:
    server_rec *s = tolvane_server_of(server);
    RETVAL = s->port;
    if (items > 1)
        s->port = (unsigned short)SvIV(ST(1));
  OUTPUT:
    RETVAL

SV *
error_fname(server)
    SV *server
  CODE:
    RETVAL = tolvane_server_string(aTHX_ tolvane_server_of(server)->error_fname);
  OUTPUT:
    RETVAL

IV
timeout(server, set=0)
    SV *server
    IV set
  CODE:
    server_rec *s = tolvane_server_of(server);
    RETVAL = s->timeout;
    if (set)
        s->timeout = (int)set;
  OUTPUT:
    RETVAL

IV
uid(server)
    SV *server
  CODE:
    RETVAL = (IV)tolvane_server_of(server)->server_uid;
  OUTPUT:
    RETVAL

IV
gid(server)
    SV *server
  CODE:
    RETVAL = (IV)tolvane_server_of(server)->server_gid;
  OUTPUT:
    RETVAL

IV
is_virtual(server)
    SV *server
  CODE:
    RETVAL = tolvane_server_of(server)->is_virtual;
  OUTPUT:
    RETVAL

SV *
names(server)
    SV *server
  CODE:
    RETVAL = array_header2avrv(tolvane_server_of(server)->names);
  OUTPUT:
    RETVAL
