/*
 * A worker process: one event-loop thread (this process's main thread)
 * and a pool of request threads.
 *
 * The event loop accepts connections on every listener and holds every
 * connection that waits for a request: a new one, or one idle between
 * keep-alive requests. It reads what arrives without blocking and hands a
 * connection to a request thread only once a whole request head is
 * buffered, so slow or idle clients never occupy a thread. The thread
 * serves the request (and any pipelined ones already buffered), then
 * either closes the connection or gives it back to the loop.
 *
 * A request head is bounded twice: in size (the loop gathers up to the
 * largest head the configured limits allow, and hands on a larger one so
 * that the thread refuses it at once) and in time (Timeout from the
 * request's first byte, enforced by the loop's sweep and, should a
 * thread ever still read head bytes, by the stream's head deadline).
 *
 * A response the client does not take at once never holds a thread: the
 * stream queues what the socket refuses (memory up to ResponseMemoryLimit,
 * then a temporary file; files as ranges of themselves), the thread gives
 * the connection to the loop "sending", and the loop sends the queue as
 * the socket drains (Timeout counts from the last progress), then keeps
 * the connection (serving an already buffered next request at once) or
 * closes it. A client that goes away frees its queue at once.
 *
 * A request body that did not come with its head is gathered by the loop
 * too (body_spool.cpp) before a thread takes the request, and cut off
 * (the thread answers 408) when it falls behind its bound. A body whose
 * client waits for 100 Continue is gathered once its request has passed
 * the checks before its handler: the thread leaves the request parked on
 * the connection and gives the connection to the loop, and the thread that
 * takes it after the body resumes the request.
 *
 * Closing after a response whose request was not read to its end (a bad
 * request, an unread body) is a lingering close: the client's input is
 * read and dropped for a moment, so that our close does not reset the
 * connection before the client has read the response. The request thread
 * shuts the write side down and gives the socket to the loop, which does
 * the draining; no thread waits for it.
 *
 * Ownership: a connection belongs either to the loop (it is in the
 * waiting list and armed in epoll, EPOLLONESHOT) or to one request thread
 * (disarmed, not in the list). A thread gives a kept connection back by
 * linking it into the waiting list and re-arming it under the list's
 * lock, so the loop's sweep (which closes connections whose deadline
 * passed, about once a second) never races with the hand-back; an eventfd
 * wakes the loop when it must notice something a thread did (the last
 * connection gone during a stop, threads free again).
 *
 * Serial work (the Perl module's one interpreter per process) is taken in
 * turns, in the order requests became ready: each ready request gets a
 * ticket, and the core's serial turn (src/core/process/serial_turn.cpp)
 * owns the order. A connection whose last request ran serial work waits
 * for its turn parked there, holding no thread; the thread whose request
 * ends passes the turn on and serves the parked connection next itself,
 * and a thread looking for work takes, of the first connection waiting
 * for a thread and the first parked one (when the turn is free), the one
 * that became ready first. A request that comes to a thread by another
 * path (pipelined, read ahead) takes its ticket then and its place behind
 * those already waiting (next_on_thread).
 *
 * Signals: the loop thread takes SIGTERM and SIGINT through a signalfd
 * (graceful stop); request threads block every signal.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "server.h"
#include "status/scoreboard.h"

namespace ostrel_server {

namespace {

/* What an epoll registration points at. */
enum item_kind { ITEM_LISTENER, ITEM_CONNECTION, ITEM_WAKEUP, ITEM_SIGNAL };

struct epoll_item {
    item_kind kind;
};

struct listener_item : epoll_item {
    int fd;
    void *tls_ctx = nullptr; /* a TLS listener's default context */
};

struct connection : epoll_item {
    connection *prev = nullptr, *next = nullptr; /* the waiting list */
    int fd = -1;
    pool *p = nullptr;
    BUFF *b = nullptr;
    conn_rec *c = nullptr;
    long long deadline = 0; /* monotonic ms, while waiting */
    bool waiting = false;
    bool lingering = false; /* response sent, write side shut: input is drained */
    /* The loop sends the connection's queued output; then the connection
     * is kept (keep_after) or closed. */
    bool sending = false;
    bool keep_after = false;
    /* The loop gathers the request's body before a thread takes it. */
    bool gathering = false;
    /* ... for a request that already went through its phases up to the
     * handler (its client waited for 100 Continue): the thread that takes
     * the connection next resumes that request. */
    bool resume = false;
    /* The next request's first byte has arrived (always so for a new
     * connection, whose deadline runs from the accept). */
    bool head_begun = true;
    /* Stored (release) by a request thread before it re-arms the
     * connection, loaded (acquire) by the loop when it fires: orders the
     * thread's writes to the stream before the loop's reads in the
     * language's terms, not only through the kernel's epoll locks. */
    std::atomic<unsigned> handed_back{0};
    /* Its last request ran serial work (Perl): its next ones wait for the
     * serial turn parked there, not on a thread (see dispatch). */
    bool serial = false;
    /* The serial turn's ticket of the request it is ready with: taken when
     * the request became ready (its head and any body buffered). */
    unsigned long long ticket = 0;
    /* How long the read-ahead spins for its next request (brief_wait.cpp). */
    long spin_ns = first_spin_ns();
    /* HTTP/2 (src/core/http2/): the session of a connection that speaks
     * it, which the loop drives; h2_closing once its client is gone while
     * requests of it still run (it goes when the last one ends). A
     * stream's request is a connection of its own, with fd -1 and the
     * token its end is reported with. */
    ostrel_h2_conn *h2 = nullptr;
    bool h2_closing = false;
    void *h2_token = nullptr;
    long h2_progress = -1; /* ostrel_h2_progress when the deadline was set */
    /* An HTTP/2 connection's last stream ran serial work: its next ones
     * wait for the serial turn parked, holding no thread (as `serial`);
     * set by the threads of its streams, which it outlives. */
    std::atomic<bool> h2_serial{false};
    connection *h2_parent = nullptr; /* a stream's request: its connection */
};

