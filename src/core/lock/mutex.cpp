/*
 * The recursive mutex of the module interface: its holder may acquire it
 * again, and each release drops one level; the lock is given up when the
 * last level goes.
 *
 * It is a plain pthread mutex plus the holder's identity and depth. Only the
 * holder writes `depth`, and it publishes `held` after `owner` (and clears
 * `held` before unlocking), so any thread that reads `held` and then `owner`
 * can tell safely whether it is the holder without taking the lock. That is
 * what lets a release by a non-holder fail with -1 instead of unlocking a
 * mutex it does not own.
 *
 * A turn mutex has the same levels, but its outermost acquisition waits
 * for the process's serial turn (src/core/process/serial_turn.cpp), which
 * hands it out in the order the waiting requests became ready, instead
 * of the pthread mutex's order (none: a thread that releases and locks
 * again at once usually gets it back before a sleeping waiter wakes).
 */
#include "ostrel/lock.h"
#include "internal.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

struct ostrel_mutex {
    pthread_mutex_t lock;
    std::atomic<bool> held{false};
    std::atomic<pthread_t> owner{};
    int depth = 0; /* touched only by the holder */
    char *name = nullptr;
    bool turn = false;
};

namespace {

bool held_by_caller(const ostrel_mutex *m) {
    return m->held.load(std::memory_order_acquire) &&
           pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self());
}

} // namespace

extern "C" {

ostrel_mutex *ostrel_create_mutex(const char *name) {
    ostrel_mutex *m = new (std::nothrow) ostrel_mutex;
    if (!m)
        return nullptr;
    if (pthread_mutex_init(&m->lock, nullptr) != 0) {
        delete m;
        return nullptr;
    }
    m->name = name ? strdup(name) : nullptr;
    return m;
}

ostrel_mutex *ostrel_create_turn_mutex(const char *name) {
    ostrel_mutex *m = ostrel_create_mutex(name);
    if (m)
        m->turn = true;
    return m;
}

void ostrel_destroy_mutex(ostrel_mutex *m) {
    if (!m)
        return;
    pthread_mutex_destroy(&m->lock);
    std::free(m->name);
    delete m;
}

int ostrel_acquire_mutex(ostrel_mutex *m) {
    if (!m)
        return -1;
    if (held_by_caller(m)) {
        ++m->depth;
        return 0;
    }
    if (m->turn)
        ostrel_turn_acquire();
    else if (pthread_mutex_lock(&m->lock) != 0)
        return -1;
    m->owner.store(pthread_self(), std::memory_order_relaxed);
    m->depth = 1;
    m->held.store(true, std::memory_order_release);
    return 0;
}

int ostrel_release_mutex(ostrel_mutex *m) {
    if (!m || !held_by_caller(m))
        return -1;
    if (--m->depth > 0)
        return 0;
    m->held.store(false, std::memory_order_release);
    if (m->turn)
        ostrel_turn_release();
    else
        pthread_mutex_unlock(&m->lock);
    return 0;
}

int ostrel_mutex_depth(ostrel_mutex *m) {
    if (!m || !held_by_caller(m))
        return 0;
    return m->depth;
}

} // extern "C"
