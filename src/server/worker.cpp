/*
 * A worker process: one event-loop thread (this process's main thread)
 * and a pool of request threads. This file sets the process up and ends
 * it; the loop is worker_loop.cpp, the threads worker_threads.cpp, and
 * what they share worker_internal.h.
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
 * (disarmed, not in the list); its state (conn_state, worker_internal.h)
 * says which, and what it waits for. A thread gives a kept connection back by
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
#include "worker_internal.h"

namespace ostrel_server {

using namespace worker;

namespace {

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

} // namespace

namespace worker {

[[noreturn]] void worker_fail(const char *what) {
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_EMERG, W.main_server, "worker %ld: %s",
                     (long)::getpid(), what);
    std::fflush(stderr);
    ::_exit(1);
}

[[noreturn]] void illegal_transition(const connection *c, conn_state to) {
    std::fprintf(stderr, "worker %ld: connection %p: illegal state change %d -> %d\n",
                 (long)::getpid(), static_cast<const void *>(c), (int)c->state, (int)to);
    std::fflush(stderr);
    std::abort();
}

} // namespace worker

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

    run_event_loop();

    stop_threads();
    ostrel_child_exit_modules(ostrel_pconf, W.main_server);
    ostrel_pool_destroy(W.pchild);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace ostrel_server
