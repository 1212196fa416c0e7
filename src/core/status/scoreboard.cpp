/*
 * The scoreboard's memory and its writers: the master maps it, a worker
 * claims its slot when it starts, request threads claim a thread slot on
 * their first request, the event loop publishes its connection tally.
 * Nothing here takes a lock or makes a system call on the request path.
 */
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "internal.h"
#include "core_config.h"
#include "status/scoreboard_layout.h"

namespace ostrel_status {

namespace {

// Set by ostrel_scoreboard_create() in the master and inherited through fork. It is null before
// the first board and after a failed mapping, and the writers below then do nothing.
scoreboard_header *g_board = nullptr;
size_t g_board_size = 0;
// Set by the first ostrel_scoreboard_create() and kept over later ones, so uptime and rates count
// from the first board rather than from the last restart.
int64_t g_server_started = 0;
uint32_t g_generation = 0;
int g_worker_index = -1; /* in a worker: its slot */

thread_local thread_slot *tl_slot = nullptr;
thread_local bool tl_claimed = false;

constexpr uint32_t kMaxWorkers = 1024;
constexpr uint32_t kMaxThreads = 4096;

// The header is alignas(64), so its size is a multiple of 64 and the worker slots behind it stay
// aligned, given that mmap returns page-aligned memory.
size_t offset_of_workers() {
    return sizeof(scoreboard_header);
}

size_t offset_of_threads(uint32_t nworkers) {
    return offset_of_workers() + sizeof(worker_slot) * nworkers;
}

// Copies at most cap - 1 bytes and always terminates, so with cap 48 a longer text is cut to 47
// bytes. A null src gives an empty string. Bytes behind the terminator keep what an earlier,
// longer text left there.
void copy_text(char *dst, size_t cap, const char *src) {
    size_t n = 0;
    if (src) {
        n = strnlen(src, cap - 1);
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

} // namespace

scoreboard_header *scoreboard() {
    return g_board;
}

worker_slot *worker_slots(scoreboard_header *h) {
    return reinterpret_cast<worker_slot *>(reinterpret_cast<char *>(h) + offset_of_workers());
}

// The thread slots form one array with a row of h->nthreads per worker: with 16 threads, worker 2
// starts at slot 32. The caller must keep worker below h->nworkers, as nothing is checked here.
thread_slot *thread_slots(scoreboard_header *h, uint32_t worker) {
    return reinterpret_cast<thread_slot *>(reinterpret_cast<char *>(h) +
                                           offset_of_threads(h->nworkers)) +
           static_cast<size_t>(worker) * h->nthreads;
}

// The index stays -1 until ostrel_scoreboard_worker_start() accepts one, so in the master this
// returns null and the writers built on it have no effect.
worker_slot *own_worker_slot() {
    if (!g_board || g_worker_index < 0 ||
        static_cast<uint32_t>(g_worker_index) >= g_board->nworkers)
        return nullptr;
    return &worker_slots(g_board)[g_worker_index];
}

thread_slot *own_thread_slot() {
    if (tl_claimed)
        return tl_slot;
    worker_slot *w = own_worker_slot();
    if (!w)
        return nullptr; /* not a worker (yet): try again next time */
    // Marked before the slot is known, so a thread that finds none left keeps getting null and
    // does not draw a new number on each request.
    tl_claimed = true;
    // The atomic add gives each thread a different number, and relaxed order is enough because
    // nothing else is published through it. The counter may run past the limit: with 16 slots a
    // 17th thread draws 16 and gets no slot.
    uint32_t i = w->next_thread.fetch_add(1, std::memory_order_relaxed);
    // The second bound is the length of a row on the board. An index beyond it would land in the
    // slots of the next worker.
    if (i < w->nthreads.load(std::memory_order_relaxed) && i < g_board->nthreads)
        tl_slot = &thread_slots(g_board, static_cast<uint32_t>(g_worker_index))[i];
    return tl_slot;
}

// Adds the live slots to the retired counts. Slots of workers that are gone still count here,
// because their numbers move to the retired counts only when a replacement starts in the same
// slot.
board_totals totals_of(scoreboard_header *h) {
    board_totals t;
    t.requests = h->retired_requests.load(std::memory_order_relaxed);
    t.bytes = h->retired_bytes.load(std::memory_order_relaxed);
    t.connections = h->retired_connections.load(std::memory_order_relaxed);
    worker_slot *ws = worker_slots(h);
    for (uint32_t i = 0; i < h->nworkers; ++i) {
        t.connections += ws[i].accepted.load(std::memory_order_relaxed);
        thread_slot *ts = thread_slots(h, i);
        for (uint32_t j = 0; j < h->nthreads; ++j) {
            t.requests += ts[j].requests.load(std::memory_order_relaxed);
            t.bytes += ts[j].bytes.load(std::memory_order_relaxed);
        }
    }
    return t;
}

// Wall clock time can step backwards, so the code that subtracts two of these values turns a
// negative difference into 0. As an example, 5 s and 250000 ns give 5000250.
int64_t wall_clock_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void write_thread_texts(thread_slot *t, const char *request, const char *client,
                        const char *vhost) {
    // A plain load and store will do, since the owning thread is the sole writer. The counter goes
    // from 4 to 5 while the texts change and to 6 when they are done.
    uint32_t s = t->seq.load(std::memory_order_relaxed);
    t->seq.store(s + 1, std::memory_order_relaxed);
    // Keeps the text writes from becoming visible ahead of the odd counter. Without it a reader
    // could copy half-changed texts and still find the counter even and unchanged.
    std::atomic_thread_fence(std::memory_order_release);
    copy_text(t->request, kRequestLen, request);
    copy_text(t->client, kClientLen, client);
    copy_text(t->vhost, kVhostLen, vhost);
    // The release store pairs with the acquire load in read_thread_texts(): a reader that sees the
    // new even value also sees the finished texts.
    t->seq.store(s + 2, std::memory_order_release);
    t->texts_set.store(1, std::memory_order_relaxed);
}

// The three buffers must have the full kRequestLen, kClientLen and kVhostLen bytes, as whole
// arrays are copied. Tries are limited to 100, so a busy writer, or one that died with the counter
// odd, cannot hold the reader; the buffers then come back as empty strings.
bool read_thread_texts(const thread_slot *t, char *request, char *client, char *vhost) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t s1 = t->seq.load(std::memory_order_acquire);
        if (s1 & 1)
            continue;
        memcpy(request, t->request, kRequestLen);
        memcpy(client, t->client, kClientLen);
        memcpy(vhost, t->vhost, kVhostLen);
        // Keeps the copies above ahead of the second load of the counter. If that load finds 6
        // where the first found 4, the texts changed meanwhile and the copy is thrown away.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t->seq.load(std::memory_order_relaxed) != s1)
            continue;
        request[kRequestLen - 1] = client[kClientLen - 1] = vhost[kVhostLen - 1] = '\0';
        return true;
    }
    request[0] = client[0] = vhost[0] = '\0';
    return false;
}

} // namespace ostrel_status

