/*
 * What the interpreter's life (interp_life.cpp) and the per-request setup
 * and cleanup (request_setup.cpp) ask of each other, and no other part of
 * the module needs.
 */
#ifndef TOLVANE_INTERP_LIFE_H
#define TOLVANE_INTERP_LIFE_H

#include "interp/tolvane.h"

/* Puts @INC back as start-up left it, when a request changed it. */
void tolvane_restore_inc(pTHX);
/* No request is set up any more (the interpreter ends). */
void tolvane_forget_request_depth(void);

#endif
