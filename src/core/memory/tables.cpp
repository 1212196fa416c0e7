/*
 * Arrays and tables in pools.
 *
 * An array grows by doubling into fresh pool memory (the old storage stays in
 * the pool until it is cleared). A table is an array of (key, value) entries
 * kept in insertion order; keys compare without regard to ASCII case and may
 * repeat. Modules read both layouts directly, so every operation works on the
 * public fields only and tolerates an array whose capacity is zero (or whose
 * elts is NULL), and entries whose key a module left NULL.
 *
 * Copying a table (ostrel_copy_table, ostrel_overlay_tables) copies the entry
 * array, not the strings: the copy shares them with the source, as callers of
 * a table API expect when they copy between a request and its sub-requests.
 */
#include "ostrel/tables.h"

#include <cstring>

namespace {

inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool rest_equal(const unsigned char *x, const unsigned char *y) {
    for (;; ++x, ++y) {
        unsigned char cx = ascii_lower(*x), cy = ascii_lower(*y);
        if (cx != cy)
            return false;
        if (cx == '\0')
            return true;
    }
}

/* ASCII case-insensitive equality; a NULL key matches nothing. Lookups
 * compare a key with every entry, and most differ in their first byte:
 * that test is inlined into the loops. */
inline bool key_equal(const char *a, const char *b) {
    if (!a || !b)
        return false;
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    if (ascii_lower(*x) != ascii_lower(*y))
        return false;
    return *x == '\0' || rest_equal(x + 1, y + 1);
}

/* Makes room for at least `need` elements in total. */
void array_reserve(array_header *arr, int need) {
    if (need <= arr->nalloc && arr->elts)
        return;
    int cap = arr->nalloc > 0 ? arr->nalloc : 1;
    while (cap < need)
        cap *= 2;
    char *fresh = static_cast<char *>(
        ostrel_palloc(arr->pool, static_cast<size_t>(cap) * static_cast<size_t>(arr->elt_size)));
    if (arr->nelts > 0 && arr->elts)
        std::memcpy(fresh, arr->elts,
                    static_cast<size_t>(arr->nelts) * static_cast<size_t>(arr->elt_size));
    arr->elts = fresh;
    arr->nalloc = cap;
}

inline table_entry *entries(const table *t) {
    return reinterpret_cast<table_entry *>(t->a.elts);
}

table_entry *push_entry(table *t, char *key, char *val) {
    table_entry *e = static_cast<table_entry *>(ostrel_push_array(&t->a));
    e->key = key;
    e->val = val;
    return e;
}

/* Index of the first entry for key, or -1. */
int find_first(const table *t, const char *key) {
    table_entry *e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i)
        if (key_equal(e[i].key, key))
            return i;
    return -1;
}

/* Removes every entry for key after position `from`, keeping the order. */
void remove_after(table *t, int from, const char *key) {
    table_entry *e = entries(t);
    int w = from + 1;
    for (int r = from + 1; r < t->a.nelts; ++r) {
        if (key_equal(e[r].key, key))
            continue;
        if (w != r)
            e[w] = e[r];
        ++w;
    }
    t->a.nelts = w;
}

/* Shared body of set and setn: key and val are already what gets stored. */
void table_put(table *t, const char *key, char *stored_key, char *stored_val) {
    int i = find_first(t, key);
    if (i < 0) {
        push_entry(t, stored_key, stored_val);
        return;
    }
    entries(t)[i].val = stored_val;
    remove_after(t, i, key);
}

char *copy_or_empty(pool *p, const char *s) {
    return ostrel_pstrdup(p, s ? s : "");
}

void table_merge(table *t, const char *key, const char *val, bool copy) {
    int i = find_first(t, key);
    if (i < 0) {
        pool *p = t->a.pool;
        push_entry(t, copy ? ostrel_pstrdup(p, key) : const_cast<char *>(key),
                   copy ? copy_or_empty(p, val) : const_cast<char *>(val));
        return;
    }
    table_entry &e = entries(t)[i];
    if (!val)
        return;
    e.val = e.val ? ostrel_pstrcat(t->a.pool, e.val, ", ", val, nullptr)
                  : ostrel_pstrdup(t->a.pool, val);
}

} // namespace

