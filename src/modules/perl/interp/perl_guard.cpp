/*
 * What a misbehaving Perl handler may do to its worker process, and what
 * it may not.
 *
 * CORE::exit. Perl's own exit unwinds to the outermost level of the
 * interpreter and ends the program with the C library's exit, which in a
 * threaded server aborts the process under every other connection. The
 * exit operator is replaced when the interpreter starts (before any code
 * is compiled): in a handler it ends the request as Ostrel::exit does,
 * logs that the handler called CORE::exit, and retires the worker, which
 * finishes its other requests and is replaced. Outside a request (start-up
 * code in the master) it is Perl's exit.
 *
 * fork. A process forked inside a handler is a copy of the whole worker;
 * it must never go on as one. `exit` and `CORE::exit` in it end it as in
 * any Perl program (Perl's buffered handles are flushed; END blocks and
 * destructors do not run, so that nothing of the parent's state, a
 * database handle say, is torn down from the child), and a child that
 * returns from Perl into the server ends at once, writing nothing. In the
 * child the client's socket is replaced by /dev/null from the moment of
 * the fork, so that not even $r->print there reaches the client. The
 * fork operator is replaced too, to note the children's ids: a child that
 * its handler did not wait for is reaped once its request has ended (at
 * the end of every later request and once a second), never before, so
 * that `waitpid` in the handler that forked it still gets its status.
 * `system`, backticks and piped opens wait for their own children and are
 * not touched; nor are processes that other modules start.
 *
 * Time. The outermost handler call of a request is timed: past its limit
 * (PerlHandlerTimeout, or the server's Timeout where that is shorter) a
 * watchdog thread asks the interpreter to stop, the way a signal does: it
 * marks a signal pending (Perl looks at that between operations and in
 * its retry loops around interrupted system calls, where its signal
 * despatch hook, replaced here, raises the error in the handler) and
 * sends the request thread a real-time signal whose handler does
 * nothing, so that a system call the handler waits in (sleep, select, a
 * read) returns at once. The error ends the handler like any other: a 500
 * and its text, naming the handler, in the error log. It is raised again
 * every second while the call lasts (a handler's eval may catch it).
 * A call that is still running the grace period after its limit is stuck
 * where Perl cannot stop it (inside C code): the worker retires, and once
 * a second grace period has passed it ends at once, losing only its own
 * requests; the master replaces it.
 */
#include "interp/perl_guard.h"
#include "config/perl_directives.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr int default_limit_s = 60;
constexpr int default_grace_s = 10;
constexpr long long refire_ms = 1000;
constexpr long long tick_ms = 100;

int interrupt_signal() {
    return SIGRTMIN + 6;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- configuration ---- */

struct limits {
    int limit = default_limit_s;
    int grace = default_grace_s;
};

/* Per server record, written while the configuration is read (in the
 * master, before any worker runs), read by request threads. */
std::unordered_map<const server_rec *, limits> configured;

void forget_limits(void *data) {
    configured.erase(static_cast<const server_rec *>(data));
}

limits limits_for(const server_rec *s) {
    auto it = configured.find(s);
    if (it == configured.end() && s != ostrel_main_server)
        it = configured.find(ostrel_main_server);
    return it == configured.end() ? limits() : it->second;
}

bool parse_seconds(const char *text, int *out) {
    if (!text || !*text)
        return false;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end || v < 0 || v > 86400 * 365)
        return false;
    *out = (int)v;
    return true;
}

/* ---- the timed call ---- */

/* At most one call is timed at a time: the interpreter lock serialises
 * Perl work, and only the outermost call of a request is timed. */
struct timed_call {
    bool active = false;
    unsigned long gen = 0;
    pthread_t thread{};
    long long deadline = 0, next_fire = 0, give_up = 0, hard_stop = 0;
    int limit = 0, grace = 0, fired = 0;
    bool retiring = false;
    const server_rec *server = nullptr;
    char handler[200] = "";
    char uri[200] = "";
};

