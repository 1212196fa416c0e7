/*
 * The serial turn: the one place that decides the order in which a
 * process's requests get the resource it has only one of (the Perl
 * module's interpreter, behind a turn mutex).
 *
 * Every request gets a ticket when it becomes ready to run (its head, and
 * any body, buffered). Two kinds of claimant wait for the turn, in one
 * queue ordered by ticket:
 *   - a thread that asks for the turn mutex (its request's ticket is the
 *     thread's, see ostrel_turn_set_thread_ticket);
 *   - a connection the worker parked here because its last request ran
 *     serial work, so that it waits for its turn without holding a thread
 *     (ostrel_turn_park).
 * When the turn comes free, a waiting thread first in the queue is woken
 * holding the mutex. A parked connection first in the queue is claimed by
 * a request thread that is free to serve it (ostrel_turn_claim, or the
 * thread whose request just ended, from ostrel_turn_done), and the turn is
 * then reserved for its ticket until that thread asks for the mutex or
 * ends the request without it. A reservation is only ever made for a
 * connection on a thread that will run it now: never for one still
 * waiting for a thread, which threads blocked on the turn could never
 * reach.
 *
 * A request that has had the turn keeps it to its end, also between the
 * phases in which it releases the mutex: the turn passes on only when the
 * worker says the request is over (ostrel_turn_done). So requests never
 * interleave their serial work, and a request waiting for the turn is not
 * overtaken by one that became ready after it.
 *
 * A turn held or reserved for longer than the worker's patience (a slow
 * handler) lets the worker take parked connections out to idle threads
 * (ostrel_turn_take_overdue): their requests may not need the turn at all
 * (a static file), and those that do ask for it with their own tickets.
 *
 * Lock order: the worker may call in here holding its own locks; nothing
 * here calls out (the dispatcher) while holding the turn's lock.
 */
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal.h"

namespace {

struct claimant {
    unsigned long long ticket;
    void *conn;                  /* a parked connection, or null */
    std::condition_variable *cv; /* a waiting thread's */
    bool *granted;
};

struct turn_state {
    std::mutex lock;
    std::deque<claimant> queue; /* by ticket */
    bool held = false;
    /* The ticket of the request the turn is kept for while no thread holds
     * the mutex (0: none): a claimed connection on its way to asking for
     * it, or a request between two of its phases. */
    unsigned long long reserved = 0;
    long long since_ms = 0; /* when the turn was last given */
    int parked = 0;         /* connections among the claimants */
    ostrel_turn_dispatcher dispatcher = nullptr;
};

turn_state T;
std::atomic<unsigned long long> next_ticket{1};
std::atomic<int> waiting_count{0};
std::atomic<int> parked_count{0};
std::atomic<bool> claimable{false};
thread_local unsigned long long t_ticket = 0;

bool free_locked() {
    return !T.held && !T.reserved;
}

void update_counts_locked() {
    waiting_count.store((int)T.queue.size(), std::memory_order_relaxed);
    parked_count.store(T.parked, std::memory_order_relaxed);
    claimable.store(free_locked() && !T.queue.empty() && T.queue.front().conn,
                    std::memory_order_relaxed);
}

/* Inserts by ticket; tickets mostly come in order, so from the back. */
void enqueue_locked(const claimant &c) {
    auto it = T.queue.end();
    while (it != T.queue.begin() && (it - 1)->ticket > c.ticket)
        --it;
    T.queue.insert(it, c);
    if (c.conn)
        ++T.parked;
    update_counts_locked();
}

/* The free turn goes to the waiting thread at it, which wakes holding
 * the mutex. */
void grant_thread_locked(std::deque<claimant>::iterator it) {
    T.held = true;
    T.since_ms = ostrel_monotonic_ms();
    *it->granted = true;
    it->cv->notify_one();
    T.queue.erase(it);
    update_counts_locked();
}

/* The free turn is kept for the request with this ticket, which a thread
 * serves now. */
void reserve_locked(unsigned long long ticket) {
    T.reserved = ticket;
    T.since_ms = ostrel_monotonic_ms();
    update_counts_locked();
}

/* The turn is free: a thread first in the queue gets it. Returns whether
 * a parked connection is now first with the turn free (someone must claim
 * it). */
bool wake_first_thread_locked() {
    if (!free_locked() || T.queue.empty())
        return false;
    if (T.queue.front().conn)
        return true;
    grant_thread_locked(T.queue.begin());
    return false;
}

/* The turn is free and a parked connection comes first with a ticket
 * below limit: reserves the turn for it and returns it. */
void *claim_locked(unsigned long long limit) {
    if (!free_locked() || T.queue.empty() || !T.queue.front().conn ||
        T.queue.front().ticket >= limit)
        return nullptr;
    claimant c = T.queue.front();
    T.queue.pop_front();
    --T.parked;
    reserve_locked(c.ticket);
    return c.conn;
}

} // namespace