/* How many pipelined requests one thread serves in a row before the
 * connection goes to the back of the queue (so one client cannot hold a
 * thread while others wait). */
constexpr int max_pipelined_in_a_row = 16;
/* During a graceful stop, a connection that has not yet delivered its
 * request head (a fresh one, or a partial head) gets this long. */
constexpr long long stop_grace_ms = 2000;
/* How long connections parked for the serial turn wait while the request
 * that has it lasts: past that (a slow Perl handler) they go to idle
 * threads, so that a static request among them is not held up; one that
 * runs Perl asks for the turn there with its own ticket, so it keeps its
 * place. */
constexpr long long serial_patience_ms = 10;
/* During a graceful stop, a connection idle between keep-alive requests
 * stays this long: a request that arrives meanwhile (a busy client's next
 * one, already on its way) is answered with Connection: close instead of
 * finding the connection closed under it. */
constexpr long long retire_grace_ms = 1000;
/* How long a lingering close drains the client's input at most. */
constexpr long long linger_ms = 2000;

/* A request thread waiting for work: hand_to_thread fills `next` and wakes
 * it. */
struct idle_thread {
    std::condition_variable cv;
    connection *next = nullptr;
};

struct worker_state {
    int epfd = -1;
    int wakeup_fd = -1;
    int signal_fd = -1;
    server_rec *main_server = nullptr;
    pool *pchild = nullptr;
    size_t head_limit = 65536;
    long next_conn_id = 0;

    std::vector<listener_item *> listen_items;
    bool listeners_open = false;          /* this process still accepts (not stopping) */
    bool listeners_armed = false;         /* the listeners are in epoll */
    long long listeners_paused_until = 0; /* out of descriptors: retry then */
    long long balance_paused_until = 0;   /* a less loaded process takes them until then */

    /* Connections handed to request threads (or parked for the serial
     * turn) and not yet back. With several worker processes, one whose
     * threads are all busy leaves new connections to the others while
     * any has a thread free (see published_count). */
    int nthreads = 16;
    bool multi_process = false;
    std::atomic<int> busy{0};

    /* The waiting list: connections the loop owns. Request threads link
     * a connection back (and re-arm it) under the lock, the loop unlinks
     * under it; stopping is set under it too, so a thread never parks an
     * idle connection after the stop has swept the list. */
    std::mutex wait_lock;
    connection waiting_head;
    std::atomic<long> live{0}; /* connections alive, waiting or in threads */

    /* The hand-off to the request threads: a connection goes straight to
     * the thread that went idle last (its caches are still warm, and the
     * others stay asleep), or waits in the queue while every thread is
     * busy. Both under queue_lock. */
    std::mutex queue_lock;
    std::deque<connection *> queue;
    std::vector<idle_thread *> idle; /* the last one went idle last */
    bool queue_closed = false;
    std::atomic<int> queued{0}; /* queue.size(), read without the lock */
    std::vector<std::thread> threads;

    std::atomic<bool> stopping{false};

    /* This worker's slot in the table that spreads connections over the
     * processes, and whether it publishes its count there (it accepts). */
    int slot = 0;
    int nslots = 1;
    std::atomic<bool> publishing{false};
};

worker_state W;

/* List operations; the caller holds W.wait_lock. */
void list_link(connection *c) {
    connection *h = &W.waiting_head;
    c->next = h->next;
    c->prev = h;
    h->next->prev = c;
    h->next = c;
    c->waiting = true;
}

void list_unlink(connection *c) {
    if (!c->waiting)
        return;
    c->prev->next = c->next;
    c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    c->waiting = false;
}

int timeout_of(const server_rec *s, bool keepalive_idle) {
    if (keepalive_idle)
        return s && s->keep_alive_timeout > 0 ? s->keep_alive_timeout : 15;
    return s && s->timeout > 0 ? s->timeout : 300;
}

const server_rec *server_of(const connection *c) {
    return c->c && c->c->server ? c->c->server : W.main_server;
}

void wake_loop() {
    uint64_t one = 1;
    ssize_t n = ::write(W.wakeup_fd, &one, sizeof one);
    (void)n;
}

/* Every thread busy (connections parked for the serial turn hold none). */
bool threads_all_busy() {
    return W.busy.load() - ostrel_turn_parked() >= W.nthreads;
}

