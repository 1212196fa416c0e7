/*
 * A mutex that its holder may lock again; each unlock releases one level.
 */
#ifndef OSTREL_LOCK_H
#define OSTREL_LOCK_H

#include "base.h"

OSTREL_EXTERN_C_BEGIN

typedef struct ostrel_mutex ostrel_mutex;

OSTREL_API ostrel_mutex *ostrel_create_mutex(const char *name);
/* A mutex for what the process has only one of and its requests take in
 * turn (an interpreter): waiting threads get it in the order their
 * requests became ready, not in whatever order the scheduler wakes them.
 * Every turn mutex of a process shares its one turn. */
OSTREL_API ostrel_mutex *ostrel_create_turn_mutex(const char *name);
OSTREL_API void ostrel_destroy_mutex(ostrel_mutex *m);
/* Blocks until the mutex is free or held by the caller; returns 0. */
OSTREL_API int ostrel_acquire_mutex(ostrel_mutex *m);
/* Releases one level; returns 0, or -1 when the caller does not hold it. */
OSTREL_API int ostrel_release_mutex(ostrel_mutex *m);
/* Levels held by the calling thread (0 when it does not hold the mutex). */
OSTREL_API int ostrel_mutex_depth(ostrel_mutex *m);

OSTREL_EXTERN_C_END

#endif