std::mutex call_mutex;
timed_call current;
unsigned long next_gen = 0;
/* The call the pending interruption is meant for (0: none), and its text. */
std::atomic<unsigned long> interrupt_for{0};
char interrupt_text[1024];

thread_local int t_depth = 0;
thread_local unsigned long t_timed_gen = 0;
thread_local bool t_signal_open = false;

PerlInterpreter *watched_perl = nullptr;
/* The watchdog thread and the signal handler are set up in this process
 * (a forked process has no watchdog: cleared in every child). */
std::atomic<bool> machinery_running{false};
std::mutex machinery_mutex;

/* A process forked while this thread was inside a handler call. */
bool forked_child = false;

Perl_ppaddr_t orig_pp_exit = nullptr;
Perl_ppaddr_t orig_pp_fork = nullptr;

/* ---- children ---- */

struct child_rec {
    pid_t pid;
    bool request_ended;
};
std::mutex child_mutex;
std::vector<child_rec> children;

void reap_ended_children() {
    std::lock_guard<std::mutex> g(child_mutex);
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const child_rec &c) {
                                      if (!c.request_ended)
                                          return false;
                                      int status;
                                      pid_t got = ::waitpid(c.pid, &status, WNOHANG);
                                      /* gone (reaped here or by Perl code) or exited */
                                      return got == c.pid || (got < 0 && errno == ECHILD);
                                  }),
                   children.end());
}

void note_child(pid_t pid) {
    std::lock_guard<std::mutex> g(child_mutex);
    children.push_back(child_rec{pid, false});
}

/* In a process forked inside a handler: the client's socket is replaced
 * by /dev/null in this process (the parent's is untouched), so that
 * nothing the child does, $r->print included, reaches the client, and the
 * server's listening sockets are closed in it, so that a child that lives
 * on does not hold the server's ports. */
void after_fork_in_child() {
    machinery_running.store(false, std::memory_order_relaxed);
    if (t_depth == 0)
        return;
    forked_child = true;
    ostrel_forked_by_handler();
    request_rec *r = perl_request_rec(nullptr);
    if (!r || !r->connection || !r->connection->client)
        return;
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        return;
    for (int dir : {B_RD, B_WR}) {
        int fd = ostrel_bfileno(r->connection->client, dir);
        if (fd >= 0 && fd != devnull)
            ::dup3(devnull, fd, O_CLOEXEC);
    }
    ::close(devnull);
}

/* ---- the watchdog ---- */

void on_interrupt_signal(int) {
    /* Nothing: the signal only makes a waiting system call return. */
}

void copy_text(char *dst, size_t size, const char *src) {
    std::snprintf(dst, size, "%s", src ? src : "");
}

/* The handler's name, for the log: its entry as configured, or the name of
 * the sub a code reference points at. */
void describe_handler(pTHX_ SV *h, char *out, size_t size) {
    if (h && SvROK(h) && SvTYPE(SvRV(h)) == SVt_PVCV) {
        CV *cv = (CV *)SvRV(h);
        GV *gv = CvGV(cv);
        if (gv && GvSTASH(gv) && HvNAME(GvSTASH(gv)))
            std::snprintf(out, size, "%s::%s", HvNAME(GvSTASH(gv)), GvNAME(gv));
        else
            copy_text(out, size, "(anonymous sub)");
    } else if (h && SvPOK(h)) {
        copy_text(out, size, SvPVX(h));
    } else {
        copy_text(out, size, "(handler)");
    }
}

void interrupt_current(long long now) {
    timed_call &c = current;
    c.fired++;
    c.next_fire = now + refire_ms;
    std::snprintf(interrupt_text, sizeof interrupt_text,
                  "Timeout: the Perl handler %s (%s) ran longer than its limit of %d s and was "
                  "interrupted",
                  c.handler, c.uri, c.limit);
    interrupt_for.store(c.gen);
    /* The interpreter's own flag (this thread has no Perl context). */
    if (watched_perl)
        watched_perl->Isig_pending = 1;
    pthread_kill(c.thread, interrupt_signal());
}