extern "C" {

void ostrel_turn_set_dispatcher(ostrel_turn_dispatcher d) {
    T.dispatcher = d;
}

unsigned long long ostrel_turn_ticket(void) {
    return next_ticket.fetch_add(1, std::memory_order_relaxed);
}

void ostrel_turn_set_thread_ticket(unsigned long long ticket) {
    t_ticket = ticket;
}

void ostrel_turn_park(void *conn, unsigned long long ticket) {
    std::lock_guard<std::mutex> g(T.lock);
    enqueue_locked(claimant{ticket, conn, nullptr, nullptr});
}

int ostrel_turn_offer(void *conn, unsigned long long ticket) {
    std::lock_guard<std::mutex> g(T.lock);
    if (free_locked() && T.queue.empty()) {
        reserve_locked(ticket);
        return 1;
    }
    enqueue_locked(claimant{ticket, conn, nullptr, nullptr});
    return 0;
}

void *ostrel_turn_claim(unsigned long long limit) {
    if (!claimable.load(std::memory_order_relaxed))
        return nullptr;
    std::lock_guard<std::mutex> g(T.lock);
    return claim_locked(limit);
}

int ostrel_turn_claimable(void) {
    return claimable.load(std::memory_order_relaxed) ? 1 : 0;
}

void *ostrel_turn_done(unsigned long long ticket, unsigned long long limit) {
    std::lock_guard<std::mutex> g(T.lock);
    if (!ticket || T.reserved != ticket)
        return nullptr;
    T.reserved = 0;
    update_counts_locked();
    if (!wake_first_thread_locked())
        return nullptr;
    return claim_locked(limit);
}

int ostrel_turn_waiting(void) {
    return waiting_count.load(std::memory_order_relaxed);
}

int ostrel_turn_parked(void) {
    return parked_count.load(std::memory_order_relaxed);
}

int ostrel_turn_take_overdue(long long patience_ms, void **out, int max) {
    if (max <= 0 || parked_count.load(std::memory_order_relaxed) == 0)
        return 0;
    std::lock_guard<std::mutex> g(T.lock);
    if (T.parked == 0 || free_locked() || ostrel_monotonic_ms() - T.since_ms < patience_ms)
        return 0;
    int n = 0;
    for (auto it = T.queue.begin(); it != T.queue.end() && n < max;) {
        if (!it->conn) {
            ++it;
            continue;
        }
        out[n++] = it->conn;
        --T.parked;
        it = T.queue.erase(it);
    }
    update_counts_locked();
    return n;
}

/* The turn mutex's outermost acquisition and its last release
 * (src/core/lock/mutex.cpp keeps the holder and the depth). */
void ostrel_turn_acquire(void) {
    std::unique_lock<std::mutex> g(T.lock);
    unsigned long long ticket = t_ticket ? t_ticket : ostrel_turn_ticket();
    if (!T.held && (!T.reserved || T.reserved == ticket)) {
        /* Taken at once when free, even with connections parked before
         * it: they wait for a free thread to claim them, and this one may
         * be the only thread. */
        if (!T.reserved)
            T.since_ms = ostrel_monotonic_ms();
        T.reserved = 0;
        T.held = true;
        update_counts_locked();
        return;
    }
    std::condition_variable cv;
    bool granted = false;
    enqueue_locked(claimant{ticket, nullptr, &cv, &granted});
    cv.wait(g, [&] { return granted; });
}

void ostrel_turn_release(void) {
    {
        std::lock_guard<std::mutex> g(T.lock);
        T.held = false;
        if (t_ticket) {
            /* the request keeps its turn until the worker ends it */
            T.reserved = t_ticket;
            update_counts_locked();
            return;
        }
        update_counts_locked();
        if (!wake_first_thread_locked())
            return;
    }
    /* Released outside a request (no worker thread will look for work
     * after it): a parked connection comes first, and no thread may be
     * free to claim it while the threads behind it wait for the turn. */
    if (T.dispatcher && T.dispatcher())
        return;
    std::lock_guard<std::mutex> g(T.lock);
    if (!free_locked())
        return;
    for (auto it = T.queue.begin(); it != T.queue.end(); ++it) {
        if (!it->conn) {
            grant_thread_locked(it);
            return;
        }
    }
}

} // extern "C"
