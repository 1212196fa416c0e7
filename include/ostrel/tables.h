/*
 * Arrays and tables. An array is a growable vector of fixed-size elements in
 * a pool; a table is an array of (key, value) string entries, ordered,
 * compared without regard to case, and keys may repeat. The layout of both
 * is part of the ABI: modules walk `elts` directly.
 */
#ifndef OSTREL_TABLES_H
#define OSTREL_TABLES_H

#include "pool.h"

OSTREL_EXTERN_C_BEGIN

typedef struct array_header {
    pool *pool;
    int elt_size;
    int nelts;
    int nalloc;
    char *elts;
} array_header;

typedef struct table_entry {
    char *key;
    char *val;
} table_entry;

/* A table is an array_header whose elements are table_entry. */
typedef struct table {
    array_header a;
} table;

OSTREL_API array_header *ostrel_make_array(pool *p, int nelts, int elt_size);
/* Returns the address of a new zeroed element at the end. */
OSTREL_API void *ostrel_push_array(array_header *arr);
OSTREL_API void ostrel_array_cat(array_header *dst, const array_header *src);
OSTREL_API array_header *ostrel_copy_array(pool *p, const array_header *arr);
/* A new array holding a's elements followed by b's. */
OSTREL_API array_header *ostrel_append_arrays(pool *p, const array_header *a,
                                              const array_header *b);

OSTREL_API table *ostrel_make_table(pool *p, int nelts);
OSTREL_API table *ostrel_copy_table(pool *p, const table *t);
OSTREL_API const array_header *ostrel_table_elts(const table *t);
OSTREL_API int ostrel_is_empty_table(const table *t);
/* First value for key, or NULL. */
OSTREL_API const char *ostrel_table_get(const table *t, const char *key);
/* Replaces every entry for key by one (copies key and value). */
OSTREL_API void ostrel_table_set(table *t, const char *key, const char *val);
/* As set, but stores the pointers as given. */
OSTREL_API void ostrel_table_setn(table *t, const char *key, const char *val);
OSTREL_API void ostrel_table_unset(table *t, const char *key);
/* Appends ", val" to the first entry for key, or adds one. */
OSTREL_API void ostrel_table_merge(table *t, const char *key, const char *val);
OSTREL_API void ostrel_table_mergen(table *t, const char *key, const char *val);
/* Appends an entry even when key is present. */
OSTREL_API void ostrel_table_add(table *t, const char *key, const char *val);
OSTREL_API void ostrel_table_addn(table *t, const char *key, const char *val);
OSTREL_API void ostrel_clear_table(table *t);
/* A new table holding overlay's entries followed by base's. */
OSTREL_API table *ostrel_overlay_tables(pool *p, const table *overlay, const table *base);

/* Calls fn(data, key, value) for each entry in order, while it returns
 * non-zero. With keys given (a NULL-terminated list), only the entries whose
 * key matches one of them are visited. */
typedef int (*ostrel_table_walk_fn)(void *data, const char *key, const char *val);
OSTREL_API void ostrel_table_do(ostrel_table_walk_fn fn, void *data, const table *t,
                                const char *const *keys);

OSTREL_EXTERN_C_END

#endif