[[noreturn]] void watchdog_main() {
    for (;;) {
        struct timespec ts = {0, tick_ms * 1000000};
        nanosleep(&ts, nullptr);
        long long now = now_ms();
        /* What to log is made under the lock (the call's names go with
         * it) and written after it, so that a slow log write does not
         * hold up the calls that take the lock. */
        char text[1024];
        text[0] = '\0';
        const server_rec *server = nullptr;
        bool retire = false, end_now = false;
        {
            std::lock_guard<std::mutex> g(call_mutex);
            timed_call &c = current;
            if (c.active && now >= c.next_fire)
                interrupt_current(now);
            if (c.active && !c.retiring && now >= c.give_up) {
                c.retiring = true;
                c.hard_stop = now + 1000LL * c.grace;
                std::snprintf(text, sizeof text,
                              "the Perl handler %s (%s) is still running %d s after it was "
                              "interrupted (stuck outside Perl code): this worker process "
                              "retires and is replaced",
                              c.handler, c.uri, c.grace);
                retire = true;
            } else if (c.active && c.retiring && now >= c.hard_stop) {
                std::snprintf(text, sizeof text,
                              "the Perl handler %s (%s) never returned: worker process %ld "
                              "ends now",
                              c.handler, c.uri, (long)::getpid());
                end_now = true;
            }
            server = c.server;
        }
        if (retire || end_now)
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, server, "%s",
                             text);
        if (retire)
            ostrel_child_retire();
        if (end_now)
            ::_exit(1);
        reap_ended_children();
    }
}

/* The watchdog thread and the signal handler, once per process that
 * serves requests (a worker forked from the master starts its own). */
void start_machinery() {
    std::lock_guard<std::mutex> g(machinery_mutex);
    if (machinery_running.load(std::memory_order_relaxed))
        return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: a waiting call must return */
    sigaction(interrupt_signal(), &sa, nullptr);
    /* The watchdog takes no signal: every one is blocked in it. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(watchdog_main).detach();
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    machinery_running.store(true, std::memory_order_release);
}

void open_signal_for_thread() {
    if (t_signal_open)
        return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, interrupt_signal());
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    t_signal_open = true;
}

/* ---- Perl's hooks ---- */

void guard_signalhook(pTHX) {
    Perl_despatch_signals(aTHX);
    unsigned long gen = interrupt_for.load();
    if (gen == 0 || gen != t_timed_gen)
        return;
    interrupt_for.store(0);
    char text[sizeof interrupt_text];
    {
        std::lock_guard<std::mutex> g(call_mutex);
        std::memcpy(text, interrupt_text, sizeof text);
    }
    croak("%s", text);
}

/* The exit status pp_exit would take from the stack (popping it). */
int take_exit_status(pTHX) {
    dSP;
    int status = 0;
    if ((PL_op->op_private & OPpARG4_MASK) >= 1) {
        SV *sv = POPs;
        status = sv ? (int)SvIV(sv) : 0;
        PUTBACK;
    }
    return status;
}

/* The handler running now, for the log ("" when the call is not timed). */
void current_handler(char *out, size_t size) {
    std::lock_guard<std::mutex> g(call_mutex);
    copy_text(out, size, current.active && t_timed_gen == current.gen ? current.handler : "");
}

/* CORE::exit or POSIX::_exit in a handler of the worker: the request ends
 * as with Ostrel::exit, and the worker retires. Does not return. */
[[noreturn]] void end_request_by_exit(pTHX_ request_rec *r, int status, const char *how) {
    char handler[200];
    current_handler(handler, sizeof handler);
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO, r->server,
                     "the Perl handler %s%s(%s) called %s(%d): the request ends as with "
                     "Ostrel::exit, and worker process %ld retires once its other requests are "
                     "done",
                     handler, *handler ? " " : "", r->uri ? r->uri : "", how, status,
                     (long)::getpid());
    ostrel_child_retire();
    if (r->connection && !r->connection->aborted)
        ostrel_rflush(r);
    tolvane_halt_request(status);
    std::abort(); /* not reached: tolvane_halt_request dies */
}

