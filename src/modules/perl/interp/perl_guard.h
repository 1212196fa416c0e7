/*
 * What keeps a misbehaving Perl handler from taking its worker process
 * down with it: CORE::exit, fork, and handlers that run too long (see
 * perl_guard.cpp).
 */
#ifndef TOLVANE_PERL_GUARD_H
#define TOLVANE_PERL_GUARD_H

#include "interp/tolvane.h"

/* At interpreter start (after perl_construct, before any code is
 * compiled) and at its destruction. */
void tolvane_guard_install(pTHX);
void tolvane_guard_remove(void);

/* Around every handler call: enter returns the depth to give back to
 * leave (a longjmp past an inner call cannot leave the count wrong). The
 * outermost call of a real request is timed. */
int tolvane_call_enter(request_rec *r, SV *handler);
void tolvane_call_leave(int depth);

/* Runs run(data), the handlers of a request phase, catching Perl's exit
 * jump, which no eval stops: Perl takes it when it runs out of memory
 * ("Out of memory!") and for its exit called from C code. True when it
 * came: the request ends with 500 (logged) and the worker retires. */
bool tolvane_catch_exit(request_rec *r, void (*run)(void *), void *data);

/* True in a process that a handler forked (its copy of the server must
 * not go on). */
bool tolvane_in_forked_child(void);
/* Ends such a process now: Perl's buffered handles are flushed, nothing
 * of the server runs (no response, no log, no cleanup). */
[[noreturn]] void tolvane_child_exit(int status);

/* At the end of every request: children that handlers forked and did
 * not wait for are reaped once they have exited. */
void tolvane_reap_children(void);

/* PerlHandlerTimeout seconds [grace] */
const char *tolvane_cmd_handler_timeout(cmd_parms *cmd, void *dummy, const char *limit,
                                        const char *grace);

#endif
