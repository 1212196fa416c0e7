/*
 * Memory pools: arena allocation with cleanups and a tree of sub-pools.
 *
 * A pool is one fixed-size chunk that holds the pool record followed by its
 * first arena; allocation bumps a pointer inside the current arena and only
 * falls back to a new chunk when the arena is full. Requests larger than a
 * quarter of an arena get a chunk of their own, so they neither waste the
 * current arena nor make it the active one. Standard chunks released by
 * clear or destroy go to a small per-thread cache, so the request cycle
 * (create a request pool, allocate, destroy it) normally touches malloc
 * only for large allocations.
 *
 * Cleanups are a stack: the last registered runs first, each is popped
 * before it runs (so it runs exactly once), and clear keeps popping until
 * the stack is empty, which also runs cleanups registered by a cleanup.
 *
 * Locking: a pool belongs to one thread at a time, except its list of
 * sub-pools, which a per-pool mutex guards so that threads may create and
 * destroy sub-pools of a shared parent. Pools without a parent are kept in a
 * registry (under its own mutex) so that ostrel_cleanup_for_exec can reach
 * every live pool by walking the trees from there.
 */
#include "ostrel/pool.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kChunkSize = 8192;

constexpr size_t align_up(size_t n) {
    return (n + kAlign - 1) & ~(kAlign - 1);
}

/* Header of every chunk a pool owns beyond its first one. */
struct Chunk {
    Chunk *next;
    size_t size; /* whole chunk, header included; kChunkSize means "standard" */
};
constexpr size_t kChunkHeader = align_up(sizeof(Chunk));

struct Cleanup {
    Cleanup *next;
    void *data;
    ostrel_cleanup_fn plain;
    ostrel_cleanup_fn child;
};

/* Standard chunks kept for reuse by the thread that released them. */
struct ChunkCache {
    static constexpr int kMax = 32;
    void *slots[kMax];
    int count = 0;
    /* False once the thread's cache is gone (pools destroyed late in a
     * thread's or the process's exit then free their chunks directly). */
    bool alive = true;
    ~ChunkCache() {
        alive = false;
        while (count > 0)
            std::free(slots[--count]);
    }
};
thread_local ChunkCache chunk_cache;

void *chunk_get() {
    ChunkCache &c = chunk_cache;
    if (c.alive && c.count > 0)
        return c.slots[--c.count];
    void *m = std::malloc(kChunkSize);
    if (!m) {
        std::fputs("ostrel: out of memory\n", stderr);
        std::abort();
    }
    return m;
}

void chunk_put(void *m) {
    ChunkCache &c = chunk_cache;
    if (c.alive && c.count < ChunkCache::kMax)
        c.slots[c.count++] = m;
    else
        std::free(m);
}

void *checked_malloc(size_t n) {
    void *m = std::malloc(n);
    if (!m) {
        std::fputs("ostrel: out of memory\n", stderr);
        std::abort();
    }
    return m;
}

} // namespace

struct pool {
    /* The active arena. */
    char *avail = nullptr;
    char *end = nullptr;
    /* Chunks beyond the first (standard arenas and large allocations). */
    Chunk *chunks = nullptr;
    size_t used = 0; /* bytes handed out since the last clear */

    Cleanup *cleanups = nullptr;
    Cleanup *free_cleanups = nullptr; /* killed records, reused by register */

    pool *parent = nullptr;
    /* Sub-pools, and this pool's links in its parent's list (or in the
     * registry of parentless pools). Guarded by parent->sub_lock, or by the
     * registry mutex for parentless pools. */
    pool *subs = nullptr;
    pool *prev_sibling = nullptr;
    pool *next_sibling = nullptr;
    mutable std::mutex sub_lock;

    bool is_root = false;
};

namespace {

constexpr size_t kPoolHeader = align_up(sizeof(pool));
constexpr size_t kLargeLimit = (kChunkSize - kChunkHeader) / 4;

/* The registry of pools that have no parent. */
std::mutex registry_lock;
pool *registry_head = nullptr;

void registry_atfork_prepare() {
    registry_lock.lock();
}
void registry_atfork_release() {
    registry_lock.unlock();
}

/* Holding the registry lock across fork keeps the child from inheriting it
 * locked by a thread that no longer exists there. */
void registry_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(registry_atfork_prepare, registry_atfork_release, registry_atfork_release);
    });
}