OP *guard_pp_exit(pTHX) {
    if (forked_child)
        tolvane_child_exit(take_exit_status(aTHX));
    request_rec *r = t_depth > 0 ? perl_request_rec(nullptr) : nullptr;
    if (!r)
        return orig_pp_exit(aTHX);
    end_request_by_exit(aTHX_ r, take_exit_status(aTHX), "CORE::exit");
}

/* POSIX::_exit ends the process at once, without unwinding: in a worker
 * that would take every other request of the process with it. Its XSUB
 * is replaced once POSIX is loaded (checked when a file or string eval
 * has been run, which is where a module's XSUBs come from). */
XSUBADDR_t orig_posix_exit = nullptr;
Perl_ppaddr_t orig_pp_leaveeval = nullptr;
bool posix_exit_replaced = false;

void guard_posix_exit(pTHX_ CV *cv) {
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "status");
    int status = (int)SvIV(ST(0));
    request_rec *r = !forked_child && t_depth > 0 ? perl_request_rec(nullptr) : nullptr;
    if (!r) {
        /* a forked child or code outside a request: the real _exit */
        PUSHMARK(MARK);
        orig_posix_exit(aTHX_ cv);
        return;
    }
    PL_stack_sp = MARK;
    end_request_by_exit(aTHX_ r, status, "POSIX::_exit");
}

void replace_posix_exit(pTHX) {
    CV *cv = get_cv("POSIX::_exit", 0);
    if (!cv || !CvISXSUB(cv))
        return;
    if (CvXSUB(cv) != guard_posix_exit) {
        orig_posix_exit = CvXSUB(cv);
        CvXSUB(cv) = guard_posix_exit;
    }
    posix_exit_replaced = true;
}

OP *guard_pp_leaveeval(pTHX) {
    OP *next = orig_pp_leaveeval(aTHX);
    if (!posix_exit_replaced)
        replace_posix_exit(aTHX);
    return next;
}

OP *guard_pp_fork(pTHX) {
    OP *next = orig_pp_fork(aTHX);
    if (!forked_child) {
        dSP;
        SV *pid = TOPs;
        if (pid && SvOK(pid) && SvIV(pid) > 0)
            note_child((pid_t)SvIV(pid));
    }
    return next;
}

} // namespace

/* ---- interface ---- */

void tolvane_guard_install(pTHX) {
    watched_perl = my_perl;
    PL_signalhook = guard_signalhook;
    tolvane_output_install(aTHX);
    tolvane_directives_install(aTHX);
    tolvane_replace_op(OP_EXIT, guard_pp_exit, &orig_pp_exit);
    tolvane_replace_op(OP_FORK, guard_pp_fork, &orig_pp_fork);
    posix_exit_replaced = false;
    tolvane_replace_op(OP_LEAVEEVAL, guard_pp_leaveeval, &orig_pp_leaveeval);
    static bool atfork_done = false;
    if (!atfork_done) {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        atfork_done = true;
    }
}

void tolvane_guard_remove(void) {
    /* The operator table belongs to the Perl library, which may outlive
     * this module's code. */
    tolvane_output_remove();
    tolvane_directives_remove();
    tolvane_restore_op(OP_EXIT, guard_pp_exit, orig_pp_exit);
    tolvane_restore_op(OP_FORK, guard_pp_fork, orig_pp_fork);
    tolvane_restore_op(OP_LEAVEEVAL, guard_pp_leaveeval, orig_pp_leaveeval);
    watched_perl = nullptr;
}

