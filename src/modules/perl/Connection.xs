/*
 * Ostrel::Connection: the client connection of a request ($r->connection).
 * Every method checks its object first (tolvane_conn_of), so an object
 * kept past its request raises an exception. The address and string
 * methods are in perl_connection.cpp.
 */
#include "perl_classes.h"

MODULE = Ostrel::Connection		PACKAGE = Ostrel::Connection

PROTOTYPES: DISABLE

IV
fileno(conn, ...)
    SV *conn
  CODE:
    conn_rec *c = tolvane_conn_of(conn);
    int write_side = items > 1 ? (int)SvIV(ST(1)) : 1;
    RETVAL = ostrel_bfileno(c->client, write_side ? B_WR : B_RD);
  OUTPUT:
    RETVAL

IV
aborted(conn)
    SV *conn
  CODE:
    RETVAL = tolvane_conn_of(conn)->aborted & 1;
  OUTPUT:
    RETVAL

SV *
local_addr(conn)
    SV *conn
  CODE:
    RETVAL = tolvane_conn_local_addr(tolvane_conn_of(conn));
  OUTPUT:
    RETVAL

SV *
remote_addr(conn, sv_addr=Nullsv)
    SV *conn
    SV *sv_addr
  CODE:
    RETVAL = tolvane_conn_remote_addr(tolvane_conn_of(conn), items > 1 ? sv_addr : NULL);
  OUTPUT:
    RETVAL

SV *
remote_ip(conn, ...)
    SV *conn
  ALIAS:
    remote_host = 1
    user = 2
    auth_type = 3
  CODE:
    RETVAL = tolvane_conn_string(tolvane_conn_of(conn), ix, items > 1 ? ST(1) : NULL);
  OUTPUT:
    RETVAL

SV *
remote_logname(conn)
    SV *conn
  CODE:
    conn_rec *c = tolvane_conn_of(conn);
    RETVAL = c->remote_logname ? newSVpv(c->remote_logname, 0) : newSV(0);
  OUTPUT:
    RETVAL
