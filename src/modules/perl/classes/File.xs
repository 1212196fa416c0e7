/*
 * Ostrel::File (anonymous file handles, file.cpp) and the request
 * methods that let a handler answer conditional and partial requests
 * through the server's own logic: Content-Length, Last-Modified, ETag,
 * the evaluation of If-Match, If-None-Match, If-Modified-Since and
 * If-Unmodified-Since, the request's modification time, discarding the
 * body, and the byte ranges of a Range request. A request argument that
 * designates no request makes these answer undef and do nothing.
 */
#include "classes/perl_classes.h"

MODULE = Ostrel::File		PACKAGE = Ostrel::File

PROTOTYPES: DISABLE

BOOT:
    tolvane_tag_xsubs(file, "File");

SV *
new(pclass, filename=Nullsv)
    SV *pclass
    SV *filename
  CODE:
    RETVAL = tolvane_file_new(pclass, items > 1 ? filename : NULL);
  OUTPUT:
    RETVAL

SV *
open(self, filename)
    SV *self
    SV *filename
  CODE:
    RETVAL = boolSV(tolvane_file_open(self, filename));
  OUTPUT:
    RETVAL

SV *
close(self)
    SV *self
  CODE:
    RETVAL = boolSV(tolvane_file_close(self));
  OUTPUT:
    RETVAL

MODULE = Ostrel::File		PACKAGE = Ostrel

SV *
set_content_length(...)
  CODE:
    if (items < 1 || items > 2)
        croak_xs_usage(cv, "r, clength=r->finfo.st_size");
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    if (!r)
        XSRETURN_UNDEF;
    long length = items > 1 ? (long)SvIV(ST(1)) : (long)r->finfo.st_size;
    RETVAL = newSViv(ostrel_set_content_length(r, length));
  OUTPUT:
    RETVAL

void
set_last_modified(r, mtime=0)
    request_rec *r
    SV *mtime
  CODE:
    if (r) {
        time_t t = items > 1 ? (time_t)SvNV(mtime) : 0;
        if (t != 0)
            ostrel_update_mtime(r, t);
        ostrel_set_last_modified(r);
    }

void
set_etag(r)
    request_rec *r
  CODE:
    if (r)
        ostrel_set_etag(r);

SV *
meets_conditions(r)
    request_rec *r
  CODE:
    RETVAL = r ? newSViv(ostrel_meets_conditions(r)) : newSV(0);
  OUTPUT:
    RETVAL

SV *
update_mtime(...)
  CODE:
    if (items < 1 || items > 2)
        croak_xs_usage(cv, "r, dependency_mtime=r->finfo.st_mtime");
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    if (!r)
        XSRETURN_UNDEF;
    time_t t = items > 1 ? (time_t)SvNV(ST(1)) : r->finfo.st_mtime;
    ostrel_update_mtime(r, t);
    RETVAL = newSVnv((NV)r->mtime);
  OUTPUT:
    RETVAL

SV *
mtime(r)
    request_rec *r
  CODE:
    RETVAL = r ? newSVnv((NV)r->mtime) : newSV(0);
  OUTPUT:
    RETVAL

SV *
discard_request_body(r)
    request_rec *r
  CODE:
    RETVAL = r ? newSViv(ostrel_discard_request_body(r)) : newSV(0);
  OUTPUT:
    RETVAL

SV *
set_byterange(r)
    request_rec *r
  CODE:
    RETVAL = r ? newSViv(ostrel_set_byterange(r)) : newSV(0);
  OUTPUT:
    RETVAL

void
each_byterange(r)
    request_rec *r
  PPCODE:
    long offset = 0, length = 0;
    if (r && ostrel_each_byterange(r, &offset, &length)) {
        XPUSHs(sv_2mortal(newSViv(offset)));
        XPUSHs(sv_2mortal(newSViv(length)));
    }
