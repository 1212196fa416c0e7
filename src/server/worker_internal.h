/*
 * The worker process's shared parts: the records of its connections, of
 * its event loop and of its request threads, and the functions its three
 * files call across: worker_loop.cpp (the event loop), worker_threads.cpp
 * (the request threads and the hand-offs between them and the loop) and
 * worker.cpp (the process's set-up and end, and the overview of it all).
 */
#ifndef OSTREL_SERVER_WORKER_INTERNAL_H
#define OSTREL_SERVER_WORKER_INTERNAL_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
namespace worker {

/* What an epoll registration points at. */
enum item_kind { ITEM_LISTENER, ITEM_CONNECTION, ITEM_WAKEUP, ITEM_SIGNAL };

struct epoll_item {
    item_kind kind;
};

struct listener_item : epoll_item {
    int fd;
    void *tls_ctx = nullptr; /* a TLS listener's default context */
};

/* What a connection is doing, and so who holds it. The loop holds it in
 * the first six (reading to h2; it is in the waiting list, and armed in
 * epoll while it waits for its socket); in h2_closing it holds it out of
 * both, until its streams' requests end; in dispatched a request thread
 * does (or the threads' queue, or the serial turn where it is parked).
 * Changed only by set_state, along the transitions legal_transition lets
 * through: a request thread sets the state it hands the connection back
 * in before it re-arms it, the loop the others. */
enum class conn_state : unsigned char {
    reading,    /* a request head is being read (a new connection's too, its
                 * TLS handshake included): the deadline is Timeout */
    idle,       /* kept between requests, nothing of the next head yet: the
                 * deadline is KeepAliveTimeout */
    gathering,  /* the request's body is gathered before a thread takes it */
    sending,    /* the last response's queued output is sent; then the
                 * connection is kept (keep_after) or closed */
    lingering,  /* response sent, write side shut: input is drained */
    h2,         /* an HTTP/2 session, which the loop drives */
    h2_closing, /* its client gone, requests of it still run: it goes when
                 * the last one ends */
    dispatched, /* a request is ready or running (a stream's request as
                 * soon as it is made) */
};

/* The transitions: the loop's reading of a head ends in a body to gather,
 * a request, or an HTTP/2 session; a request thread hands a connection
 * back kept, sending, gathering or lingering, and takes it back when
 * epoll refuses it; the loop's sending ends kept or lingering. */
constexpr bool legal_transition(conn_state from, conn_state to) {
    switch (from) {
    case conn_state::idle:
    case conn_state::reading:
        return to == conn_state::reading || to == conn_state::gathering ||
               to == conn_state::dispatched || to == conn_state::h2;
    case conn_state::gathering:
        return to == conn_state::dispatched;
    case conn_state::dispatched:
        return to != conn_state::h2 && to != conn_state::h2_closing && to != from;
    /* (to dispatched, below: a hand-back epoll refused) */
    case conn_state::sending:
        return to == conn_state::reading || to == conn_state::idle || to == conn_state::lingering ||
               to == conn_state::dispatched;
    case conn_state::lingering:
        return to == conn_state::dispatched;
    case conn_state::h2:
        return to == conn_state::h2_closing;
    case conn_state::h2_closing:
        return false;
    }
    return false;
}

struct connection : epoll_item {
    connection *prev = nullptr, *next = nullptr; /* the waiting list (linked: prev set) */
    int fd = -1;
    pool *p = nullptr;
    BUFF *b = nullptr;
    conn_rec *c = nullptr;
    long long deadline = 0; /* monotonic ms, while waiting */
    conn_state state = conn_state::reading;
    /* The rest are attributes beside the state, not phases of their own. */
    /* What sending ends in: the connection is kept, or closed (set with
     * sending, by the thread that hands it back). */
    bool keep_after = false;
    /* The request the next thread runs already went through its phases
     * up to the handler (its client waited for 100 Continue): the thread
     * resumes it. Set with gathering, read once dispatched. */
    bool resume = false;
    /* Stored (release) by a request thread before it re-arms the
     * connection, loaded (acquire) by the loop when it fires: orders the
     * thread's writes to the stream before the loop's reads in the
     * language's terms, not only through the kernel's epoll locks. */
    std::atomic<unsigned> handed_back{0};
    /* Its last request ran serial work (Perl): its next ones wait for the
     * serial turn parked there, not on a thread (see dispatch), whatever
     * the state it waits for them in. */
    bool serial = false;
    /* The serial turn's ticket of the request it is ready with: taken when
     * the request became ready (its head and any body buffered). */
    unsigned long long ticket = 0;
    /* How long the read-ahead spins for its next request (brief_wait.cpp). */
    long spin_ns = first_spin_ns();
    /* HTTP/2 (src/core/http2/): the session of a connection that speaks
     * it (in h2 and h2_closing), which the loop drives. A stream's request
     * is a connection of its own, with fd -1 and the token its end is
     * reported with. */
    ostrel_h2_conn *h2 = nullptr;
    void *h2_token = nullptr;
    long h2_progress = -1; /* ostrel_h2_progress when the deadline was set */
    /* An HTTP/2 connection's last stream ran serial work: its next ones
     * wait for the serial turn parked, holding no thread (as `serial`);
     * set by the threads of its streams, which it outlives (so atomic:
     * they store it while the loop drives the session). */
    std::atomic<bool> h2_serial{false};
    connection *h2_parent = nullptr; /* a stream's request: its connection */
};

/* The one way a connection's state changes. Builds with
 * OSTREL_CHECK_STATES (the sanitizer build) stop at an illegal
 * transition. */
[[noreturn]] void illegal_transition(const connection *c, conn_state to); /* worker.cpp */
inline void set_state(connection *c, conn_state to) {
#ifdef OSTREL_CHECK_STATES
    if (!legal_transition(c->state, to))
        illegal_transition(c, to);
#endif
    c->state = to;
}

/* How many pipelined requests one thread serves in a row before the
 * connection goes to the back of the queue (so one client cannot hold a
 * thread while others wait). */
constexpr int max_pipelined_in_a_row = 16;
/* A turn of the event loop longer than this (it is well under a
 * millisecond as a rule) makes the loop take new connections in larger
 * batches (see accept_batch). */
constexpr long long long_turn_ms = 5;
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
    bool long_turns = false;              /* the last turn of the loop took over long_turn_ms */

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
    int waking = 0; /* threads given work and woken, not yet running */
    std::atomic<int> queued{0}; /* queue.size(), read without the lock */
    std::vector<std::thread> threads;

