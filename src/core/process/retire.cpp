/*
 * Retiring a worker process: it stops taking connections, finishes the
 * requests it has, exits, and the master starts another in its place. The
 * worker takes SIGTERM as exactly that (a graceful stop), so retiring is
 * sending it to ourselves. Only a worker process retires: the master, or
 * a process a handler forked, is left alone.
 */
#include <atomic>
#include <csignal>
#include <unistd.h>

#include "internal.h"
#include "ostrel/http.h"

namespace {
pid_t worker_pid = 0;
/* The worker's listening sockets, for a process a handler forks to close
 * (slots of -1 are free). */
constexpr int max_listen_fds = 256;
std::atomic<int> listen_fds[max_listen_fds];
std::atomic<int> listen_fd_count{0};
} // namespace

namespace ostrel_process {
/* Called once a worker process has started (before its modules' child
 * init): from then on this process may retire. */
void note_worker_process() {
    worker_pid = ::getpid();
}
} // namespace ostrel_process

extern "C" int ostrel_child_retire(void) {
    if (worker_pid == 0 || ::getpid() != worker_pid)
        return -1;
    return ::kill(worker_pid, SIGTERM) == 0 ? 0 : -1;
}

extern "C" void ostrel_note_listen_fds(const int *fds, int n) {
    if (n > max_listen_fds)
        n = max_listen_fds;
    listen_fd_count.store(0);
    for (int i = 0; i < n; i++)
        listen_fds[i].store(fds[i]);
    listen_fd_count.store(n);
}

extern "C" void ostrel_forget_listen_fds(void) {
    listen_fd_count.store(0);
}

extern "C" void ostrel_forked_by_handler(void) {
    if (worker_pid == 0 || ::getpid() == worker_pid)
        return;
    int n = listen_fd_count.load();
    for (int i = 0; i < n; i++) {
        int fd = listen_fds[i].load();
        if (fd >= 0)
            ::close(fd);
    }
    listen_fd_count.store(0);
}
