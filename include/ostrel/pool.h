/*
 * Memory pools. A pool owns every allocation made from it until it is
 * cleared or destroyed; sub-pools die with their parent. Cleanups run once,
 * last registered first, when their pool is cleared or destroyed. Pools are
 * not thread-safe: a pool belongs to one thread at a time (a request's pool
 * to the thread serving it), except ostrel_pool_create_sub on a shared
 * parent, which is locked.
 */
#ifndef OSTREL_POOL_H
#define OSTREL_POOL_H

#include <stdarg.h>
#include "base.h"

OSTREL_EXTERN_C_BEGIN

typedef struct pool pool;

/* The process-wide root pool; created on first use. */
OSTREL_API pool *ostrel_pool_root(void);
OSTREL_API pool *ostrel_pool_create_sub(pool *parent);
/* Runs the cleanups, destroys the sub-pools, frees the memory; the pool stays usable. */
OSTREL_API void ostrel_pool_clear(pool *p);
OSTREL_API void ostrel_pool_destroy(pool *p);
/* Bytes currently allocated to a pool and its sub-pools (for diagnostics). */
OSTREL_API size_t ostrel_pool_bytes(const pool *p);

OSTREL_API void *ostrel_palloc(pool *p, size_t size);
OSTREL_API void *ostrel_pcalloc(pool *p, size_t size);
OSTREL_API char *ostrel_pstrdup(pool *p, const char *s);   /* NULL stays NULL */
OSTREL_API char *ostrel_pstrndup(pool *p, const char *s, size_t n);
/* Joins the strings up to a NULL argument. */
OSTREL_API char *ostrel_pstrcat(pool *p, ...);
OSTREL_API char *ostrel_psprintf(pool *p, const char *fmt, ...) OSTREL_PRINTF(2, 3);
OSTREL_API char *ostrel_pvsprintf(pool *p, const char *fmt, va_list ap);

typedef void (*ostrel_cleanup_fn)(void *data);

/* plain runs when the pool is cleared or destroyed; child runs in a forked
 * child before it replaces its image (ostrel_cleanup_for_exec). */
OSTREL_API void ostrel_register_cleanup(pool *p, void *data, ostrel_cleanup_fn plain,
                                        ostrel_cleanup_fn child);
/* Removes a registered cleanup (matched by data and plain function) without running it. */
OSTREL_API void ostrel_kill_cleanup(pool *p, void *data, ostrel_cleanup_fn plain);
/* Removes it and runs it now. */
OSTREL_API void ostrel_run_cleanup(pool *p, void *data, ostrel_cleanup_fn plain);
/* Runs the child cleanups of every pool (called in a child before exec). */
OSTREL_API void ostrel_cleanup_for_exec(void);
/* The do-nothing cleanup, for a slot that needs none. */
OSTREL_API void ostrel_null_cleanup(void *data);

OSTREL_EXTERN_C_END

#endif
