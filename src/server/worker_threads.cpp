/*
 * The worker's request threads: the hand-off of a ready connection to a
 * thread (or to the serial turn's queue), the order in which a thread
 * takes its next work, the read-ahead of a keep-alive client's next
 * request, the run of a connection's requests, and the hand-back of the
 * connection to the event loop (kept, sending, gathering a body, or
 * lingering before its close).
 */
#include "worker_internal.h"

namespace ostrel_server {
namespace worker {

/* Gives c to the thread that went idle last, which the caller wakes;
 * null when none is idle. The caller holds W.queue_lock. */
idle_thread *grant_idle_locked(connection *c) {
    if (W.idle.empty())
        return nullptr;
    idle_thread *t = W.idle.back();
    W.idle.pop_back();
    t->next = c;
    ++W.waking;
    return t;
}

/* Gives a connection to the thread that went idle last, or queues it when
 * every thread is busy. An HTTP/2 stream is queued too while a thread is
 * still being woken: that thread wakes the next one for it once it runs
 * (see next_connection), so a loop that readies a connection's many
 * streams at once pays for one wake-up, not one each. (HTTP/1.1
 * connections are handed over at once: for them the wake-up passed on
 * cost more in waiting than it saved the loop.) */
void hand_to_thread(connection *c) {
    idle_thread *t = nullptr;
    {
        std::lock_guard<std::mutex> g(W.queue_lock);
        if (W.waking == 0 || !c->h2_parent)
            t = grant_idle_locked(c);
        if (!t) {
            W.queue.push_back(c);
            W.queued.store((int)W.queue.size(), std::memory_order_relaxed);
            return;
        }
    }
    t->cv.notify_one();
}

constexpr unsigned long long no_ticket_limit = ~0ULL;

/* The ticket of the first connection waiting for a thread (the limit of a
 * claim on the serial turn: only a connection that became ready before it
 * goes first); the caller holds W.queue_lock. */
unsigned long long queue_front_ticket_locked() {
    return W.queue.empty() ? no_ticket_limit : W.queue.front()->ticket;
}

/* The next connection for a request thread, in the order the requests
 * became ready: the first waiting for a thread, or the first parked for
 * the serial turn when the turn is free and it came before. Null when the
 * threads stop. */
connection *next_connection(idle_thread &self) {
    std::unique_lock<std::mutex> g(W.queue_lock);
    if (void *p = ostrel_turn_claim(queue_front_ticket_locked()))
        return static_cast<connection *>(p);
    if (!W.queue.empty()) {
        connection *c = W.queue.front();
        W.queue.pop_front();
        W.queued.store((int)W.queue.size(), std::memory_order_relaxed);
        return c;
    }
    if (W.queue_closed)
        return nullptr;
    W.idle.push_back(&self);
    self.cv.wait(g, [&] { return self.next != nullptr || W.queue_closed; });
    connection *c = self.next;
    self.next = nullptr;
    if (!c) { /* stopping: off the idle list */
        W.idle.erase(std::remove(W.idle.begin(), W.idle.end(), &self), W.idle.end());
        return c;
    }
    /* Awake: what was queued while this thread was being woken goes to
     * the next idle thread, which passes the rest on in turn. */
    --W.waking;
    idle_thread *t = nullptr;
    if (!W.queue.empty() && (t = grant_idle_locked(W.queue.front()))) {
        W.queue.pop_front();
        W.queued.store((int)W.queue.size(), std::memory_order_relaxed);
    }
    g.unlock();
    if (t)
        t->cv.notify_one();
    return c;
}

/* The serial turn came free with a parked connection first: an idle
 * thread claims it and serves it (a busy one will, when it is free, in
 * next_connection). Also the turn's dispatcher: answers whether a thread
 * took it. */
int kick_turn() {
    idle_thread *t = nullptr;
    {
        std::lock_guard<std::mutex> g(W.queue_lock);
        if (W.idle.empty())
            return 0;
        void *p = ostrel_turn_claim(queue_front_ticket_locked());
        if (!p)
            return 0;
        t = grant_idle_locked(static_cast<connection *>(p));
    }
    t->cv.notify_one();
    return 1;
}

/* The connection the serial turn passed to this thread when its request
 * ended: the thread serves it next, before anything else. */
thread_local connection *t_granted = nullptr;

/* A request of c has ended on this thread: the turn it had passes on.
 * When it passes to a parked connection, this thread serves that one
 * next, saving a wake-up; one that must wait behind a connection that
 * came before it is left for the thread that takes that one, or an idle
 * one. */
void end_turn(connection *c) {
    ostrel_turn_set_thread_ticket(0);
    /* (the threads' queue is looked at only when a parked connection
     * could take the turn: most requests end with none parked) */
    unsigned long long limit = 0;
    if (!t_granted && ostrel_turn_parked() > 0) {
        std::lock_guard<std::mutex> g(W.queue_lock);
        limit = queue_front_ticket_locked();
    }
    if (void *next = ostrel_turn_done(c->ticket, limit))
        t_granted = static_cast<connection *>(next);
    else if (ostrel_turn_claimable())
        (void)kick_turn();
}

/* The loop hands on a connection whose request is ready (its head and
 * any body buffered): the request gets its ticket for the serial turn
 * now. A connection whose last request ran serial work waits for the turn
 * parked in its queue, holding no thread. */
void dispatch(connection *c) {
    W.busy++;
    {
        std::lock_guard<std::mutex> g(W.wait_lock);
        list_unlink(c);
        set_state(c, conn_state::dispatched);
    }
    c->ticket = ostrel_turn_ticket();
    if (c->serial) {
        ostrel_turn_park(c, c->ticket);
        (void)kick_turn();
        return;
    }
    hand_to_thread(c);
}

/* The hand-back of a connection from its request thread to the loop,
 * with the caller holding W.wait_lock: in the state it is handed back in,
 * linked into the waiting list with its deadline and re-armed. False
 * (unlinked again, and the thread's still) when epoll refused it. */
bool hand_back_locked(connection *c, conn_state state, long long deadline) {
    set_state(c, state);
    c->deadline = deadline;
    list_link(c);
    c->handed_back.fetch_add(1, std::memory_order_release);
    if (arm(c, EPOLL_CTL_MOD))
        return true;
    list_unlink(c);
    set_state(c, conn_state::dispatched);
    return false;
}

/* A request thread is done with a kept connection: park it in the loop's
 * waiting list with the keep-alive deadline and re-arm it. Returns false
 * when it must be closed instead (epoll refused it). */
bool park(connection *c) {
    std::lock_guard<std::mutex> g(W.wait_lock);
    /* A part of the next head already here (it came with the last
     * request) has begun that request: it gets the Timeout. While
     * stopping, an idle connection stays only a moment (see begin_stop). */
    bool head_begun = ostrel_stream_input_pending(c->b) > 0;
    return hand_back_locked(c, head_begun ? conn_state::reading : conn_state::idle,
                            idle_deadline(c, head_begun));
}

/* A request thread is done with a connection whose output is still
 * queued: the loop sends it, then keeps or closes the connection. Returns
 * false when epoll refused it (the caller closes it). */
bool send_from_loop(connection *c, bool keep) {
    std::lock_guard<std::mutex> g(W.wait_lock);
    c->keep_after = keep;
    return hand_back_locked(c, conn_state::sending,
                            ostrel_monotonic_ms() + 1000LL * timeout_of(server_of(c), false));
}

/* A request thread's request waits for a body its client sends now (it
 * was sent 100 Continue): the loop gathers it, bounded as any gathered
 * body, and then hands the connection on to resume the request. Returns
 * false when epoll refused it (the caller closes it). */
bool gather_from_loop(connection *c) {
    std::lock_guard<std::mutex> g(W.wait_lock);
    c->resume = true;
    return hand_back_locked(c, conn_state::gathering, ostrel_stream_gather_deadline(c->b));
}

/* A request thread is done with a connection that must close. When the
 * client may still be sending, its socket goes to the loop for the
 * lingering close (the write side is already shut, the response out);
 * else it closes here at once. */
void finish(connection *c) {
    if (ostrel_stream_shutdown_write(c->b)) {
        std::lock_guard<std::mutex> g(W.wait_lock);
        if (hand_back_locked(c, conn_state::lingering, ostrel_monotonic_ms() + linger_ms))
            return;
    }
    destroy_connection(c, false);
}

/* Low-concurrency latency: when nothing else waits for a thread, the
 * thread that answered a keep-alive request waits a moment for the
 * client's next one (a busy client sends it as soon as it has read the
 * answer) and serves it itself, saving the trip through the event loop
 * and a wake-up of another thread (with 8 busy keep-alive clients this
 * cuts the context switches per request by more than half). The wait
 * spins first, for clients that answer fast, and may run on to the next
 * scheduler tick (see brief_wait.cpp). True when a whole head (and any
 * body) is buffered and the request can be served now. A request that
 * arrives so still takes its place behind those that became ready before
 * it (see next_on_thread). */
constexpr long read_ahead_ns = 500000;

/* Whether requests that became ready before c's next one wait for this
 * thread: connections waiting for a thread, and for a connection that
 * runs serial work anyone waiting for the turn (or, for any connection, a
 * parked one that a free thread should claim now). */
bool others_wait(const connection *c) {
    return W.queued.load(std::memory_order_relaxed) > 0 || ostrel_turn_claimable() ||
           (c->serial && ostrel_turn_waiting() > 0);
}

bool read_ahead(connection *c) {
    if (W.stopping.load(std::memory_order_relaxed) || t_granted || others_wait(c))
        return false;
    if (ostrel_stream_input_pending(c->b) > 0 || ostrel_stream_output_pending(c->b) > 0)
        return false;
    int ready = wait_readable_briefly(c->fd, read_ahead_ns, &c->spin_ns);
    if (ready <= 0)
        return false;
    if (ostrel_stream_fill_nonblocking(c->b) <= 0)
        return false;
    if (!ostrel_stream_head_ready(c->b, W.head_limit) || ostrel_stream_input_pending(c->b) == 0)
        return false;
    /* a body still to come is gathered by the loop */
    return !ostrel_stream_gather_begin(c->b, timeout_of(server_of(c), false));
}

/* c's next request is ready on the thread that served its last one (it
 * was pipelined, or came during the read-ahead): it takes its ticket now
 * and keeps the thread only when nothing that became ready before it
 * waits. Else it takes its place: parked for the serial turn (a Perl
 * connection), or at the back of the threads' queue. True when the
 * thread serves it now; false when c has left the thread. */
bool next_on_thread(connection *c) {
    c->ticket = ostrel_turn_ticket();
    if (c->serial) /* parked, or the turn is reserved for it */
        return ostrel_turn_offer(c, c->ticket) != 0;
    if (!t_granted && !others_wait(c))
        return true;
    hand_to_thread(c);
    return false;
}

void request_thread() {
    idle_thread self;
    for (;;) {
        connection *c = t_granted;
        t_granted = nullptr;
        if (!c)
            c = next_connection(self);
        if (!c)
            return;
        bool keep = false, more = false, parked = false, left = false, h2_ended = false;
        for (int n = 0; n < max_pipelined_in_a_row; ++n) {
            int k = 0;
            (void)ostrel_take_serial_work_note();
            bool resume = c->resume;
            c->resume = false;
            ostrel_turn_set_thread_ticket(c->ticket);
            try {
                k = resume ? ostrel_resume_connection_request(c->c)
                           : ostrel_process_connection_request(c->c);
            } catch (...) {
                k = 0;
            }
            end_turn(c);
            if (c->h2_token) {
                /* an HTTP/2 stream's request: its end goes to the stream */
                void *token = c->h2_token;
                c->h2_parent->h2_serial.store(ostrel_take_serial_work_note() != 0,
                                              std::memory_order_relaxed);
                destroy_connection(c, false);
                ostrel_h2_stream_done(token);
                h2_ended = true;
                break;
            }
            if (k == OSTREL_REQUEST_GATHERING) {
                parked = true;
                break;
            }
            c->serial = ostrel_take_serial_work_note() != 0;
            /* while stopping, responses announce the close themselves
             * (ostrel_is_retiring); one sent just before still said
             * keep-alive, so the connection is parked for a moment */
            keep = k != 0;
            if (keep)
                ostrel_stream_set_head_deadline(c->b, ostrel_monotonic_ms() +
                                                          1000LL * timeout_of(server_of(c), false));
            /* the next pipelined request is served at once unless much
             * of this one still waits to be sent */
            more = keep && ostrel_stream_head_ready(c->b, W.head_limit) &&
                   ostrel_stream_output_pending(c->b) < (long long)ostrel_response_memory_limit();
            if (!more && keep && read_ahead(c)) {
                /* a request that came after its answer is not pipelined:
                 * it does not count toward the run */
                more = true;
                n = -1;
            }
            if (!more)
                break;
            if (n == max_pipelined_in_a_row - 1) {
                /* a long pipelined run: to the back of the queue */
                c->ticket = ostrel_turn_ticket();
                if (!c->serial || ostrel_turn_offer(c, c->ticket))
                    hand_to_thread(c);
                left = true;
                break;
            }
            if (!next_on_thread(c)) {
                left = true;
                break;
            }
        }
        if (left)
            continue; /* still busy: queued for a thread or for the turn */
        if (h2_ended) {
        } else if (parked) {
            /* the loop gathers the body; the request resumes after it */
            if (!gather_from_loop(c)) {
                c->resume = false;
                destroy_connection(c, true);
            }
        } else if (ostrel_stream_output_pending(c->b) > 0) {
            /* Once handed back, the connection is the loop's: not touched
             * here again. */
            if (!send_from_loop(c, keep))
                destroy_connection(c, true);
        } else if (!keep || !park(c)) {
            finish(c);
        }
        int busy_before = W.busy.fetch_sub(1);
        if (W.multi_process && busy_before - ostrel_turn_parked() >= W.nthreads)
            publish_balance(); /* a thread is free again */
    }
}

void start_threads(int n) {
    /* Request threads block every signal; the loop thread alone takes
     * them. The mask is inherited from the creating thread. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 0; i < n; ++i)
        W.threads.emplace_back(request_thread);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void stop_threads() {
    {
        std::lock_guard<std::mutex> g(W.queue_lock);
        W.queue_closed = true;
        for (idle_thread *t : W.idle)
            t->cv.notify_one();
    }
    for (std::thread &t : W.threads)
        t.join();
    W.threads.clear();
}

} // namespace worker
} // namespace ostrel_server