char *first_arena(pool *p) {
    return reinterpret_cast<char *>(p) + kPoolHeader;
}

void reset_arena(pool *p) {
    p->avail = first_arena(p);
    p->end = reinterpret_cast<char *>(p) + kChunkSize;
}

pool *pool_new(pool *parent) {
    void *m = chunk_get();
    pool *p = new (m) pool;
    reset_arena(p);
    p->parent = parent;
    if (parent) {
        std::lock_guard<std::mutex> g(parent->sub_lock);
        p->next_sibling = parent->subs;
        if (parent->subs)
            parent->subs->prev_sibling = p;
        parent->subs = p;
    } else {
        registry_init();
        std::lock_guard<std::mutex> g(registry_lock);
        p->next_sibling = registry_head;
        if (registry_head)
            registry_head->prev_sibling = p;
        registry_head = p;
    }
    return p;
}

void pool_unlink(pool *p) {
    std::mutex &lock = p->parent ? p->parent->sub_lock : registry_lock;
    std::lock_guard<std::mutex> g(lock);
    pool **head = p->parent ? &p->parent->subs : &registry_head;
    if (p->prev_sibling)
        p->prev_sibling->next_sibling = p->next_sibling;
    else
        *head = p->next_sibling;
    if (p->next_sibling)
        p->next_sibling->prev_sibling = p->prev_sibling;
    p->prev_sibling = p->next_sibling = nullptr;
}

void free_chunks(pool *p) {
    Chunk *c = p->chunks;
    p->chunks = nullptr;
    while (c) {
        Chunk *next = c->next;
        if (c->size == kChunkSize)
            chunk_put(c);
        else
            std::free(c);
        c = next;
    }
}

/* Pops and runs plain cleanups until none is left; a cleanup may register
 * more, which then run too. */
void run_all_cleanups(pool *p) {
    while (Cleanup *c = p->cleanups) {
        p->cleanups = c->next;
        if (c->plain)
            c->plain(c->data);
    }
}

pool *first_sub(pool *p) {
    std::lock_guard<std::mutex> g(p->sub_lock);
    return p->subs;
}

void pool_clear_contents(pool *p) {
    /* Cleanups first, then sub-pools; repeat while either produced more. */
    for (;;) {
        run_all_cleanups(p);
        pool *s = first_sub(p);
        if (!s)
            break;
        while (s) {
            ostrel_pool_destroy(s);
            s = first_sub(p);
        }
    }
    p->free_cleanups = nullptr;
    free_chunks(p);
    reset_arena(p);
    p->used = 0;
}

void *palloc_slow(pool *p, size_t n) {
    if (n > kLargeLimit) {
        Chunk *c = static_cast<Chunk *>(checked_malloc(kChunkHeader + n));
        c->size = kChunkHeader + n;
        c->next = p->chunks;
        p->chunks = c;
        p->used += n;
        return reinterpret_cast<char *>(c) + kChunkHeader;
    }
    Chunk *c = static_cast<Chunk *>(chunk_get());
    c->size = kChunkSize;
    c->next = p->chunks;
    p->chunks = c;
    char *a = reinterpret_cast<char *>(c) + kChunkHeader;
    p->avail = a + n;
    p->end = reinterpret_cast<char *>(c) + kChunkSize;
    p->used += n;
    return a;
}

void child_cleanups_tree(pool *p) {
    /* Runs in a forked child: one thread, so the tree cannot change under us
     * except through the cleanups themselves. */
    while (Cleanup *c = p->cleanups) {
        p->cleanups = c->next;
        if (c->child)
            c->child(c->data);
    }
    for (pool *s = p->subs; s; s = s->next_sibling)
        child_cleanups_tree(s);
}

} // namespace