/* What this process publishes in the table that spreads connections over
 * the processes: its connections, and far more while its threads are all
 * busy, so that a process with a thread free takes a new connection
 * first; when every process is busy, the one with the fewest takes it (a
 * connection never waits in the listen queue because all are busy). */
constexpr long busy_bias = 1L << 30;

long published_count(long live) {
    return live + (threads_all_busy() ? busy_bias : 0);
}

/* Publishes it (any thread; an atomic store). */
void publish_balance() {
    if (W.publishing.load(std::memory_order_relaxed))
        balance_set(W.slot, published_count(W.live.load()));
}

/* Closes a connection no list holds. A client that is still sending (a
 * partial head when its time ran out) would make the stream's lingering
 * close wait; shutting the socket down first keeps the caller from
 * blocking. */
void destroy_connection(connection *c, bool abrupt) {
    if (c->h2) {
        if (ostrel_h2_running(c->h2) > 0) {
            /* its streams' requests still refer to it: it waits for them,
             * out of epoll (see h2_service) */
            if (!c->h2_closing) {
                c->h2_closing = true;
                ostrel_h2_abandon(c->h2);
                ::shutdown(c->fd, SHUT_RDWR);
                epoll_ctl(W.epfd, EPOLL_CTL_DEL, c->fd, nullptr);
            }
            return;
        }
        ostrel_h2_free(c->h2);
        c->h2 = nullptr;
    }
    if (abrupt && c->fd >= 0)
        ::shutdown(c->fd, SHUT_RDWR);
    if (c->b)
        ostrel_stream_close(c->b);
    if (c->p)
        ostrel_pool_destroy(c->p);
    delete c;
    long left = W.live.fetch_sub(1) - 1;
    if (W.publishing.load(std::memory_order_relaxed))
        balance_set(W.slot, published_count(left));
    if (left == 0 && W.stopping.load())
        wake_loop(); /* the loop waits for the last one to go */
}

/* The loop closes a connection it owns. */
void loop_close(connection *c, bool abrupt) {
    {
        std::lock_guard<std::mutex> g(W.wait_lock);
        list_unlink(c);
    }
    destroy_connection(c, abrupt);
}

/* Gives a connection to the thread that went idle last, or queues it when
 * every thread is busy. */
void hand_to_thread(connection *c) {
    idle_thread *t = nullptr;
    {
        std::lock_guard<std::mutex> g(W.queue_lock);
        if (W.idle.empty()) {
            W.queue.push_back(c);
            W.queued.store((int)W.queue.size(), std::memory_order_relaxed);
            return;
        }
        t = W.idle.back();
        W.idle.pop_back();
        t->next = c;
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
    if (!c) /* stopping: off the idle list */
        W.idle.erase(std::remove(W.idle.begin(), W.idle.end(), &self), W.idle.end());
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
        t = W.idle.back();
        W.idle.pop_back();
        t->next = static_cast<connection *>(p);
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
    unsigned long long limit;
    {
        std::lock_guard<std::mutex> g(W.queue_lock);
        limit = t_granted ? 0 : queue_front_ticket_locked();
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
    }
    c->ticket = ostrel_turn_ticket();
    if (c->serial) {
        ostrel_turn_park(c, c->ticket);
        (void)kick_turn();
        return;
    }
    hand_to_thread(c);
}

/* The loop's check: when the turn's request has lasted past the patience,
 * parked connections go to idle threads (one stays free for new work). */
void release_overdue_serial() {
    if (ostrel_turn_waiting() == 0)
        return;
    int spare;
    {
        std::lock_guard<std::mutex> g(W.queue_lock);
        spare = (int)W.idle.size() - 1;
    }
    if (spare <= 0)
        return;
    std::vector<void *> overdue((size_t)spare);
    int n = ostrel_turn_take_overdue(serial_patience_ms, overdue.data(), spare);
    for (int i = 0; i < n; ++i)
        hand_to_thread(static_cast<connection *>(overdue[i]));
}

/* Arms c for its next event (EPOLLONESHOT). A connection the loop took
 * out of epoll altogether (see sweep) is added back. */
bool arm(connection *c, int op) {
    struct epoll_event ev;
    /* (a TLS session may have to send before it can read on) */
    bool out =
        c->sending || ostrel_stream_wants_write(c->b) || (c->h2 && ostrel_h2_wants_write(c->h2));
    ev.events = (out ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.ptr = static_cast<epoll_item *>(c);
    if (epoll_ctl(W.epfd, op, c->fd, &ev) == 0)
        return true;
    return op == EPOLL_CTL_MOD && errno == ENOENT &&
           epoll_ctl(W.epfd, EPOLL_CTL_ADD, c->fd, &ev) == 0;
}

/* A lingering connection: drop what the client sends until it closes
 * (or the sweep ends it at its deadline). */
void on_lingering_readable(connection *c) {
    if (ostrel_stream_drain_nonblocking(c->b) != -2 || !arm(c, EPOLL_CTL_MOD))
        loop_close(c, true);
}

/* The deadline of a connection idle between keep-alive requests. */
long long idle_deadline(const connection *c, bool head_begun) {
    long long now = ostrel_monotonic_ms();
    long long d = now + 1000LL * timeout_of(server_of(c), !head_begun);
    if (W.stopping.load() && !head_begun && d > now + retire_grace_ms)
        d = now + retire_grace_ms;
    return d;
}

/* The head of c's next request is buffered: when its body is still to
 * come, the loop gathers it first (the connection stays in the list,
 * armed for input, with the body's deadline). */
bool begin_gathering(connection *c) {
    if (!ostrel_stream_gather_begin(c->b, timeout_of(server_of(c), false)))
        return false;
    c->gathering = true;
    int rc = ostrel_stream_gather_more(c->b);
    if (rc != -2) {
        c->gathering = false;
        return false;
    }
    c->deadline = ostrel_stream_gather_deadline(c->b);
    if (!arm(c, EPOLL_CTL_MOD)) {
        c->gathering = false;
        return false;
    }
    return true;
}

/* The loop owns c (in the list) and c's response is complete and sent:
 * the connection waits for its next request, gets it served at once when
 * it is already buffered, or closes (lingering when the client may still
 * be sending). */
void after_sent(connection *c) {
    c->sending = false;
    if (c->keep_after) {
        if (ostrel_stream_head_ready(c->b, W.head_limit) && ostrel_stream_input_pending(c->b) > 0) {
            if (!begin_gathering(c))
                dispatch(c);
            return;
        }
        c->head_begun = ostrel_stream_input_pending(c->b) > 0;
        c->deadline = idle_deadline(c, c->head_begun);
        if (!arm(c, EPOLL_CTL_MOD))
            loop_close(c, true);
        return;
    }
    if (ostrel_stream_shutdown_write(c->b)) {
        c->lingering = true;
        c->deadline = ostrel_monotonic_ms() + linger_ms;
        if (arm(c, EPOLL_CTL_MOD))
            return;
    }
    loop_close(c, false);
}

/* The socket of a connection with queued output can take more. A client
 * that went away frees its queue (and spill file) at once. */
void on_writable(connection *c, uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP)) {
        loop_close(c, true);
        return;
    }
    int rc = ostrel_stream_send_queued(c->b);
    if (rc == -1) {
        loop_close(c, true);
        return;
    }
    if (rc == 1) {
        after_sent(c);
        return;
    }
    /* Timeout counts from the last progress */
    c->deadline = ostrel_monotonic_ms() + 1000LL * timeout_of(server_of(c), false);
    if (!arm(c, EPOLL_CTL_MOD))
        loop_close(c, true);
}