    std::atomic<bool> stopping{false};

    /* This worker's slot in the table that spreads connections over the
     * processes, and whether it publishes its count there (it accepts). */
    int slot = 0;
    int nslots = 1;
    std::atomic<bool> publishing{false};
};

extern worker_state W; /* worker_loop.cpp */

/* worker_loop.cpp: connections, balance, the loop's events and its run. */
void list_link(connection *c);
void list_unlink(connection *c);
int timeout_of(const server_rec *s, bool keepalive_idle);
const server_rec *server_of(const connection *c);
void wake_loop();
bool threads_all_busy();
long published_count(long live);
void publish_balance();
void destroy_connection(connection *c, bool abrupt);
void loop_close(connection *c, bool abrupt);
void release_overdue_serial();
bool arm(connection *c, int op);
void on_lingering_readable(connection *c);
long long idle_deadline(const connection *c, bool head_begun);
bool begin_gathering(connection *c);
void after_sent(connection *c);
void on_writable(connection *c, uint32_t events);
int h2_spawn(void *owner, conn_rec *sc, pool *p, void *token);
void h2_service(connection *c);
void start_h2(connection *c);
void h2_serve_ready();
void on_readable(connection *c, uint32_t events);
void on_gathering_readable(connection *c);
void on_head_readable(connection *c);
int accept_batch();
void accept_on(listener_item *li);
void update_listeners(long long now);
void publish_tally();
void return_freed_memory();
void close_worker_listeners();
void sweep(long long now);
void begin_stop();
void run_event_loop();

/* worker_threads.cpp: hand-offs, the threads' order of work, the
 * read-ahead, the requests of a connection, hand-backs to the loop. */
void hand_to_thread(connection *c);
unsigned long long queue_front_ticket_locked();
connection *next_connection(idle_thread &self);
int kick_turn();
void end_turn(connection *c);
void dispatch(connection *c);
bool hand_back_locked(connection *c, conn_state state, long long deadline);
bool park(connection *c);
bool send_from_loop(connection *c, bool keep);
bool gather_from_loop(connection *c);
void finish(connection *c);
bool others_wait(const connection *c);
bool read_ahead(connection *c);
bool next_on_thread(connection *c);
void request_thread();
void start_threads(int n);
void stop_threads();

/* worker.cpp */
[[noreturn]] void worker_fail(const char *what);

} // namespace worker
} // namespace ostrel_server

#endif
