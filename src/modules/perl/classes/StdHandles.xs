/*
 * The handle methods of the request class that Perl calls on the tied
 * STDOUT and STDIN besides reading and printing: binmode (the output
 * layers of STDOUT, perl_output.cpp), fileno, tell and seek; and the copy of child
 * processes' output into the response (perl_child_output.cpp), which the
 * content hook runs inside an eval.
 *
 * The boot function, boot_Ostrel__StdHandles, is registered as
 * Ostrel::StdHandles::bootstrap and called from Ostrel.pm.
 */
#include "interp/tolvane.h"

MODULE = Ostrel::StdHandles		PACKAGE = Ostrel

PROTOTYPES: DISABLE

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
