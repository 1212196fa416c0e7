/*
 * The scoreboard: what every worker process and request thread is doing,
 * in memory the master maps (shared, anonymous) before it forks the
 * workers, so any worker's status page can show them all.
 *
 * Layout: one header, then one worker slot per worker process (by worker
 * index), then one thread slot per request thread of each worker. Every
 * slot has a single writer (the worker's event loop for its worker slot,
 * the request thread for its thread slot, the master for the header), so
 * writers use plain relaxed atomic stores and never lock; readers (the
 * status handler) may see a slot mid-update and accept that. The texts of
 * a thread slot (request line, client, virtual host) are guarded by a
 * sequence counter that the reader checks, so it never shows half of one
 * request line and half of another.
 *
 * The master creates a new scoreboard for every generation of workers (at
 * start and at each restart, when the number of processes or threads may
 * change); workers of the previous generation keep the one they inherited
 * until they exit.
 */
#ifndef OSTREL_STATUS_SCOREBOARD_H
#define OSTREL_STATUS_SCOREBOARD_H

#include <sys/types.h>

#include "ostrel/ostrel.h"

OSTREL_EXTERN_C_BEGIN

/* The built-in module of the status page (status_module.cpp): the
 * ExtendedStatus directive, the "server-status" handler, and the hooks
 * that keep each request thread's slot. */
OSTREL_API extern module status_module;

/* ---- Called by the master (src/server/master.cpp) ---- */

/* Maps a fresh scoreboard sized for ServerProcesses x ThreadsPerChild of
 * the configuration just read, before the workers of a generation are
 * forked. Returns 0, or -1 when no memory could be mapped (the server runs
 * on without one; the status page says so). */
OSTREL_API int ostrel_scoreboard_create(void);
/* A worker process was reaped: its slot shows it gone. */
OSTREL_API void ostrel_scoreboard_worker_exited(pid_t pid);

/* ---- Called by a worker process (src/server/worker*.cpp) ---- */

/* The worker with this index starts with nthreads request threads: its
 * slot and its thread slots are reset and get this process's pid. */
OSTREL_API void ostrel_scoreboard_worker_start(int worker_index, int nthreads);
/* The worker stops gracefully (it finishes what it serves). */
OSTREL_API void ostrel_scoreboard_worker_stopping(void);
/* A TLS handshake finished (the event loop); a TLS connection opened or
 * closed (+1, -1; any thread). */
OSTREL_API void ostrel_scoreboard_tls_handshake(void);
OSTREL_API void ostrel_scoreboard_tls_connection(int delta);
/* HTTP/2 connections open and streams' requests running (+1, -1; any
 * thread). */
OSTREL_API void ostrel_scoreboard_h2(int conn_delta, int stream_delta);
/* The event loop accepted a connection. */
OSTREL_API void ostrel_scoreboard_connection_accepted(void);
/* The connections the event loop holds now, by what they wait for: a
 * request head (new connections too), the next request of a kept-alive
 * connection, the client taking a response the loop finishes, the client
 * closing after our lingering close. Published about once a second. */
OSTREL_API void ostrel_scoreboard_loop_connections(unsigned reading, unsigned keepalive,
                                                   unsigned writing, unsigned closing);
/* One more connection begins or ends waiting for the client to take a
 * response, for an event loop that counts the writing state as it
 * changes rather than in the once-a-second tally. */
OSTREL_API void ostrel_scoreboard_writing_add(int delta);

/* The calling thread's request waits off the thread (its body is being
 * gathered): the slot shows the thread free; and the request is taken up
 * again by the calling thread. */
OSTREL_API void ostrel_scoreboard_request_parked(void);
OSTREL_API void ostrel_scoreboard_request_resumed(request_rec *r);

OSTREL_EXTERN_C_END

#endif
