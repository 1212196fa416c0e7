/*
 * Shared declarations between the parts of the server executable: the
 * parsed command line, the listeners, privileges and the PID file, the
 * master's process management and the worker process. Nothing here is
 * visible to modules.
 */
#ifndef OSTREL_SERVER_H
#define OSTREL_SERVER_H

#include <string>
#include <vector>

#include "internal.h"

namespace ostrel_server {

/* What the command line asked for. */
struct command_line {
    std::string confname;             /* -f, empty for the default */
    std::string server_root;          /* -d, empty when not given */
    std::vector<std::string> defines; /* -D */
    bool test_config = false;         /* -t */
    bool show_version = false;        /* -V */
};

/* Parses argv. Returns 0 on success; on a bad command line prints the
 * usage text to standard error and returns 1. */
int parse_command_line(int argc, char **argv, command_line *cl);
void print_usage(const char *argv0);
void print_version();

/* Runs the master process (master.cpp): the start-up read, the
 * listeners, the workers, signals. Returns the exit status. */
int run_master(const std::string &confname);

/* ---- listeners (listeners.cpp) ----
 * The listening sockets the master owns. They are not registered in the
 * configuration pool, so a restart (which clears that pool) keeps them. */
struct listener {
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    int fd = -1;
    std::string text;        /* "127.0.0.1:8080", "[::1]:8080" */
    bool tls = false;        /* its connections speak TLS */
    void *tls_ctx = nullptr; /* their default TLS context (listen_rec.tls_ctx) */
};
extern std::vector<listener> listeners;

/* "host:port" of an address, IPv6 hosts in brackets. */
std::string format_address(const struct sockaddr *sa, socklen_t len);
/* Makes the open listeners match the configuration just read: listeners
 * whose address stays are kept open (so a restart refuses no connection),
 * new ones are bound, those no longer configured are closed. The fd of
 * each listen_rec in ostrel_process_conf is set. Returns false with *err
 * ("could not bind to ADDR: reason") when one cannot be opened. */
bool sync_listeners(server_rec *main_server, std::string *err);
void close_listeners();

/* ---- privileges and the PID file (privileges.cpp) ---- */
/* Writes the PID file named by PidFile (relative to the server root); an
 * empty name writes none. Returns false with *err on failure. */
bool write_pid_file(const std::string &path, std::string *err);
void remove_pid_file();
/* The resolved PID file path for the configuration just read ("" for none). */
std::string configured_pid_file();
/* In the master after each read: resolves User and Group (only when
 * running as root). Returns false with *err for an unknown user or group. */
bool resolve_identity(std::string *err);
/* In a worker started as root: takes the User and Group identities.
 * Returns false with *err when that fails (the worker must not run). */
bool drop_privileges(std::string *err);

/* ---- spreading connections over the workers (balance.cpp) ----
 * balance_init makes the shared table (in the master, before forking);
 * balance_set records a worker slot's connection count (-1: not
 * accepting); balance_should_accept says whether the worker of slot, with
 * mine connections, should take a new one (no accepting worker among the
 * first nslots has fewer). */
void balance_init();
void balance_set(int slot, long connections);
bool balance_should_accept(int slot, long mine, int nslots);

/* ---- a request thread's short wait for input (brief_wait.cpp) ----
 * Waits up to about timeout_ns (a fraction of the scheduler's tick) for fd
 * to be readable: first spinning for *spin_ns (the connection's spin,
 * which the call adapts; first_spin_ns() for a new connection), then
 * sleeping, ending at the first tick after the timeout rather than
 * exactly at it, which spares a virtual machine two timer traps per wait.
 * Returns what poll returns: > 0 readable, 0 timed out, < 0 error. */
int wait_readable_briefly(int fd, long timeout_ns, long *spin_ns);
long first_spin_ns();
/* How many of the process's threads may spin at once. */
void set_spinners_max(int n);

/* ---- the worker process (worker.cpp) ---- */
/* Runs one worker process to its end (graceful stop) and exits it. */
[[noreturn]] void worker_process_main(int worker_index);

} // namespace ostrel_server

#endif
