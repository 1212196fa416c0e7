/*
 * A short wait for input on one socket, for the request thread that just
 * answered a keep-alive request and expects the client's next one.
 *
 * The wait first spins: it polls the socket without sleeping for a few
 * tens of microseconds, since a busy client's next request mostly comes
 * that soon, and a sleep and the wake-up after it cost the thread more
 * than such a wait (in a virtual machine much more). The spin adapts per
 * connection (the caller keeps its length): a request that came only
 * after the spin halves it, a wait with no request ends it, and a request
 * that came soon after a sleep starts it again. A client that keeps the
 * thread waiting therefore costs no spinning, the caller waits this way
 * only while its process has threads to spare, and no more threads spin
 * at once than the process's share of the CPUs.
 *
 * Then the timed poll. It arms a high-resolution timer; a wait much
 * shorter than the scheduler's tick is the next timer event of its CPU,
 * so the CPU's timer is programmed for it on the way to sleep and
 * programmed back when the wait ends early and the timer is cancelled. In
 * a virtual machine each of those two writes traps to the hypervisor. So
 * for the duration of the wait the thread's timer slack is widened to the
 * rest of the tick: the kernel may then let the timer expire with the
 * tick that is due anyway, and programs nothing. The wait still ends as
 * soon as input arrives; when none does it ends at the first timer
 * interrupt after the nominal timeout, at most one tick (and 4 ms) after
 * it began. The thread's own slack is restored at once, so that nothing
 * else the thread waits for (a handler's sleep, say) is delayed.
 */
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <time.h>

#include "server.h"

namespace ostrel_server {

namespace {

/* A wait is stretched to 4 ms at most, whatever the tick: on a kernel with
 * a longer tick the timer is then programmed as before. */
constexpr long longest_wait_ns = 4000000;
/* The spin's bounds. */
constexpr long longest_spin_ns = 100000;
constexpr long shortest_spin_ns = 10000;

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

long long now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* The timed poll, with the timer slack widened to the rest of the tick. */
int poll_with_slack(struct pollfd *pfd, long timeout_ns) {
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
    int rc = ::ppoll(pfd, 1, &ts, nullptr);
    if (widened)
        (void)::prctl(PR_SET_TIMERSLACK, (unsigned long)own_slack, 0, 0, 0);
    return rc;
}

} // namespace

namespace {
/* How many threads of this process may spin at once, and how many do. */
std::atomic<int> spinners_max{1};
std::atomic<int> spinners{0};
} // namespace

long first_spin_ns() {
    return longest_spin_ns;
}

void set_spinners_max(int n) {
    spinners_max.store(n > 0 ? n : 1);
}

int wait_readable_briefly(int fd, long timeout_ns, long *spin_ns) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    long long start = now_ns();
    if (*spin_ns > 0 && spinners.fetch_add(1) < spinners_max.load()) {
        int r = 0;
        while ((r = ::poll(&pfd, 1, 0)) == 0 && now_ns() - start <= *spin_ns) {
        }
        spinners.fetch_sub(1);
        if (r != 0)
            return r;
    } else if (*spin_ns > 0) {
        spinners.fetch_sub(1);
    }
    int rc = poll_with_slack(&pfd, timeout_ns);
    if (rc <= 0)
        *spin_ns = 0;
    else if (*spin_ns > 0)
        *spin_ns = *spin_ns / 2 >= shortest_spin_ns ? *spin_ns / 2 : 0;
    else if (now_ns() - start < longest_spin_ns)
        *spin_ns = longest_spin_ns;
    return rc;
}

} // namespace ostrel_server
