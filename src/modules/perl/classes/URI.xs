/*
 * Ostrel::URI: $r->parsed_uri, Ostrel::URI->parse, unparse, rpath and the
 * get/set accessor of each component. The work is in uri.cpp.
 */
#include "classes/perl_classes.h"

MODULE = Ostrel::URI		PACKAGE = Ostrel

PROTOTYPES: DISABLE

BOOT:
    tolvane_tag_xsubs(file, "URI");

SV *
parsed_uri(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_parsed_uri(r);
  OUTPUT:
    RETVAL

MODULE = Ostrel::URI		PACKAGE = Ostrel::URI

void
DESTROY(uri)
    SV *uri
  CODE:
    tolvane_uri_destroy(uri);

SV *
parse(self, r, uri=NULL)
    SV *self
    request_rec *r
    SV *uri
  CODE:
    PERL_UNUSED_VAR(self);
    RETVAL = tolvane_uri_parse(r, items > 2 ? uri : NULL);
  OUTPUT:
    RETVAL

SV *
unparse(uri, flags=UNP_OMITPASSWORD)
    SV *uri
    unsigned flags
  CODE:
    RETVAL = tolvane_uri_unparse(uri, flags);
  OUTPUT:
    RETVAL

SV *
rpath(uri)
    SV *uri
  CODE:
    RETVAL = tolvane_uri_rpath(uri);
  OUTPUT:
    RETVAL

SV *
scheme(uri, ...)
    SV *uri
  ALIAS:
    hostinfo = 1
    user = 2
    password = 3
    hostname = 4
    path = 5
    query = 6
    fragment = 7
    path_info = 8
    port = 9
  CODE:
    RETVAL = tolvane_uri_part(uri, ix, items > 1 ? ST(1) : NULL, cv);
  OUTPUT:
    RETVAL
