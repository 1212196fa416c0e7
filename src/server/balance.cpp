/*
 * Spreading new connections over the worker processes. Every worker
 * process is woken for a new connection on a shared listener; left alone,
 * the first awake takes it, and one process often ends up holding every
 * keep-alive client. A small table in shared memory (made by the master
 * before the first fork) holds, per worker slot, how many connections the
 * worker has while it accepts (plus a large bias while all its threads
 * are busy, see published_count in worker_loop.cpp), or "absent" (a huge
 * value) while it does not (stopping, out of descriptors, not started or
 * dead). A worker that has more than the least loaded accepting worker
 * leaves the new connection to that one.
 */
#include <atomic>
#include <climits>
#include <sys/mman.h>

#include "server.h"

namespace ostrel_server {

namespace {

constexpr int max_slots = 64;
std::atomic<long> *slots = nullptr;

} // namespace

void balance_init() {
    if (slots)
        return;
    void *p = ::mmap(nullptr, sizeof(std::atomic<long>) * max_slots, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    slots = static_cast<std::atomic<long> *>(p);
    for (int i = 0; i < max_slots; ++i)
        new (&slots[i]) std::atomic<long>(LONG_MAX);
}

void balance_set(int slot, long connections) {
    if (slots && slot >= 0 && slot < max_slots)
        slots[slot].store(connections < 0 ? LONG_MAX : connections, std::memory_order_relaxed);
}

bool balance_should_accept(int slot, long mine, int nslots) {
    if (!slots || slot < 0 || slot >= max_slots)
        return true;
    for (int i = 0; i < nslots && i < max_slots; ++i) {
        if (i == slot)
            continue;
        if (slots[i].load(std::memory_order_relaxed) < mine)
            return false;
    }
    return true;
}

} // namespace ostrel_server
