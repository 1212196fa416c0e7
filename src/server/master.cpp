/*
 * The master process: reads the configuration, binds the listeners,
 * writes the PID file, forks the worker processes and replaces those that
 * die, and turns SIGTERM/SIGINT into a graceful stop and SIGHUP into a
 * restart. Signals arrive through a signalfd, so nothing runs inside a
 * signal handler; the master itself serves no requests.
 *
 * A restart first reads the file in a throw-away child: a file that no
 * longer reads is reported and the running configuration stays. Then it
 * tells the running workers to stop gracefully (they finish
 * what they serve and exit on their own time), reads the configuration
 * afresh, keeps the listeners whose address stays open throughout (a
 * connection arriving meanwhile waits in the listen queue), and forks a
 * new set of workers.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "server.h"
#include "status/scoreboard.h"

namespace ostrel_server {

namespace {

/* How long a graceful stop or restart may take before the workers still
 * busy are killed (GracefulShutdownTimeout). */
constexpr int graceful_default_s = 30;

long long graceful_ms() {
    int s = ostrel_process_conf.graceful_timeout;
    return 1000LL * (s > 0 ? s : graceful_default_s);
}
/* At most one replacement worker per this interval. */
constexpr long long respawn_interval_ms = 1000;

struct worker_info {
    int generation;
    int index;
    long long stop_by = 0; /* told to stop: killed if still running then */
};

struct master_state {
    std::string confname;
    int signal_fd = -1;
    pid_t pid = 0;
    int generation = 0;
    std::map<pid_t, worker_info> workers;
    std::vector<int> missing; /* indexes of the current generation to respawn */
    long long last_respawn = 0;
    bool stopping = false;
    bool killed = false;
    long long stop_deadline = 0;
    int exit_status = 0;
    bool config_ok = false; /* false after a failed restart read */
};

master_state M;

/* The server to log to: none once a failed restart left no configuration. */
server_rec *log_server() {
    return M.config_ok ? ostrel_main_server : nullptr;
}

int wanted_processes() {
    return ostrel_process_conf.server_processes > 0 ? ostrel_process_conf.server_processes : 1;
}

/* Forks one worker of the current generation. */
bool spawn_worker(int index) {
    balance_set(index, -1);
    pid_t pid = ::fork();
    if (pid < 0) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, log_server(),
                         "could not fork a worker process");
        return false;
    }
    if (pid == 0) {
        ::close(M.signal_fd);
        /* A worker must not outlive a master that was killed outright. */
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != M.pid)
            ::_exit(0);
        worker_process_main(index);
    }
    M.workers[pid] = worker_info{M.generation, index};
    return true;
}

void spawn_generation() {
    M.missing.clear();
    ostrel_scoreboard_create();
    int n = wanted_processes();
    for (int i = 0; i < n; ++i)
        if (!spawn_worker(i))
            M.missing.push_back(i);
    M.last_respawn = ostrel_monotonic_ms();
}

void signal_workers(int sig, bool only_current) {
    long long by = ostrel_monotonic_ms() + graceful_ms();
    for (auto &w : M.workers)
        if (!only_current || w.second.generation == M.generation) {
            ::kill(w.first, sig);
            if (sig == SIGTERM && !w.second.stop_by)
                w.second.stop_by = by;
        }
}

/* Old workers still busy past their graceful bound are stopped. */
void kill_overdue_workers(long long now) {
    for (auto &w : M.workers) {
        if (!w.second.stop_by || now < w.second.stop_by || w.second.stop_by < 0)
            continue;
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO, log_server(),
                         "worker %ld still busy after GracefulShutdownTimeout, killing it",
                         (long)w.first);
        ::kill(w.first, SIGKILL);
        w.second.stop_by = -1;
    }
}

bool workers_stopping() {
    for (const auto &w : M.workers)
        if (w.second.stop_by > 0)
            return true;
    return false;
}