extern "C" {

array_header *ostrel_make_array(pool *p, int nelts, int elt_size) {
    array_header *arr = static_cast<array_header *>(ostrel_palloc(p, sizeof(array_header)));
    arr->pool = p;
    arr->elt_size = elt_size;
    arr->nelts = 0;
    arr->nalloc = nelts > 0 ? nelts : 1;
    arr->elts = static_cast<char *>(ostrel_pcalloc(
        p, static_cast<size_t>(arr->nalloc) * static_cast<size_t>(elt_size > 0 ? elt_size : 1)));
    return arr;
}

void *ostrel_push_array(array_header *arr) {
    array_reserve(arr, arr->nelts + 1);
    char *slot = arr->elts + static_cast<size_t>(arr->nelts) * static_cast<size_t>(arr->elt_size);
    std::memset(slot, 0, static_cast<size_t>(arr->elt_size));
    ++arr->nelts;
    return slot;
}

void ostrel_array_cat(array_header *dst, const array_header *src) {
    if (!src || src->nelts <= 0 || !src->elts)
        return;
    int n = src->nelts;
    /* src may be dst itself: keep its elements' address across the grow. */
    array_reserve(dst, dst->nelts + n);
    const char *from = src == dst ? dst->elts : src->elts;
    std::memcpy(dst->elts + static_cast<size_t>(dst->nelts) * static_cast<size_t>(dst->elt_size),
                from, static_cast<size_t>(n) * static_cast<size_t>(dst->elt_size));
    dst->nelts += n;
}

array_header *ostrel_copy_array(pool *p, const array_header *arr) {
    array_header *c =
        ostrel_make_array(p, arr->nalloc > arr->nelts ? arr->nalloc : arr->nelts, arr->elt_size);
    ostrel_array_cat(c, arr);
    return c;
}

array_header *ostrel_append_arrays(pool *p, const array_header *a, const array_header *b) {
    array_header *c = ostrel_make_array(p, a->nelts + b->nelts, a->elt_size);
    ostrel_array_cat(c, a);
    ostrel_array_cat(c, b);
    return c;
}

table *ostrel_make_table(pool *p, int nelts) {
    /* table's only member is its array_header, so the array record serves. */
    return reinterpret_cast<table *>(ostrel_make_array(p, nelts, sizeof(table_entry)));
}

table *ostrel_copy_table(pool *p, const table *t) {
    return reinterpret_cast<table *>(ostrel_copy_array(p, &t->a));
}

const array_header *ostrel_table_elts(const table *t) {
    return &t->a;
}

int ostrel_is_empty_table(const table *t) {
    return !t || t->a.nelts == 0;
}

const char *ostrel_table_get(const table *t, const char *key) {
    if (!t || !key)
        return nullptr;
    int i = find_first(t, key);
    return i < 0 ? nullptr : entries(t)[i].val;
}

void ostrel_table_set(table *t, const char *key, const char *val) {
    if (!key)
        return;
    pool *p = t->a.pool;
    int i = find_first(t, key);
    table_put(t, key, i < 0 ? ostrel_pstrdup(p, key) : nullptr, copy_or_empty(p, val));
}

void ostrel_table_setn(table *t, const char *key, const char *val) {
    if (!key)
        return;
    table_put(t, key, const_cast<char *>(key), const_cast<char *>(val));
}

void ostrel_table_unset(table *t, const char *key) {
    if (!key)
        return;
    int i = find_first(t, key);
    if (i < 0)
        return;
    /* Drop the first one too: shift the survivors down over it. */
    remove_after(t, i, key);
    table_entry *e = entries(t);
    std::memmove(&e[i], &e[i + 1], static_cast<size_t>(t->a.nelts - i - 1) * sizeof(table_entry));
    --t->a.nelts;
}

void ostrel_table_merge(table *t, const char *key, const char *val) {
    if (key)
        table_merge(t, key, val, true);
}

void ostrel_table_mergen(table *t, const char *key, const char *val) {
    if (key)
        table_merge(t, key, val, false);
}

void ostrel_table_add(table *t, const char *key, const char *val) {
    if (!key)
        return;
    pool *p = t->a.pool;
    push_entry(t, ostrel_pstrdup(p, key), copy_or_empty(p, val));
}

void ostrel_table_addn(table *t, const char *key, const char *val) {
    if (!key)
        return;
    push_entry(t, const_cast<char *>(key), const_cast<char *>(val));
}

void ostrel_clear_table(table *t) {
    t->a.nelts = 0;
}

table *ostrel_overlay_tables(pool *p, const table *overlay, const table *base) {
    return reinterpret_cast<table *>(ostrel_append_arrays(p, &overlay->a, &base->a));
}

void ostrel_table_do(ostrel_table_walk_fn fn, void *data, const table *t, const char *const *keys) {
    if (!t || !fn)
        return;
    /* nelts and elts are re-read each step: fn may add to the table. */
    if (!keys) {
        for (int i = 0; i < t->a.nelts; ++i) {
            const table_entry &e = entries(t)[i];
            if (!fn(data, e.key, e.val))
                return;
        }
        return;
    }
    for (; *keys; ++keys) {
        for (int i = 0; i < t->a.nelts; ++i) {
            const table_entry &e = entries(t)[i];
            if (key_equal(e.key, *keys) && !fn(data, e.key, e.val))
                return;
        }
    }
}

} // extern "C"
