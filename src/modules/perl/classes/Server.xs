/*
 * Ostrel::Server: a server record (the main server or a virtual host) as
 * Perl sees it. The fields below are read (port and timeout also set);
 * next walks the server list; register_cleanup is in server.cpp.
 * Every method checks its object first (tolvane_server_of, through the
 * typemap), so an object kept past a restart raises an exception instead
 * of reading a record that is gone.
 */
#include "classes/perl_classes.h"

MODULE = Ostrel::Server		PACKAGE = Ostrel::Server

PROTOTYPES: DISABLE

BOOT:
    /* the configuration's generation is known from start-up on */
    (void)tolvane_config_generation();
    tolvane_tag_xsubs(file, "Server");

void
register_cleanup(...)
  PPCODE:
    if (items != 2)
        croak_xs_usage(cv, "self, cv");
    tolvane_server_register_cleanup(ST(0), ST(1));
    XSRETURN_EMPTY;

SV *
next(server)
    server_rec *server
  CODE:
    RETVAL = tolvane_server_next(server);
  OUTPUT:
    RETVAL

SV *
server_admin(server, ...)
    server_rec *server
  CODE:
    RETVAL = tolvane_string_sv(aTHX_ server->server_admin);
  OUTPUT:
    RETVAL

SV *
server_hostname(server)
    server_rec *server
  CODE:
    RETVAL = tolvane_string_sv(aTHX_ server->server_hostname);
  OUTPUT:
    RETVAL

UV
port(server, ...)
    server_rec *server
  CODE:
    RETVAL = server->port;
    if (items > 1)
        server->port = (unsigned short)SvIV(ST(1));
  OUTPUT:
    RETVAL

SV *
error_fname(server)
    server_rec *server
  CODE:
    RETVAL = tolvane_string_sv(aTHX_ server->error_fname);
  OUTPUT:
    RETVAL

IV
timeout(server, set=0)
    server_rec *server
    IV set
  CODE:
    RETVAL = server->timeout;
    if (set)
        server->timeout = (int)set;
  OUTPUT:
    RETVAL

IV
uid(server)
    server_rec *server
  CODE:
    RETVAL = (IV)server->server_uid;
  OUTPUT:
    RETVAL

IV
gid(server)
    server_rec *server
  CODE:
    RETVAL = (IV)server->server_gid;
  OUTPUT:
    RETVAL

IV
is_virtual(server)
    server_rec *server
  CODE:
    RETVAL = server->is_virtual;
  OUTPUT:
    RETVAL

SV *
names(server)
    server_rec *server
  CODE:
    RETVAL = array_header2avrv(server->names);
  OUTPUT:
    RETVAL
