/*
 * Ostrel::Util: size_string, escape_uri, escape_html, ht_time, parsedate
 * and validate_password, plain functions (util.cpp).
 */
#include "classes/perl_classes.h"

MODULE = Ostrel::Util		PACKAGE = Ostrel::Util

PROTOTYPES: DISABLE

BOOT:
    tolvane_tag_xsubs(file, "Util");

SV *
size_string(size)
    SV *size
  CODE:
    RETVAL = tolvane_size_string(size);
  OUTPUT:
    RETVAL

SV *
escape_uri(segment)
    SV *segment
  CODE:
    RETVAL = tolvane_escape_uri(segment);
  OUTPUT:
    RETVAL

SV *
escape_html(s)
    SV *s
  CODE:
    RETVAL = tolvane_escape_html(s);
  OUTPUT:
    RETVAL

SV *
ht_time(...)
  CODE:
    if (items > 3)
        croak_xs_usage(cv, "t=TIME_NOW, fmt=DEFAULT_TIME_FORMAT, gmt=TRUE");
    RETVAL = tolvane_ht_time(items > 0 ? ST(0) : NULL, items > 1 ? ST(1) : NULL,
                             items > 2 ? ST(2) : NULL);
  OUTPUT:
    RETVAL

SV *
parsedate(date)
    SV *date
  CODE:
    RETVAL = tolvane_parsedate(date);
  OUTPUT:
    RETVAL

IV
validate_password(passwd, hash)
    SV *passwd
    SV *hash
  CODE:
    RETVAL = tolvane_validate_password(passwd, hash);
  OUTPUT:
    RETVAL
