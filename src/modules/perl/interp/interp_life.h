/*
 * What the interpreter's life (interp_life.cpp) shares with the phase
 * hooks (tolvane.cpp) and the per-request code (request_setup.cpp), and
 * no other part of the module needs.
 */
#ifndef TOLVANE_INTERP_LIFE_H
#define TOLVANE_INTERP_LIFE_H

#include "interp/tolvane.h"

/* The process's interpreter, null before it starts and after it ends; set
 * by interp_life.cpp only. The hooks test it on every request, which is
 * why it is a variable here and not only tolvane_interpreter(). */
extern PerlInterpreter *tolvane_perl;

/* Puts @INC back as start-up left it, when a request changed it. */
void tolvane_restore_inc(pTHX);
/* No request is set up any more (the interpreter ends). */
void tolvane_forget_request_depth(void);

#endif