int tolvane_call_enter(request_rec *r, SV *handler) {
    int depth = t_depth++;
    if (depth > 0 || !r || !r->connection || !r->server || forked_child || !watched_perl)
        return depth;
    limits lim = limits_for(r->server);
    int limit = lim.limit;
    if (r->server->timeout > 0 && (limit <= 0 || r->server->timeout < limit))
        limit = r->server->timeout;
    if (limit <= 0)
        return depth;
    if (!machinery_running.load(std::memory_order_acquire))
        start_machinery();
    open_signal_for_thread();
    long long now = now_ms();
    std::lock_guard<std::mutex> g(call_mutex);
    timed_call &c = current;
    c.active = true;
    c.gen = ++next_gen;
    c.thread = pthread_self();
    c.limit = limit;
    c.grace = lim.grace > 0 ? lim.grace : 1;
    c.deadline = c.next_fire = now + 1000LL * limit;
    c.give_up = c.deadline + 1000LL * c.grace;
    c.fired = 0;
    c.retiring = false;
    c.server = r->server;
    {
        dTHX;
        describe_handler(aTHX_ handler, c.handler, sizeof c.handler);
    }
    copy_text(c.uri, sizeof c.uri, r->uri);
    t_timed_gen = c.gen;
    return depth;
}

void tolvane_call_leave(int depth) {
    t_depth = depth;
    if (depth > 0 || t_timed_gen == 0)
        return;
    std::lock_guard<std::mutex> g(call_mutex);
    if (current.active && current.gen == t_timed_gen)
        current.active = false;
    unsigned long mine = t_timed_gen;
    interrupt_for.compare_exchange_strong(mine, 0);
    t_timed_gen = 0;
}

bool tolvane_catch_exit(request_rec *r, void (*run)(void *), void *data) {
    dTHX;
    int depth = t_depth;
    I32 scope = PL_scopestack_ix;
    SSize_t sp = PL_stack_sp - PL_stack_base;
    I32 *mark = PL_markstack_ptr;
    int ret;
    dJMPENV;
    JMPENV_PUSH(ret);
    if (ret == 0)
        run(data);
    JMPENV_POP;
    if (ret == 0)
        return false;
    /* Only Perl's exit (code 2) comes here past every eval; outside a
     * request, or in a forked child, it goes on as Perl's exit. */
    if (ret != 2 || forked_child || !r || !r->connection)
        JMPENV_JUMP(ret);
    /* Perl unwound its contexts and saved values to the outermost level;
     * the scopes and stacks of the calls it left are given back. */
    while (PL_scopestack_ix > scope)
        LEAVE;
    PL_stack_sp = PL_stack_base + sp;
    PL_markstack_ptr = mark;
    FREETMPS;
    char handler[200];
    current_handler(handler, sizeof handler);
    tolvane_call_leave(depth);
    tolvane_halt_done();
    sv_setpvs(ERRSV, "");
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server,
                     "the Perl handler %s%s(%s) ended the interpreter's run (out of memory, "
                     "or Perl's exit called from C code): the request ends with 500, and worker "
                     "process %ld retires once its other requests are done",
                     handler, *handler ? " " : "", r->uri ? r->uri : "", (long)::getpid());
    ostrel_child_retire();
    if (!r->main)
        ostrel_response_cut(r);
    return true;
}

bool tolvane_in_forked_child(void) {
    return forked_child;
}

void tolvane_child_exit(int status) {
    PerlIO_flush((PerlIO *)nullptr);
    ::_exit(status & 0xff);
}

void tolvane_reap_children(void) {
    {
        std::lock_guard<std::mutex> g(child_mutex);
        if (children.empty())
            return;
        for (child_rec &c : children)
            c.request_ended = true;
    }
    reap_ended_children();
}

const char *tolvane_cmd_handler_timeout(cmd_parms *cmd, void *, const char *limit,
                                        const char *grace) {
    limits l;
    if (!parse_seconds(limit, &l.limit))
        return "PerlHandlerTimeout takes a number of seconds (0: only Timeout limits a handler)";
    if (grace && (!parse_seconds(grace, &l.grace) || l.grace == 0))
        return "PerlHandlerTimeout: the grace period is a positive number of seconds";
    bool fresh = configured.find(cmd->server) == configured.end();
    configured[cmd->server] = l;
    if (fresh)
        ostrel_register_cleanup(cmd->pool, cmd->server, forget_limits, ostrel_null_cleanup);
    return nullptr;
}
