/*
 * Ostrel::Connection: the client connection of a request ($r->connection).
 * Every method checks its object first (tolvane_conn_of, through the
 * typemap), so an object kept past its request raises an exception. The
 * address and string methods are in connection.cpp.
 */
#include "classes/perl_classes.h"

MODULE = Ostrel::Connection		PACKAGE = Ostrel::Connection

PROTOTYPES: DISABLE

BOOT:
    tolvane_tag_xsubs(file, "Connection");

IV
fileno(conn, ...)
    conn_rec *conn
  CODE:
    int write_side = items > 1 ? (int)SvIV(ST(1)) : 1;
    RETVAL = ostrel_bfileno(conn->client, write_side ? B_WR : B_RD);
  OUTPUT:
    RETVAL

SV *
secure(conn)
    conn_rec *conn
  CODE:
    RETVAL = tolvane_conn_secure(conn);
  OUTPUT:
    RETVAL

IV
aborted(conn)
    conn_rec *conn
  CODE:
    RETVAL = conn->aborted & 1;
  OUTPUT:
    RETVAL

SV *
local_addr(conn)
    conn_rec *conn
  CODE:
    RETVAL = tolvane_conn_local_addr(conn);
  OUTPUT:
    RETVAL

SV *
remote_addr(conn, sv_addr=Nullsv)
    conn_rec *conn
    SV *sv_addr
  CODE:
    RETVAL = tolvane_conn_remote_addr(conn, items > 1 ? sv_addr : NULL);
  OUTPUT:
    RETVAL

SV *
remote_ip(conn, ...)
    conn_rec *conn
  ALIAS:
    remote_host = 1
    user = 2
    auth_type = 3
  CODE:
    RETVAL = tolvane_conn_string(conn, ix, items > 1 ? ST(1) : NULL);
  OUTPUT:
    RETVAL

SV *
remote_logname(conn)
    conn_rec *conn
  CODE:
    RETVAL = tolvane_string_sv(aTHX_ conn->remote_logname);
  OUTPUT:
    RETVAL
