/*
 * The worker's event loop: it accepts connections, reads request heads and
 * gathers bodies without blocking, sends what clients could not take at
 * once, closes idle and lingering connections, drives HTTP/2 sessions, and
 * spreads new connections over the worker processes. It hands a
 * connection to a request thread (dispatch, worker_threads.cpp) once a
 * request is ready.
 */
#include "worker_internal.h"

namespace ostrel_server {
namespace worker {

worker_state W;
/* List operations; the caller holds W.wait_lock. */
void list_link(connection *c) {
    connection *h = &W.waiting_head;
    c->next = h->next;
    c->prev = h;
    h->next->prev = c;
    h->next = c;
}

void list_unlink(connection *c) {
    if (!c->prev)
        return;
    c->prev->next = c->next;
    c->next->prev = c->prev;
    c->prev = c->next = nullptr;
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
            if (c->state != conn_state::h2_closing) {
                set_state(c, conn_state::h2_closing);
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
    bool out = c->state == conn_state::sending || ostrel_stream_wants_write(c->b) ||
               (c->h2 && ostrel_h2_wants_write(c->h2));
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
 * armed for input, with the body's deadline). False when the request goes
 * to a thread now (the caller dispatches it). */
bool begin_gathering(connection *c) {
    if (!ostrel_stream_gather_begin(c->b, timeout_of(server_of(c), false)))
        return false;
    if (ostrel_stream_gather_more(c->b) != -2)
        return false;
    set_state(c, conn_state::gathering);
    c->deadline = ostrel_stream_gather_deadline(c->b);
    return arm(c, EPOLL_CTL_MOD);
}

/* The loop owns c (in the list) and c's response is complete and sent:
 * the connection waits for its next request, gets it served at once when
 * it is already buffered, or closes (lingering when the client may still
 * be sending). */
void after_sent(connection *c) {
    if (c->keep_after) {
        if (ostrel_stream_head_ready(c->b, W.head_limit) && ostrel_stream_input_pending(c->b) > 0) {
            set_state(c, conn_state::reading);
            if (!begin_gathering(c))
                dispatch(c);
            return;
        }
        bool head_begun = ostrel_stream_input_pending(c->b) > 0;
        set_state(c, head_begun ? conn_state::reading : conn_state::idle);
        c->deadline = idle_deadline(c, head_begun);
        if (!arm(c, EPOLL_CTL_MOD))
            loop_close(c, true);
        return;
    }
    if (ostrel_stream_shutdown_write(c->b)) {
        set_state(c, conn_state::lingering);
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
    if (c->state == conn_state::h2_closing) {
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
    set_state(c, conn_state::h2);
    if (W.stopping.load())
        ostrel_h2_shutdown(c->h2);
    h2_service(c);
}

/* An HTTP/1.1 request asking for h2c (its whole head buffered): answered
 * 101 and served as stream 1 of an HTTP/2 session. False when it is not
 * one to upgrade (it goes on as HTTP/1.1). */
bool start_h2_upgrade(connection *c) {
    if (c->c->keepalives != 0 || !ostrel_h2_enabled(0) || ostrel_conn_is_secure(c->c))
        return false;
    c->h2 = ostrel_h2_open_upgrade(c->c, W.pchild, c, h2_spawn);
    if (!c->h2)
        return false;
    set_state(c, conn_state::h2);
    if (W.stopping.load())
        ostrel_h2_shutdown(c->h2);
    h2_service(c);
    return true;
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
    switch (c->state) {
    case conn_state::h2:
    case conn_state::h2_closing:
        h2_service(c);
        return;
    case conn_state::sending:
        on_writable(c, events);
        return;
    case conn_state::lingering:
        on_lingering_readable(c);
        return;
    case conn_state::gathering:
        on_gathering_readable(c);
        return;
    case conn_state::reading:
    case conn_state::idle:
    case conn_state::dispatched: /* (never armed) */
        break;
    }
    on_head_readable(c);
}

/* More of the body being gathered: once it is all there (or will never
 * be), a thread takes the request. */
void on_gathering_readable(connection *c) {
    if (ostrel_stream_gather_more(c->b) == -2) {
        c->deadline = ostrel_stream_gather_deadline(c->b);
        if (!arm(c, EPOLL_CTL_MOD))
            loop_close(c, true);
        return;
    }
    dispatch(c);
}

void on_head_readable(connection *c) {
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
        if (n > 0 && c->state == conn_state::idle) {
            set_state(c, conn_state::reading);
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
            if (start_h2_upgrade(c))
                return;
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
    if (!W.multi_process)
        return 64;
    /* A loop whose turns run long (many HTTP/2 streams' frames) looks at
     * its listeners seldom: taking one or a few per turn would leave a
     * burst of new connections in the listen queue for seconds. The
     * balance check before each accept still shares them out. */
    if (W.long_turns)
        return 64;
    /* A process that runs serial work (Perl) serves its connections about
     * one at a time whatever its threads: it takes one per wake-up, so
     * that a burst of keep-alive clients is shared evenly. */
    if (ostrel_serial_work_seen())
        return 1;
    return W.nthreads > 1 ? W.nthreads : 1;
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
    /* (an HTTP/2 session counts as reading: the loop reads its frames) */
    for (connection *c = W.waiting_head.next; c != &W.waiting_head; c = c->next) {
        switch (c->state) {
        case conn_state::lingering:
            ++closing;
            break;
        case conn_state::sending:
            ++writing;
            break;
        case conn_state::idle:
            ++keepalive;
            break;
        default:
            ++reading;
            break;
        }
    }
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
            if (c->deadline <= now && c->state == conn_state::gathering) {
                too_slow.push_back(c);
            } else if (c->deadline <= now &&
                       !(c->state == conn_state::h2 && ostrel_h2_running(c->h2) > 0)) {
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
        ostrel_stream_gather_cut(c->b);
        dispatch(c);
    }
    for (connection *c : expired) {
        if (c->state == conn_state::sending && c->c)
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
            if (c->state == conn_state::h2) {
                h2s.push_back(c);
                continue;
            }
            if (c->state != conn_state::reading && c->state != conn_state::idle)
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
        if (c->state == conn_state::h2_closing)
            continue;
        ostrel_h2_shutdown(c->h2);
        h2_service(c);
    }
}

/* The event loop of the worker process, until its graceful stop has let
 * every connection go. */
void run_event_loop() {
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
        long long turn_began = n > 0 ? ostrel_monotonic_ms() : 0;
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
        if (n > 0)
            W.long_turns = now - turn_began > long_turn_ms;
        release_overdue_serial();
        update_listeners(now);
        if (now >= next_sweep || W.stopping.load(std::memory_order_relaxed)) {
            sweep(now);
            publish_tally();
            return_freed_memory();
            next_sweep = now + 1000;
        }
    }
}

} // namespace worker
} // namespace ostrel_server
