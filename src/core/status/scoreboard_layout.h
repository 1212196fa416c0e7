/*
 * The scoreboard's slots as the core library reads and writes them
 * (scoreboard.cpp writes, status_module.cpp reads). Only lock-free
 * atomics of 4 and 8 bytes and plain character arrays live here, so the
 * memory means the same in every process that maps it.
 */
#ifndef OSTREL_STATUS_SCOREBOARD_LAYOUT_H
#define OSTREL_STATUS_SCOREBOARD_LAYOUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "status/scoreboard.h"

namespace ostrel_status {

constexpr uint32_t kScoreboardMagic = 0x4f53424fu; /* "OSBO" */
constexpr size_t kRequestLen = 128;
constexpr size_t kClientLen = 48;
constexpr size_t kVhostLen = 80;
constexpr size_t kConfnameLen = 256;

enum worker_state : uint32_t {
    WORKER_EMPTY = 0,
    WORKER_RUNNING = 1,
    WORKER_STOPPING = 2,
    WORKER_GONE = 3
};
enum thread_state : uint32_t { THREAD_IDLE = 0, THREAD_BUSY = 1 };

/* One request thread. Written by that thread only. Cache-line aligned so
 * that threads never write into each other's lines. */
struct alignas(64) thread_slot {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> seq; /* odd while the texts below change */
    std::atomic<uint64_t> requests;
    std::atomic<uint64_t> bytes;
    std::atomic<int64_t> started_us;  /* wall clock: the current or last request began */
    std::atomic<int64_t> duration_us; /* the last request took; -1 while one runs */
    std::atomic<int32_t> status;      /* HTTP status of the last request */
    std::atomic<uint32_t> texts_set;  /* ExtendedStatus filled the texts */
    char request[kRequestLen];
    char client[kClientLen];
    char vhost[kVhostLen];
};

/* One worker process. Written by its event loop (and its start-up), and by
 * the master when it reaps the process. */
struct alignas(64) worker_slot {
    std::atomic<int32_t> pid;
    std::atomic<uint32_t> state;
    std::atomic<int64_t> started; /* time() */
    std::atomic<uint32_t> nthreads;
    std::atomic<uint32_t> next_thread; /* thread slots handed out */
    std::atomic<uint64_t> accepted;
    std::atomic<uint32_t> conn_reading;
    std::atomic<uint32_t> conn_keepalive;
    std::atomic<uint32_t> conn_writing;
    std::atomic<uint32_t> conn_closing;
    std::atomic<int32_t> conn_writing_live; /* ostrel_scoreboard_writing_add */
    std::atomic<int64_t> loop_published;    /* time() of the last tally */
    std::atomic<uint64_t> tls_handshakes;   /* TLS handshakes done */
    std::atomic<int32_t> conn_tls;          /* TLS connections open */
    std::atomic<int32_t> conn_h2;           /* HTTP/2 connections open */
    std::atomic<int32_t> h2_streams;        /* HTTP/2 streams' requests running */
};

struct alignas(64) scoreboard_header {
    uint32_t magic;
    uint32_t nworkers;
    uint32_t nthreads; /* per worker */
    int32_t master_pid;
    int64_t server_started;     /* time(): the master started */
    int64_t generation_started; /* time(): this scoreboard was made */
    uint32_t generation;
    char confname[kConfnameLen];
    /* What workers no longer on the board served: replaced workers of this
     * generation, and everything of the generations before, so the totals
     * count from the server's start. */
    std::atomic<uint64_t> retired_requests;
    std::atomic<uint64_t> retired_bytes;
    std::atomic<uint64_t> retired_connections;
};

/* What the workers on a board served, with what it keeps of those gone. */
struct board_totals {
    uint64_t requests = 0, bytes = 0, connections = 0;
};
OSTREL_API board_totals totals_of(scoreboard_header *h);

/* The scoreboard this process sees, or null. */
OSTREL_API scoreboard_header *scoreboard();
OSTREL_API worker_slot *worker_slots(scoreboard_header *h);
OSTREL_API thread_slot *thread_slots(scoreboard_header *h, uint32_t worker);
/* The worker slot of this process, or null outside a worker. */
OSTREL_API worker_slot *own_worker_slot();
/* The calling request thread's slot (handed out on its first request), or
 * null when this process has no scoreboard or the thread is no request
 * thread of a worker. */
OSTREL_API thread_slot *own_thread_slot();

/* Copies the texts of a thread slot consistently; false when the writer
 * kept changing them. */
OSTREL_API bool read_thread_texts(const thread_slot *t, char *request, char *client, char *vhost);
/* Sets them (the calling thread owns t). */
OSTREL_API void write_thread_texts(thread_slot *t, const char *request, const char *client,
                                   const char *vhost);

OSTREL_API int64_t wall_clock_us();

} // namespace ostrel_status

#endif