extern "C" {

pool *ostrel_pool_root(void) {
    static pool *root = [] {
        pool *p = pool_new(nullptr);
        p->is_root = true;
        return p;
    }();
    return root;
}

pool *ostrel_pool_create_sub(pool *parent) {
    return pool_new(parent);
}

void ostrel_pool_clear(pool *p) {
    if (p)
        pool_clear_contents(p);
}

void ostrel_pool_destroy(pool *p) {
    if (!p)
        return;
    pool_clear_contents(p);
    if (p->is_root)
        return; /* the root stays usable for the life of the process */
    pool_unlink(p);
    p->~pool();
    chunk_put(p);
}

size_t ostrel_pool_bytes(const pool *p) {
    if (!p)
        return 0;
    size_t total = p->used;
    std::lock_guard<std::mutex> g(p->sub_lock);
    for (const pool *s = p->subs; s; s = s->next_sibling)
        total += ostrel_pool_bytes(s);
    return total;
}

void *ostrel_palloc(pool *p, size_t size) {
    size_t n = align_up(size ? size : 1);
    char *a = p->avail;
    if (static_cast<size_t>(p->end - a) >= n) {
        p->avail = a + n;
        p->used += n;
        return a;
    }
    return palloc_slow(p, n);
}

void *ostrel_pcalloc(pool *p, size_t size) {
    void *m = ostrel_palloc(p, size);
    std::memset(m, 0, size);
    return m;
}

char *ostrel_pstrdup(pool *p, const char *s) {
    if (!s)
        return nullptr;
    size_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(ostrel_palloc(p, n));
    std::memcpy(d, s, n);
    return d;
}

char *ostrel_pstrndup(pool *p, const char *s, size_t n) {
    if (!s)
        return nullptr;
    size_t len = strnlen(s, n);
    char *d = static_cast<char *>(ostrel_palloc(p, len + 1));
    std::memcpy(d, s, len);
    d[len] = '\0';
    return d;
}

char *ostrel_pstrcat(pool *p, ...) {
    va_list ap;
    size_t len = 0;
    va_start(ap, p);
    while (const char *s = va_arg(ap, const char *))
        len += std::strlen(s);
    va_end(ap);

    char *out = static_cast<char *>(ostrel_palloc(p, len + 1));
    char *w = out;
    va_start(ap, p);
    while (const char *s = va_arg(ap, const char *)) {
        size_t n = std::strlen(s);
        std::memcpy(w, s, n);
        w += n;
    }
    va_end(ap);
    *w = '\0';
    return out;
}

char *ostrel_pvsprintf(pool *p, const char *fmt, va_list ap) {
    /* Format straight into the free part of the arena; only when it does not
     * fit, allocate the measured size and format again. */
    va_list again;
    va_copy(again, ap);
    size_t room = static_cast<size_t>(p->end - p->avail);
    int n = std::vsnprintf(p->avail, room, fmt, ap);
    if (n < 0) {
        va_end(again);
        return ostrel_pstrdup(p, "");
    }
    size_t need = static_cast<size_t>(n) + 1;
    /* When the rounded size fits, palloc hands out exactly p->avail. */
    bool in_place = align_up(need) <= room;
    char *out = static_cast<char *>(ostrel_palloc(p, need));
    if (!in_place)
        std::vsnprintf(out, need, fmt, again);
    va_end(again);
    return out;
}

char *ostrel_psprintf(pool *p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = ostrel_pvsprintf(p, fmt, ap);
    va_end(ap);
    return s;
}

void ostrel_register_cleanup(pool *p, void *data, ostrel_cleanup_fn plain,
                             ostrel_cleanup_fn child) {
    Cleanup *c = p->free_cleanups;
    if (c)
        p->free_cleanups = c->next;
    else
        c = static_cast<Cleanup *>(ostrel_palloc(p, sizeof(Cleanup)));
    c->data = data;
    c->plain = plain;
    c->child = child;
    c->next = p->cleanups;
    p->cleanups = c;
}

void ostrel_kill_cleanup(pool *p, void *data, ostrel_cleanup_fn plain) {
    for (Cleanup **link = &p->cleanups; *link; link = &(*link)->next) {
        Cleanup *c = *link;
        if (c->data == data && c->plain == plain) {
            *link = c->next;
            c->next = p->free_cleanups;
            p->free_cleanups = c;
            return;
        }
    }
}

void ostrel_run_cleanup(pool *p, void *data, ostrel_cleanup_fn plain) {
    ostrel_kill_cleanup(p, data, plain);
    if (plain)
        plain(data);
}

void ostrel_cleanup_for_exec(void) {
    registry_init();
    std::lock_guard<std::mutex> g(registry_lock);
    for (pool *p = registry_head; p; p = p->next_sibling)
        child_cleanups_tree(p);
}

void ostrel_null_cleanup(void *) {}

} // extern "C"