void reap_workers() {
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        ostrel_scoreboard_worker_exited(pid);
        auto it = M.workers.find(pid);
        if (it == M.workers.end())
            continue; /* a process a module started */
        worker_info w = it->second;
        M.workers.erase(it);
        if (w.generation == M.generation)
            balance_set(w.index, -1);
        if (M.stopping || w.generation != M.generation)
            continue; /* told to stop */
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            /* it retired on its own (finished its work first): replace it */
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_NOTICE | OSTREL_LOG_NOERRNO, log_server(),
                             "worker %ld retired, starting another", (long)pid);
        else if (WIFSIGNALED(status))
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, log_server(),
                             "worker %ld exited on signal %d", (long)pid, WTERMSIG(status));
        else
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, log_server(),
                             "worker %ld exited with status %d", (long)pid, WEXITSTATUS(status));
        M.missing.push_back(w.index);
    }
}

void begin_stop(int status) {
    if (M.stopping)
        return;
    M.stopping = true;
    M.exit_status = status;
    M.stop_deadline = ostrel_monotonic_ms() + graceful_ms();
    M.missing.clear();
    signal_workers(SIGTERM, false);
    /* New connections are no longer taken once the workers have closed
     * their copies too. */
    close_listeners();
}

void force_stop() {
    if (M.killed)
        return;
    M.killed = true;
    signal_workers(SIGKILL, false);
}

/* Everything after a successful read: logs, listeners, identity, PID
 * file. Returns false with *err ("could not bind to ...") on failure. */
bool apply_configuration(std::string *err) {
    if (const char *e = ostrel_open_logs(ostrel_main_server, ostrel_pconf)) {
        *err = e;
        return false;
    }
    if (!sync_listeners(ostrel_main_server, err))
        return false;
    if (!resolve_identity(err))
        return false;
    if (!write_pid_file(configured_pid_file(), err))
        return false;
    return true;
}

void redirect_stderr_to_log() {
    if (ostrel_main_server && ostrel_main_server->error_log_fd > STDERR_FILENO)
        ostrel_error_log2stderr(ostrel_main_server);
}

/* Reads the configuration file in a forked child and opens its new
 * listeners there, so that a file broken since the last start (or a new
 * Listen on a busy port) is found before the running configuration is
 * thrown away. The child never clears or serves anything: it reads into
 * pools of its own and exits. Returns false with *err set when the file
 * does not read. */
bool configuration_reads(std::string *err) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return true; /* cannot check: let the restart itself report */
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return true;
    }
    if (pid == 0) {
        ::close(fds[0]);
        pool *pconf = ostrel_pool_create_sub(ostrel_pool_root());
        pool *ptemp = ostrel_pool_create_sub(ostrel_pool_root());
        const char *e = nullptr;
        server_rec *s = ostrel_read_config(pconf, ptemp, M.confname.c_str(), &e);
        /* Binding the listeners here tries the new addresses only: the
         * child's copies of the open ones are kept or closed, which the
         * master's own descriptors do not feel. */
        std::string apply_err;
        if (s && (!sync_listeners(s, &apply_err) || !resolve_identity(&apply_err))) {
            e = apply_err.c_str();
            s = nullptr;
        }
        if (!s && e) {
            ssize_t n = ::write(fds[1], e, strlen(e));
            (void)n;
        }
        ::_exit(s ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0)
            text.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *err = text.empty() ? "the configuration could not be read" : text;
    return false;
}

void restart() {
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_NOTICE | OSTREL_LOG_NOERRNO, log_server(),
                     "SIGHUP received, restarting");
    std::string check;
    if (!configuration_reads(&check)) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, log_server(),
                         "restart refused, still serving the running configuration: %s",
                         check.c_str());
        return;
    }
    signal_workers(SIGTERM, true);
    M.generation++;
    M.missing.clear();

    const char *cerr = nullptr;
    M.config_ok = false;
    server_rec *s = ostrel_restart_read(M.confname.c_str(), &cerr);
    if (!s) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_EMERG | OSTREL_LOG_NOERRNO, nullptr,
                         "restart failed, stopping: %s",
                         cerr ? cerr : "could not read the configuration");
        begin_stop(1);
        return;
    }
    std::string err;
    if (!apply_configuration(&err)) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_EMERG | OSTREL_LOG_NOERRNO, nullptr,
                         "restart failed, stopping: ostrel: %s", err.c_str());
        begin_stop(1);
        return;
    }
    M.config_ok = true;
    redirect_stderr_to_log();
    spawn_generation();
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_NOTICE | OSTREL_LOG_NOERRNO, log_server(),
                     "%s configured -- resuming normal operations", ostrel_get_server_version());
}