using namespace ostrel_status;

extern "C" {

int ostrel_scoreboard_create(void) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (!g_server_started)
        g_server_started = now;
    // A setting of zero or less falls back to 1 process, and below to 16 threads, so the board has
    // at least one slot of each kind.
    uint32_t nworkers = ostrel_process_conf.server_processes > 0
                            ? static_cast<uint32_t>(ostrel_process_conf.server_processes)
                            : 1;
    uint32_t nthreads = ostrel_process_conf.threads_per_child > 0
                            ? static_cast<uint32_t>(ostrel_process_conf.threads_per_child)
                            : 16;
    // The caps bound the size of the mapping. A worker whose index lies beyond the cap gets no
    // slot, because ostrel_scoreboard_worker_start() refuses the index.
    if (nworkers > kMaxWorkers)
        nworkers = kMaxWorkers;
    if (nthreads > kMaxThreads)
        nthreads = kMaxThreads;
    // sizeof makes the product a size_t, so it is not computed in 32 bits. With the slots at 320
    // and 128 bytes and the header at 320, 4 workers of 16 threads take 320 + 512 + 20480 = 21312
    // bytes.
    size_t size = offset_of_threads(nworkers) + sizeof(thread_slot) * nworkers * nthreads;

    /* The workers of the previous generation keep their own mapping; what
     * they served so far stays in the totals. */
    board_totals before;
    // The totals must be read before the unmapping. On the first call there is no board and they
    // stay at zero.
    if (g_board) {
        before = totals_of(g_board);
        munmap(g_board, g_board_size);
    }
    // Cleared before the new mapping is tried, so that after a failure no pointer to the unmapped
    // board is left.
    g_board = nullptr;
    g_board_size = 0;
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, ostrel_main_server,
                         "could not map the scoreboard (%zu bytes); the status page stays empty",
                         size);
        return -1;
    }
    /* Anonymous memory starts zeroed: every slot is empty and idle. */
    scoreboard_header *h = new (mem) scoreboard_header();
    h->magic = kScoreboardMagic;
    h->nworkers = nworkers;
    h->nthreads = nthreads;
    h->master_pid = static_cast<int32_t>(getpid());
    h->server_started = g_server_started;
    h->generation_started = now;
    // Counts boards that were really mapped, from 0; a failed mapping returns earlier and uses up
    // no number.
    h->generation = g_generation++;
    const char *conf = ostrel_main_server && ostrel_main_server->srm_confname
                           ? ostrel_main_server->srm_confname
                           : "";
    copy_text(h->confname, kConfnameLen, conf);
    h->retired_requests.store(before.requests, std::memory_order_relaxed);
    h->retired_bytes.store(before.bytes, std::memory_order_relaxed);
    h->retired_connections.store(before.connections, std::memory_order_relaxed);
    g_board = h;
    g_board_size = size;
    return 0;
}