/* A stream of an HTTP/2 connection has its request whole: it is served
 * like a connection's request, with a ticket taken now. */
int h2_spawn(void *owner, conn_rec *sc, pool *p, void *token) {
    connection *c = new connection();
    c->h2_parent = static_cast<connection *>(owner);
    c->serial = c->h2_parent->h2_serial.load(std::memory_order_relaxed);
    c->kind = ITEM_CONNECTION;
    c->p = p;
    c->b = sc->client;
    c->c = sc;
    c->h2_token = token;
    long now_live = ++W.live;
    if (W.publishing.load(std::memory_order_relaxed))
        balance_set(W.slot, published_count(now_live));
    dispatch(c);
    return 0;
}

/* The loop drives an HTTP/2 connection: on its socket's events, and when
 * a stream's request wrote or ended. */
void h2_service(connection *c) {
    if (c->h2_closing) {
        if (ostrel_h2_running(c->h2) == 0)
            destroy_connection(c, true);
        return;
    }
    if (ostrel_h2_io(c->h2) < 0) {
        loop_close(c, false);
        return;
    }
    /* Timeout while streams are open, KeepAliveTimeout when idle, from the
     * last time a stream moved (a ping moves none) */
    long progress = ostrel_h2_progress(c->h2);
    if (progress != c->h2_progress) {
        c->h2_progress = progress;
        bool busy = ostrel_h2_open_streams(c->h2) > 0;
        c->deadline = ostrel_monotonic_ms() + 1000LL * timeout_of(server_of(c), !busy);
    }
    if (!arm(c, EPOLL_CTL_MOD))
        loop_close(c, true);
}

void start_h2(connection *c) {
    c->h2 = ostrel_h2_open(c->c, W.pchild, c, h2_spawn);
    if (!c->h2) {
        loop_close(c, true);
        return;
    }
    if (W.stopping.load())
        ostrel_h2_shutdown(c->h2);
    h2_service(c);
}

/* Streams whose requests wrote or ended: their connections go on. */
void h2_serve_ready() {
    void *owners[256];
    int n = ostrel_h2_take_ready(owners, 256);
    for (int i = 0; i < n; ++i)
        h2_service(static_cast<connection *>(owners[i]));
}

/* Reads what the client sent. Hands the connection to a thread once the
 * head is there, closes it at end of stream or on error, else re-arms.
 * A connection idle between keep-alive requests gets the full Timeout for
 * its next head once that head's first byte arrives. */