void handle_signals() {
    struct signalfd_siginfo si;
    while (::read(M.signal_fd, &si, sizeof si) == (ssize_t)sizeof si) {
        switch (si.ssi_signo) {
        case SIGCHLD:
            reap_workers();
            break;
        case SIGTERM:
        case SIGINT:
            if (!M.stopping) {
                ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_NOTICE | OSTREL_LOG_NOERRNO,
                                 log_server(), "caught %s, shutting down",
                                 si.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
                begin_stop(0);
            } else {
                force_stop();
            }
            break;
        case SIGHUP:
            if (!M.stopping)
                restart();
            break;
        default:
            break;
        }
    }
}

} // namespace

int run_master(const std::string &confname) {
    M.confname = confname;
    M.pid = ::getpid();
    balance_init();

    /* Signals are taken from a signalfd: block them before anything can
     * arrive, so none is lost during the start-up read. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    M.signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (M.signal_fd < 0) {
        std::fprintf(stderr, "ostrel: could not create a signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    const char *cerr = nullptr;
    server_rec *s = ostrel_startup_read(confname.c_str(), &cerr);
    if (!s) {
        std::fprintf(stderr, "%s\n", cerr ? cerr : "ostrel: could not read the configuration");
        return 1;
    }
    std::string err;
    if (!apply_configuration(&err)) {
        std::fprintf(stderr, "ostrel: %s\n", err.c_str());
        close_listeners();
        remove_pid_file();
        ostrel_clear_config();
        return 1;
    }
    M.config_ok = true;

    std::string addrs;
    for (const listener &l : listeners)
        addrs += (addrs.empty() ? "" : ", ") + l.text;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_NOTICE | OSTREL_LOG_NOERRNO, log_server(),
                     "%s configured, listening on %s -- resuming normal operations",
                     ostrel_get_server_version(), addrs.c_str());
    std::fflush(stderr);
    redirect_stderr_to_log();
    spawn_generation();

    for (;;) {
        handle_signals();
        if (M.stopping && M.workers.empty())
            break;
        long long now = ostrel_monotonic_ms();
        if (M.stopping && now >= M.stop_deadline) {
            if (!M.killed) {
                ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO,
                                 log_server(), "workers did not stop in time, killing them");
                force_stop();
            }
        }
        if (!M.stopping)
            kill_overdue_workers(now);
        if (!M.stopping && !M.missing.empty() && now - M.last_respawn >= respawn_interval_ms) {
            int index = M.missing.front();
            M.missing.erase(M.missing.begin());
            if (!spawn_worker(index))
                M.missing.push_back(index);
            M.last_respawn = now;
        }

        int timeout = -1;
        if (M.stopping || workers_stopping())
            timeout = 1000;
        else if (!M.missing.empty()) {
            long long left = M.last_respawn + respawn_interval_ms - now;
            timeout = left < 0 ? 0 : (int)left;
        }
        struct pollfd pfd;
        pfd.fd = M.signal_fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int n = ::poll(&pfd, 1, timeout);
        if (n < 0 && errno != EINTR) {
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_EMERG, log_server(),
                             "poll on the signal descriptor failed");
            begin_stop(1);
        }
    }

    close_listeners();
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_NOTICE | OSTREL_LOG_NOERRNO, log_server(),
                     "stopped");
    /* Module cleanups (interpreter shutdown and the like) run here. */
    ostrel_clear_config();
    remove_pid_file();
    ::close(M.signal_fd);
    return M.exit_status;
}

} // namespace ostrel_server
