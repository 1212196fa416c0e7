/*
 * Request timeouts without signals. Arming a timeout gives the connection's
 * stream a deadline: every blocking read or write waits in poll() no later
 * than it, and each bit of progress moves it ahead again, so a timeout
 * measures time without progress. When it passes, the I/O fails, the
 * connection is marked aborted and, for a hard timeout, the log says which
 * operation timed out for which client. Killing the timeout leaves only the
 * stream's default bound (the server's Timeout) on each wait.
 */
#include <time.h>

#include "http_private.h"

namespace {

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int server_timeout(const request_rec *r) {
    const server_rec *s = r->server ? r->server : r->connection->server;
    return s && s->timeout > 0 ? s->timeout : 300;
}

void arm(request_rec *r, const char *name, int seconds, int hard) {
    BUFF *b = ostrel_req_stream(r);
    if (!b)
        return;
    /* a sub-request's timeout belongs to its main request */
    request_rec *top = r;
    while (top->main)
        top = top->main;
    b->timeout_name = name;
    b->timeout_req = top;
    b->timeout_hard = hard;
    b->deadline_span_ms = (long long)seconds * 1000;
    b->deadline_ms = now_ms() + b->deadline_span_ms;
}

} // namespace

void ostrel_hard_timeout(const char *name, request_rec *r) {
    if (r)
        arm(r, name, server_timeout(r), 1);
}

void ostrel_soft_timeout(const char *name, request_rec *r) {
    if (r)
        arm(r, name, server_timeout(r), 0);
}

void ostrel_keepalive_timeout(const char *name, request_rec *r) {
    if (!r)
        return;
    const server_rec *s = r->server ? r->server : r->connection->server;
    int seconds = s && s->keep_alive_timeout > 0 ? s->keep_alive_timeout : server_timeout(r);
    arm(r, name, seconds, 0);
}

void ostrel_kill_timeout(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (!b)
        return;
    b->deadline_ms = 0;
    b->timeout_name = nullptr;
    b->timeout_req = nullptr;
    b->timeout_hard = 0;
    ostrel_stream_set_timeout(b, server_timeout(r));
}

void ostrel_reset_timeout(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (b && b->deadline_ms)
        b->deadline_ms = now_ms() + b->deadline_span_ms;
}