void on_readable(connection *c, uint32_t events) {
    (void)c->handed_back.load(std::memory_order_acquire);
    if (c->h2) {
        h2_service(c);
        return;
    }
    if (c->sending) {
        on_writable(c, events);
        return;
    }
    if (c->lingering) {
        on_lingering_readable(c);
        return;
    }
    if (c->gathering) {
        int rc = ostrel_stream_gather_more(c->b);
        if (rc == -2) {
            c->deadline = ostrel_stream_gather_deadline(c->b);
            if (!arm(c, EPOLL_CTL_MOD))
                loop_close(c, true);
            return;
        }
        c->gathering = false;
        dispatch(c);
        return;
    }
    if (ostrel_stream_handshaking(c->b)) {
        /* a TLS handshake runs here, a step per event, bounded by the
         * connection's deadline like a request head */
        int rc = ostrel_stream_handshake(c->b);
        if (rc == -1) {
            loop_close(c, true);
            return;
        }
        if (rc == -2) {
            if (!arm(c, EPOLL_CTL_MOD))
                loop_close(c, true);
            return;
        }
        if (ostrel_stream_alpn_h2(c->b)) {
            start_h2(c);
            return;
        }
    }
    for (int i = 0; i < 4; ++i) {
        long n = ostrel_stream_fill_nonblocking(c->b);
        if (n > 0 && !c->head_begun) {
            c->head_begun = true;
            c->deadline = ostrel_monotonic_ms() + 1000LL * timeout_of(server_of(c), false);
        }
        /* cleartext HTTP/2 with prior knowledge: the client's preface
         * comes first on a new connection */
        if (c->c->keepalives == 0 && ostrel_h2_enabled(0) && !ostrel_conn_is_secure(c->c)) {
            int pf = ostrel_h2_preface_check(c->b);
            if (pf == 1) {
                start_h2(c);
                return;
            }
            if (pf == -1) {
                if (n == 0 || n == -1) {
                    loop_close(c, false);
                    return;
                }
                if (n == -2)
                    break;
                continue;
            }
        }
        /* should a thread read more of this head, it must not wait past
         * the time the loop allows it (head_ready drops this once the head
         * is whole) */
        ostrel_stream_set_head_deadline(c->b, c->deadline);
        if (ostrel_stream_head_ready(c->b, W.head_limit)) {
            if ((n == 0 || n == -1) && ostrel_stream_input_pending(c->b) == 0) {
                loop_close(c, false);
                return;
            }
            if (n != 0 && n != -1 && begin_gathering(c))
                return;
            dispatch(c);
            return;
        }
        if (n == 0 || n == -1) {
            loop_close(c, false);
            return;
        }
        if (n == -2)
            break;
    }
    /* still waiting: re-arm, the deadline stays */
    if (!arm(c, EPOLL_CTL_MOD))
        loop_close(c, true);
}

/* The connections one readiness of a listener may accept. With several
 * worker processes every idle one wakes for a new connection; taking a
 * few at a time, about as many as this process has request threads,
 * leaves the rest of a burst to the others, so keep-alive clients spread
 * over the processes instead of all landing in the first one awake. */
int accept_batch() {
    /* A process that runs serial work (Perl) serves its connections about
     * one at a time whatever its threads: it takes one per wake-up, so
     * that a burst of keep-alive clients is shared evenly. */
    if (W.multi_process && ostrel_serial_work_seen())
        return 1;
    return W.multi_process ? (W.nthreads > 1 ? W.nthreads : 1) : 64;
}

void accept_on(listener_item *li) {
    for (int taken = 0, batch = accept_batch();
         taken < batch && !W.listeners_paused_until && !W.balance_paused_until; ++taken) {
        /* A TLS connection begins with its handshake, CPU work that the
         * first process awake had better do than wait for a busier one:
         * its listener leaves a connection to another process only past
         * a margin of two (which still spreads keep-alive clients). */
        long mine = published_count(W.live.load()) - (li->tls_ctx ? 2 : 0);
        if (W.multi_process && !balance_should_accept(W.slot, mine, W.nslots)) {
            /* another worker has fewer connections: it takes this one */
            W.balance_paused_until = ostrel_monotonic_ms() + 3;
            return;
        }
        struct sockaddr_storage remote;
        socklen_t rlen = sizeof remote;
        int fd = ::accept4(li->fd, reinterpret_cast<sockaddr *>(&remote), &rlen,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                /* Out of descriptors: stop accepting for a moment instead
                 * of spinning on a listener that stays readable. */
                ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, W.main_server,
                                 "accept failed, pausing new connections");
                W.listeners_paused_until = ostrel_monotonic_ms() + 200;
                return;
            }
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, W.main_server, "accept failed");
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ostrel_scoreboard_connection_accepted();
        struct sockaddr_storage local;
        socklen_t llen = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) < 0) {
            ::close(fd);
            continue;
        }

        connection *c = new connection();
        c->kind = ITEM_CONNECTION;
        c->fd = fd;
        c->p = ostrel_pool_create_sub(W.pchild);
        c->b = ostrel_stream_create(c->p, fd);
        ostrel_stream_set_timeout(c->b, timeout_of(W.main_server, false));
        ostrel_stream_set_head_limit(c->b, W.head_limit);
        c->c = ostrel_new_connection(c->p, W.main_server, c->b,
                                     reinterpret_cast<sockaddr *>(&remote), rlen,
                                     reinterpret_cast<sockaddr *>(&local), llen, W.next_conn_id++);
        long now_live = ++W.live;
        if (W.publishing.load(std::memory_order_relaxed))
            balance_set(W.slot, published_count(now_live));
        if (!c->c) {
            destroy_connection(c, true);
            continue;
        }
        ostrel_update_vhost_given_ip(c->c);
        if (li->tls_ctx && ostrel_stream_start_tls(c->b, c->c, li->tls_ctx) < 0) {
            destroy_connection(c, true);
            continue;
        }

        c->deadline = ostrel_monotonic_ms() + 1000LL * timeout_of(server_of(c), false);
        {
            std::lock_guard<std::mutex> g(W.wait_lock);
            list_link(c);
        }
        if (!arm(c, EPOLL_CTL_ADD))
            loop_close(c, true);
    }
}

