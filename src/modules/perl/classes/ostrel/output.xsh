# The response: its header, the body writers, flushing, the CGI header
# parser's entry, and the handle methods of a STDOUT or STDIN tied to the
# request, with the copy of child processes' output into the response
# (output.cpp; the ties are made in cgi/perl_cgi_env.cpp, the copy in
# cgi/perl_child_output.cpp).

SV *
write(...)
  ALIAS:
    WRITE = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (items < 2 || items > 4)
        tolvane_croak_usage(cv, "r, sv_buffer, sv_length=-1, offset=0");
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    RETVAL = tolvane_write(r, ST(1), OPT_ARG(2), OPT_ARG(3));
  OUTPUT:
    RETVAL

int
print(...)
  ALIAS:
    PRINT = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (items < 1)
        tolvane_croak_usage(cv, "r, ...");
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    RETVAL = tolvane_print(ST(0), r, &ST(1), items - 1);
  OUTPUT:
    RETVAL

long
write_client(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_write_client(r, &ST(1), items - 1);
  OUTPUT:
    RETVAL

void
basic_http_header(r)
    request_rec *r
  CODE:
    tolvane_basic_http_header(r);

void
send_http_header(r, type=NULL)
    request_rec *r
    SV *type
  CODE:
    tolvane_send_http_header(r, items > 1 ? type : NULL);

long
send_fd(r, f, length=-1)
    request_rec *r
    SV *f
    long length
  CODE:
    RETVAL = tolvane_send_fd(r, f, length);
  OUTPUT:
    RETVAL

int
rflush(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_rflush(r);
  OUTPUT:
    RETVAL

int
__send_cgi_header(r_sv, text)
    SV *r_sv
    SV *text
  CODE:
    tolvane_send_cgi_header(r_sv, sv2request_rec(r_sv, "Ostrel", cv), text);
    RETVAL = 1;
  OUTPUT:
    RETVAL

SV *
TIEHANDLE(classname, r=NULL)
    SV *classname
    SV *r
  CODE:
    request_rec *rec = NULL;
    if (r && SvOK(classname))
        rec = sv2request_rec(r, "Ostrel", cv);
    if (!rec)
        rec = perl_request_rec(NULL);
    RETVAL = newSVsv(tolvane_request_rec2sv(rec));
  OUTPUT:
    RETVAL

int
OPEN(self, arg1, arg2=Nullsv)
    SV *self
    SV *arg1
    SV *arg2
  CODE:
    RETVAL = tolvane_open(self, arg1, arg2);
  OUTPUT:
    RETVAL

void
CLOSE(...)
  PPCODE:
    XSRETURN_EMPTY;

SV *
BINMODE(...)
  CODE:
    /* True as binmode is, false for a layer it does not know. STDIN's
     * layers would change what reads give; they are not kept. */
    SV *self = items > 0 ? ST(0) : &PL_sv_undef;
    if (tolvane_is_stdin_object(self)) {
        RETVAL = newSViv(1);
    } else {
        request_rec *r = items > 0 ? sv2request_rec(self, "Ostrel", cv) : NULL;
        RETVAL = r && tolvane_binmode(r, items > 1 ? ST(1) : NULL) ? newSViv(1) : newSV(0);
    }
  OUTPUT:
    RETVAL

int
FILENO(r)
    SV *r
  CODE:
    /* The descriptors a CGI program has them on: the children of a
     * content handler have the response on their descriptor 1. */
    RETVAL = tolvane_is_stdin_object(r) ? 0 : 1;
  OUTPUT:
    RETVAL

SV *
TELL(r)
    SV *r
  CODE:
    /* STDOUT: the bytes printed so far in this request, as a CGI program's
     * buffered standard output tells them (CGI::Carp looks at it to know
     * whether a header went out). STDIN is a pipe to a CGI program. */
    if (tolvane_is_stdin_object(r)) {
        errno = ESPIPE;
        RETVAL = newSViv(-1);
    } else {
        RETVAL = newSViv((IV)tolvane_tell(sv2request_rec(r, "Ostrel", cv)));
    }
  OUTPUT:
    RETVAL

SV *
SEEK(r, ...)
    SV *r
  CODE:
    /* Neither the response nor the request body can be gone back in. */
    PERL_UNUSED_VAR(r);
    errno = ESPIPE;
    RETVAL = newSVsv(&PL_sv_no);
  OUTPUT:
    RETVAL

int
__is_stdout(r)
    SV *r
  CODE:
    RETVAL = tolvane_is_stdout_object(r) ? 1 : 0;
  OUTPUT:
    RETVAL

void
__child_output_drain(r)
    request_rec *r
  CODE:
    tolvane_child_output_drain(r);
