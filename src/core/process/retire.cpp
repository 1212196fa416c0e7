/*
 * Retiring a worker process: it stops taking connections, finishes the
 * requests it has, exits, and the master starts another in its place. The
 * worker takes SIGTERM as exactly that (a graceful stop), so retiring is
 * sending it to ourselves. Only a worker process retires: the master, or
 * a process a handler forked, is left alone.
 */
#include <csignal>
#include <unistd.h>

#include "ostrel/http.h"

namespace {
pid_t worker_pid = 0;
}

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