// Finds the slot by pid; a worker of an earlier generation matches none on the new board. The pid,
// the request counts and the accepted count stay, so the page can still list the worker and the
// totals keep its work.
void ostrel_scoreboard_worker_exited(pid_t pid) {
    if (!g_board || pid <= 0)
        return;
    worker_slot *w = worker_slots(g_board);
    for (uint32_t i = 0; i < g_board->nworkers; ++i) {
        if (w[i].pid.load(std::memory_order_relaxed) == static_cast<int32_t>(pid)) {
            w[i].state.store(WORKER_GONE, std::memory_order_relaxed);
            // These are numbers of connections open now, and the dead process can no longer take
            // them down itself.
            w[i].conn_reading.store(0, std::memory_order_relaxed);
            w[i].conn_keepalive.store(0, std::memory_order_relaxed);
            w[i].conn_writing.store(0, std::memory_order_relaxed);
            w[i].conn_closing.store(0, std::memory_order_relaxed);
            w[i].conn_writing_live.store(0, std::memory_order_relaxed);
            thread_slot *t = thread_slots(g_board, i);
            for (uint32_t j = 0; j < g_board->nthreads; ++j)
                t[j].state.store(THREAD_IDLE, std::memory_order_relaxed);
        }
    }
}

// Must run in the worker process itself, since it stores getpid() and sets the index by which the
// process finds its slot later.
void ostrel_scoreboard_worker_start(int worker_index, int nthreads) {
    if (!g_board || worker_index < 0 || static_cast<uint32_t>(worker_index) >= g_board->nworkers)
        return;
    g_worker_index = worker_index;
    worker_slot *w = &worker_slots(g_board)[worker_index];
    /* A replacement starts from nothing: the slots of the worker it
     * replaces are cleared before any thread of this one runs, and what
     * that one served goes to the board's totals. */
    thread_slot *t = thread_slots(g_board, static_cast<uint32_t>(worker_index));
    // The order matters: the old counts are summed, added to the retired ones and only then
    // cleared. Clearing first would drop the former worker's requests from the totals. On a fresh
    // board the sums are zero.
    uint64_t requests = 0, bytes = 0;
    for (uint32_t j = 0; j < g_board->nthreads; ++j) {
        requests += t[j].requests.load(std::memory_order_relaxed);
        bytes += t[j].bytes.load(std::memory_order_relaxed);
    }
    // Several workers may start at the same time and share the header, so these are atomic adds
    // and not a load and a store.
    g_board->retired_requests.fetch_add(requests, std::memory_order_relaxed);
    g_board->retired_bytes.fetch_add(bytes, std::memory_order_relaxed);
    g_board->retired_connections.fetch_add(w->accepted.load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
    // This also sets seq back to 0, which is even, should the former worker have died while it
    // changed its texts.
    memset(static_cast<void *>(t), 0, sizeof(thread_slot) * g_board->nthreads);
    w->state.store(WORKER_EMPTY, std::memory_order_relaxed);
    w->accepted.store(0, std::memory_order_relaxed);
    w->conn_reading.store(0, std::memory_order_relaxed);
    w->conn_keepalive.store(0, std::memory_order_relaxed);
    w->conn_writing.store(0, std::memory_order_relaxed);
    w->conn_closing.store(0, std::memory_order_relaxed);
    w->conn_writing_live.store(0, std::memory_order_relaxed);
    w->tls_handshakes.store(0, std::memory_order_relaxed);
    w->conn_tls.store(0, std::memory_order_relaxed);
    w->conn_h2.store(0, std::memory_order_relaxed);
    w->h2_streams.store(0, std::memory_order_relaxed);
    w->next_thread.store(0, std::memory_order_relaxed);
    // At least 1 and at most the row length of the board: 0 becomes 1, and 40 on a board made for
    // 16 becomes 16.
    uint32_t n = nthreads > 0 ? static_cast<uint32_t>(nthreads) : 1;
    w->nthreads.store(n < g_board->nthreads ? n : g_board->nthreads, std::memory_order_relaxed);
    w->started.store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
    w->loop_published.store(0, std::memory_order_relaxed);
    w->pid.store(static_cast<int32_t>(getpid()), std::memory_order_relaxed);
    // Stored last and with release, so a reader that sees WORKER_RUNNING through its acquire load
    // also sees the pid, the start time and the cleared counters.
    w->state.store(WORKER_RUNNING, std::memory_order_release);
}

void ostrel_scoreboard_worker_stopping(void) {
    if (worker_slot *w = own_worker_slot())
        w->state.store(WORKER_STOPPING, std::memory_order_relaxed);
}

void ostrel_scoreboard_tls_handshake(void) {
    /* The event loop is the only writer of this counter. */
    if (worker_slot *w = own_worker_slot())
        w->tls_handshakes.store(w->tls_handshakes.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
}

// An atomic add, because several threads may change the number at once. The field is signed, and
// take_snapshot() shows a value below zero as 0.
void ostrel_scoreboard_tls_connection(int delta) {
    if (worker_slot *w = own_worker_slot())
        w->conn_tls.fetch_add(delta, std::memory_order_relaxed);
}

void ostrel_scoreboard_h2(int conn_delta, int stream_delta) {
    if (worker_slot *w = own_worker_slot()) {
        if (conn_delta)
            w->conn_h2.fetch_add(conn_delta, std::memory_order_relaxed);
        if (stream_delta)
            w->h2_streams.fetch_add(stream_delta, std::memory_order_relaxed);
    }
}

void ostrel_scoreboard_connection_accepted(void) {
    /* The event loop is the only writer of this counter. */
    if (worker_slot *w = own_worker_slot())
        w->accepted.store(w->accepted.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
}

void ostrel_scoreboard_loop_connections(unsigned reading, unsigned keepalive, unsigned writing,
                                        unsigned closing) {
    worker_slot *w = own_worker_slot();
    if (!w)
        return;
    // These replace the last tally instead of adding to it, so the caller passes complete counts
    // each time.
    w->conn_reading.store(reading, std::memory_order_relaxed);
    w->conn_keepalive.store(keepalive, std::memory_order_relaxed);
    w->conn_writing.store(writing, std::memory_order_relaxed);
    w->conn_closing.store(closing, std::memory_order_relaxed);
    w->loop_published.store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
}

// take_snapshot() adds this number to conn_writing, so a connection reported both here and in the
// tally would be counted twice.
void ostrel_scoreboard_writing_add(int delta) {
    if (worker_slot *w = own_worker_slot())
        w->conn_writing_live.fetch_add(delta, std::memory_order_relaxed);
}

} // extern "C"