/* Puts the listeners in epoll or takes them out, as this process's state
 * asks: accepting unless stopping or out of descriptors. */
void update_listeners(long long now) {
    if (W.listeners_paused_until && now >= W.listeners_paused_until)
        W.listeners_paused_until = 0;
    if (W.balance_paused_until && now >= W.balance_paused_until)
        W.balance_paused_until = 0;
    /* available: this process takes connections (its count is published);
     * it may still leave the next one to a less loaded process for a
     * moment */
    bool available = W.listeners_open && !W.listeners_paused_until;
    if (W.multi_process && available != W.publishing.load()) {
        W.publishing.store(available);
        balance_set(W.slot, available ? published_count(W.live.load()) : -1);
    } else if (available) {
        publish_balance();
    }
    bool want = available && !W.balance_paused_until;
    if (want == W.listeners_armed)
        return;
    for (listener_item *li : W.listen_items) {
        if (want) {
            /* Level-triggered and not exclusive: every idle worker process
             * wakes for a new connection and the first accept wins, which
             * spreads connections over the processes (an exclusive wake-up
             * would favour one). */
            struct epoll_event ev;
            ev.events = EPOLLIN;
            ev.data.ptr = static_cast<epoll_item *>(li);
            epoll_ctl(W.epfd, EPOLL_CTL_ADD, li->fd, &ev);
        } else {
            epoll_ctl(W.epfd, EPOLL_CTL_DEL, li->fd, nullptr);
        }
    }
    W.listeners_armed = want;
}

/* Publishes to the scoreboard what the connections the loop holds wait
 * for, and whether this worker stops (run with the sweep, about once a
 * second, and at every turn of the loop while stopping). */
void publish_tally() {
    if (W.stopping.load())
        ostrel_scoreboard_worker_stopping();
    unsigned reading = 0, keepalive = 0, writing = 0, closing = 0;
    std::lock_guard<std::mutex> g(W.wait_lock);
    /* A body being gathered counts as reading its request. */
    for (connection *c = W.waiting_head.next; c != &W.waiting_head; c = c->next)
        ++(c->lingering                    ? closing
           : c->sending                    ? writing
           : c->head_begun || c->gathering ? reading
                                           : keepalive);
    ostrel_scoreboard_loop_connections(reading, keepalive, writing, closing);
}

/* After a crowd of connections has gone (slow readers with their queued
 * responses, say), the allocator keeps the memory they used; it goes back
 * to the system once the process holds a quarter of the connections it
 * held at its peak, so that the resident size falls back with the load. */
void return_freed_memory() {
    static long peak = 0;
    long live = W.live.load();
    if (live > peak)
        peak = live;
    if (peak >= 64 && live * 4 <= peak) {
        malloc_trim(0);
        peak = live;
    }
}

void close_worker_listeners() {
    if (!W.listeners_open)
        return;
    ostrel_forget_listen_fds();
    for (listener_item *li : W.listen_items) {
        if (W.listeners_armed)
            epoll_ctl(W.epfd, EPOLL_CTL_DEL, li->fd, nullptr);
        ::close(li->fd);
        delete li;
    }
    W.listen_items.clear();
    W.listeners_open = false;
    W.listeners_armed = false;
    for (listener &l : listeners)
        l.fd = -1;
}

/* Closes the connections whose deadline passed. They are taken off the
 * list under the lock and closed outside it. */
void sweep(long long now) {
    std::vector<connection *> expired, too_slow;
    {
        std::lock_guard<std::mutex> g(W.wait_lock);
        connection *h = &W.waiting_head;
        for (connection *c = h->next; c != h;) {
            connection *nx = c->next;
            if (c->deadline <= now && c->gathering) {
                too_slow.push_back(c);
            } else if (c->deadline <= now && !(c->h2 && ostrel_h2_running(c->h2) > 0)) {
                /* (an HTTP/2 connection waits for its requests running,
                 * as an HTTP/1.1 one does on its thread) */
                list_unlink(c);
                expired.push_back(c);
            }
            c = nx;
        }
    }
    /* A body that fell behind: a thread answers its request 408. */
    for (connection *c : too_slow) {
        /* Out of epoll before a thread owns it: a connection still armed
         * (it has not fired) would report a hang-up even with no events
         * asked for, and the loop would close it under the thread. The
         * thread's hand-back adds it again. */
        epoll_ctl(W.epfd, EPOLL_CTL_DEL, c->fd, nullptr);
        c->gathering = false;
        ostrel_stream_gather_cut(c->b);
        dispatch(c);
    }
    for (connection *c : expired) {
        if (c->sending && c->c)
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, server_of(c),
                             "timed out sending a response to %s (%lld bytes left)",
                             c->c->remote_ip ? c->c->remote_ip : "unknown",
                             ostrel_stream_output_pending(c->b));
        destroy_connection(c, true);
    }
}

