/*
 * A short wait for input on one socket, for the request thread that just
 * answered a keep-alive request and expects the client's next one.
 *
 * A timed poll arms a high-resolution timer. A wait much shorter than the
 * scheduler's tick is the next timer event of its CPU, so the CPU's timer
 * is programmed for it on the way to sleep and programmed back when the
 * wait ends early and the timer is cancelled; that is the usual case here,
 * since the client's next request mostly comes within microseconds. In a
 * virtual machine each of those two writes traps to the hypervisor and
 * costs more than the rest of the wait.
 *
 * So for the duration of the wait the thread's timer slack is widened to
 * the rest of the tick: the kernel may then let the timer expire with the
 * tick that is due anyway, and programs nothing. The wait still ends as
 * soon as input arrives; when none does it ends at the first timer
 * interrupt after the nominal timeout, at most one tick (and 4 ms) after
 * it began.
 * The thread's own slack is restored at once, so that nothing else the
 * thread waits for (a handler's sleep, say) is delayed.
 */
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include "server.h"

namespace ostrel_server {

namespace {

/* A wait is stretched to 4 ms at most, whatever the tick: on a kernel with
 * a longer tick the timer is then programmed as before. */
constexpr long longest_wait_ns = 4000000;

/* The scheduler's tick (the resolution of the coarse clocks), capped at
 * longest_wait_ns; 0 when unknown. */
long tick_ns() {
    static const long tick = [] {
        struct timespec res;
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0 || res.tv_sec != 0)
            return 0L;
        return res.tv_nsec < longest_wait_ns ? res.tv_nsec : longest_wait_ns;
    }();
    return tick;
}

} // namespace

int wait_readable_briefly(int fd, long timeout_ns) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    struct timespec ts = {timeout_ns / 1000000000L, timeout_ns % 1000000000L};
    /* the thread's slack as it was before its first brief wait */
    static thread_local long own_slack = -1;
    long widen = tick_ns() - timeout_ns;
    if (widen > 0 && own_slack < 0) {
        int cur = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        own_slack = cur > 0 ? cur : 0;
    }
    bool widened = widen > 0 && widen > own_slack &&
                   ::prctl(PR_SET_TIMERSLACK, (unsigned long)widen, 0, 0, 0) == 0;
    int rc = ::ppoll(&pfd, 1, &ts, nullptr);
    if (widened)
        (void)::prctl(PR_SET_TIMERSLACK, (unsigned long)own_slack, 0, 0, 0);
    return rc;
}

} // namespace ostrel_server
