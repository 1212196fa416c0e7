/*
 * Serial work: a request that ran on a resource its process has only one
 * of (the Perl module's interpreter) says so, and the worker keeps the
 * connections whose last request did in one queue, served in turn by the
 * thread that holds the resource's turn, instead of waking a thread for
 * each that would only wait for the resource.
 */
#include "ostrel/http.h"

#include <atomic>

namespace {
thread_local bool t_serial = false;
/* Once set (in the master, when a module that does serial work starts,
 * or in a worker), worker processes forked later inherit it. */
std::atomic<bool> g_serial_seen{false};
} // namespace

extern "C" void ostrel_note_serial_work(void) {
    t_serial = true;
    if (!g_serial_seen.load(std::memory_order_relaxed))
        g_serial_seen.store(true, std::memory_order_relaxed);
}

extern "C" int ostrel_serial_work_seen(void) {
    return g_serial_seen.load(std::memory_order_relaxed) ? 1 : 0;
}

extern "C" int ostrel_serial_work_noted(void) {
    return t_serial ? 1 : 0;
}

extern "C" int ostrel_take_serial_work_note(void) {
    bool was = t_serial;
    t_serial = false;
    return was ? 1 : 0;
}