/* Graceful stop: no new connections, and every request that reached this
 * process is answered (with Connection: close). Connections idle between
 * keep-alive requests stay a moment for a request already on its way,
 * then close; those still delivering a request head get a short grace;
 * queued responses and bodies being gathered go on within their own
 * bounds; busy ones close after their current request. */
void begin_stop() {
    if (W.stopping.load())
        return;
    ostrel_set_retiring(1);
    close_worker_listeners();
    long long now = ostrel_monotonic_ms();
    std::vector<connection *> h2s;
    {
        std::lock_guard<std::mutex> g(W.wait_lock);
        W.stopping.store(true);
        connection *h = &W.waiting_head;
        for (connection *c = h->next; c != h; c = c->next) {
            if (c->h2) {
                h2s.push_back(c);
                continue;
            }
            if (c->sending || c->gathering || c->lingering)
                continue;
            bool idle_keepalive =
                c->c && c->c->keepalives > 0 && ostrel_stream_input_pending(c->b) == 0;
            long long grace = idle_keepalive ? retire_grace_ms : stop_grace_ms;
            if (c->deadline > now + grace)
                c->deadline = now + grace;
        }
    }
    /* HTTP/2 connections: GOAWAY; their open streams finish, and each
     * closes once it has none (h2_service) */
    for (connection *c : h2s) {
        if (c->h2_closing)
            continue;
        ostrel_h2_shutdown(c->h2);
        h2_service(c);
    }
}

/* A request thread is done with a kept connection: park it in the loop's
 * waiting list with the keep-alive deadline and re-arm it. Returns false
 * when it must be closed instead (stopping, or epoll refused it). */
/* The hand-back of a connection from its request thread to the loop,
 * with the caller holding W.wait_lock and the connection's state set:
 * linked into the waiting list with its deadline and re-armed. False (and
 * unlinked again) when epoll refused it. */
bool hand_back_locked(connection *c, long long deadline) {
    c->deadline = deadline;
    list_link(c);
    c->handed_back.fetch_add(1, std::memory_order_release);
    if (arm(c, EPOLL_CTL_MOD))
        return true;
    list_unlink(c);
    return false;
}

bool park(connection *c) {
    std::lock_guard<std::mutex> g(W.wait_lock);
    /* A part of the next head already here (it came with the last
     * request) has begun that request: it gets the Timeout. While
     * stopping, an idle connection stays only a moment (see begin_stop). */
    c->head_begun = ostrel_stream_input_pending(c->b) > 0;
    return hand_back_locked(c, idle_deadline(c, c->head_begun));
}

/* A request thread is done with a connection whose output is still
 * queued: the loop sends it, then keeps or closes the connection. Returns
 * false when epoll refused it (the caller closes it). */
bool send_from_loop(connection *c, bool keep) {
    std::lock_guard<std::mutex> g(W.wait_lock);
    c->sending = true;
    c->keep_after = keep;
    if (hand_back_locked(c, ostrel_monotonic_ms() + 1000LL * timeout_of(server_of(c), false)))
        return true;
    c->sending = false;
    return false;
}

/* A request thread's request waits for a body its client sends now (it
 * was sent 100 Continue): the loop gathers it, bounded as any gathered
 * body, and then hands the connection on to resume the request. Returns
 * false when epoll refused it (the caller closes it). */
bool gather_from_loop(connection *c) {
    std::lock_guard<std::mutex> g(W.wait_lock);
    c->gathering = true;
    c->resume = true;
    if (hand_back_locked(c, ostrel_stream_gather_deadline(c->b)))
        return true;
    c->gathering = false;
    return false;
}

/* A request thread is done with a connection that must close. When the
 * client may still be sending, its socket goes to the loop for the
 * lingering close (the write side is already shut, the response out);
 * else it closes here at once. */
