/*
 * The handle methods of the request class that Perl calls on the tied
 * STDOUT and STDIN besides reading and printing: binmode (the output
 * layers of STDOUT, perl_output.cpp) and fileno; and the copy of child
 * processes' output into the response (perl_child_output.cpp), which the
 * content hook runs inside an eval.
 *
 * The boot function, boot_Ostrel__StdHandles, is registered as
 * Ostrel::StdHandles::bootstrap and called from Ostrel.pm.
 */
#include "tolvane.h"

MODULE = Ostrel::StdHandles		PACKAGE = Ostrel

PROTOTYPES: DISABLE

SV *
BINMODE(r_sv, layer=NULL)
    SV *r_sv
    SV *layer
  CODE:
    /* STDIN's layers would change what reads give; they are not kept. */
    if (tolvane_is_stdin_object(r_sv)) {
        RETVAL = newSViv(1);
    } else {
        request_rec *r = sv2request_rec(r_sv, "Ostrel", cv);
        RETVAL = r && tolvane_binmode(r, layer) ? newSViv(1) : newSV(0);
    }
  OUTPUT:
    RETVAL

int
FILENO(r_sv)
    SV *r_sv
  CODE:
    /* The descriptors a CGI program has: the children of a content
     * handler have the response on their descriptor 1. */
    RETVAL = tolvane_is_stdin_object(r_sv) ? 0 : 1;
  OUTPUT:
    RETVAL

void
__child_output_drain(r)
    request_rec *r
  CODE:
    tolvane_child_output_drain(r);