void finish(connection *c) {
    if (ostrel_stream_shutdown_write(c->b)) {
        std::lock_guard<std::mutex> g(W.wait_lock);
        c->lingering = true;
        if (hand_back_locked(c, ostrel_monotonic_ms() + linger_ms))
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

/* A process a module forks from a worker (to run a program, say) starts
 * with the signal state a fresh program expects, not with the blocked
 * mask and ignored SIGPIPE of the thread that forked it. */
void reset_signals_in_child() {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void worker_fail(const char *what) {
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_EMERG, W.main_server, "worker %ld: %s",
                     (long)::getpid(), what);
    std::fflush(stderr);
    ::_exit(1);
}

} // namespace

void worker_process_main(int worker_index) {
    W.slot = worker_index;
    W.nslots = ostrel_process_conf.server_processes > 0 ? ostrel_process_conf.server_processes : 1;
    W.main_server = ostrel_main_server;
    W.waiting_head.kind = ITEM_CONNECTION;
    W.waiting_head.next = W.waiting_head.prev = &W.waiting_head;

    std::string err;
    if (!drop_privileges(&err))
        worker_fail(err.c_str());

    /* SIGTERM/SIGINT through a signalfd; the master handles SIGHUP. */
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGHUP);
    sigprocmask(SIG_SETMASK, &stop_set, nullptr);
    sigdelset(&stop_set, SIGHUP);
    pthread_atfork(nullptr, nullptr, reset_signals_in_child);
    W.signal_fd = signalfd(-1, &stop_set, SFD_NONBLOCK | SFD_CLOEXEC);
    W.epfd = epoll_create1(EPOLL_CLOEXEC);
    W.wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (W.signal_fd < 0 || W.epfd < 0 || W.wakeup_fd < 0)
        worker_fail("could not set up the event loop");

    W.pchild = ostrel_pool_create_sub(ostrel_pconf);
    ostrel_turn_set_dispatcher(kick_turn);
    ostrel_h2_set_waker(wake_loop);
    W.head_limit = ostrel_largest_head_limit(W.main_server);
    ostrel_stream_set_gather_limit(ostrel_largest_body_limit(W.main_server));
    ostrel_child_init_modules(ostrel_pconf, W.main_server);

    static epoll_item wake_item{ITEM_WAKEUP};
    static epoll_item signal_item{ITEM_SIGNAL};
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_item;
    epoll_ctl(W.epfd, EPOLL_CTL_ADD, W.wakeup_fd, &ev);
    ev.events = EPOLLIN;
    ev.data.ptr = &signal_item;
    epoll_ctl(W.epfd, EPOLL_CTL_ADD, W.signal_fd, &ev);

    std::vector<int> listen_fds;
    for (const listener &l : listeners) {
        listener_item *li = new listener_item();
        li->kind = ITEM_LISTENER;
        li->fd = l.fd;
        li->tls_ctx = l.tls ? l.tls_ctx : nullptr;
        W.listen_items.push_back(li);
        listen_fds.push_back(l.fd);
    }
    ostrel_note_listen_fds(listen_fds.data(), (int)listen_fds.size());
    W.listeners_open = true;
    W.nthreads =
        ostrel_process_conf.threads_per_child > 0 ? ostrel_process_conf.threads_per_child : 16;
    W.multi_process = ostrel_process_conf.server_processes > 1;
    {
        /* this process's share of the CPUs may spin (brief_wait.cpp) */
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        int procs =
            ostrel_process_conf.server_processes > 0 ? ostrel_process_conf.server_processes : 1;
        set_spinners_max(cpus > 0 ? (int)(cpus / procs) : 1);
    }
    ostrel_scoreboard_worker_start(worker_index, W.nthreads);
    update_listeners(ostrel_monotonic_ms());
    int nthreads = W.nthreads;
    try {
        start_threads(nthreads);
    } catch (...) {
        worker_fail("could not start the request threads");
    }

    constexpr int max_events = 256;
    struct epoll_event events[max_events];
    long long next_sweep = ostrel_monotonic_ms() + 1000;
    bool stop_requested = false;
    for (;;) {
        if (W.stopping.load(std::memory_order_relaxed) && W.live == 0)
            break;
        long long now = ostrel_monotonic_ms();
        long long wait_ms = next_sweep - now;
        if (W.listeners_paused_until && W.listeners_paused_until - now < wait_ms)
            wait_ms = W.listeners_paused_until - now;
        if (W.balance_paused_until && W.balance_paused_until - now < wait_ms)
            wait_ms = W.balance_paused_until - now;
        if (wait_ms < 0)
            wait_ms = 0;
        if (wait_ms > 1000)
            wait_ms = 1000;
        if (ostrel_turn_waiting() > 0 && wait_ms > serial_patience_ms)
            wait_ms = serial_patience_ms;
        int n = epoll_wait(W.epfd, events, max_events, (int)wait_ms);
        if (n < 0 && errno != EINTR)
            worker_fail("epoll_wait failed");
        for (int i = 0; i < n; ++i) {
            epoll_item *it = static_cast<epoll_item *>(events[i].data.ptr);
            switch (it->kind) {
            case ITEM_LISTENER:
                if (W.listeners_open)
                    accept_on(static_cast<listener_item *>(it));
                break;
            case ITEM_CONNECTION:
                on_readable(static_cast<connection *>(it), events[i].events);
                break;
            case ITEM_WAKEUP: {
                uint64_t v;
                while (::read(W.wakeup_fd, &v, sizeof v) > 0) {
                }
                break;
            }
            case ITEM_SIGNAL: {
                struct signalfd_siginfo si;
                while (::read(W.signal_fd, &si, sizeof si) == (ssize_t)sizeof si) {
                    if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
                        stop_requested = true;
                }
                break;
            }
            }
        }
        /* after the batch: stopping closes connections whose events may
         * still be in it */
        if (stop_requested)
            begin_stop();
        h2_serve_ready();
        now = ostrel_monotonic_ms();
        release_overdue_serial();
        update_listeners(now);
        if (now >= next_sweep || W.stopping.load(std::memory_order_relaxed)) {
            sweep(now);
            publish_tally();
            return_freed_memory();
            next_sweep = now + 1000;
        }
    }

    stop_threads();
    ostrel_child_exit_modules(ostrel_pconf, W.main_server);
    ostrel_pool_destroy(W.pchild);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace ostrel_server
