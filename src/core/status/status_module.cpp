/*
 * The status module, built into the core library: the ExtendedStatus
 * directive, the two request hooks that keep the calling thread's
 * scoreboard slot up to date (post-read: a request begins; logger: it
 * ended), and the content handler "server-status", which reads the
 * scoreboard of every worker and answers it as an HTML page, as JSON
 * (?json) or as "Key: value" lines (?auto) for monitoring scripts.
 *
 * The hooks cost a few relaxed stores into memory only the calling thread
 * writes; with ExtendedStatus On they also copy the request line, client
 * address and virtual host (bounded, truncated) and read the clock twice.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include "internal.h"
#include "status/scoreboard.h"
#include "status/scoreboard_layout.h"

using namespace ostrel_status;

namespace {

/* Per-server record; only the main server's counts. */
struct status_server_conf {
    int extended; /* 1 on, 0 off, -1 not given */
};

/* Read by the hooks: set in each worker from the main server's record. */
bool g_extended = false;

// The allocation is zeroed, and 0 would mean off, so "not given" has to be set explicitly.
void *create_status_server_conf(pool *p, server_rec *) {
    status_server_conf *c =
        static_cast<status_server_conf *>(ostrel_pcalloc(p, sizeof(status_server_conf)));
    c->extended = -1;
    return c;
}

// Without a server, its configuration or its record the answer is off, and so it is for -1:
// extended status must be asked for.
bool extended_configured(server_rec *s) {
    if (!s || !s->module_config)
        return false;
    const status_server_conf *c = static_cast<const status_server_conf *>(
        ostrel_get_module_config(s->module_config, &status_module));
    return c && c->extended == 1;
}

// Returns null when the directive is accepted and otherwise the text of the error. The context
// check comes first, so a directive in the wrong place changes nothing.
const char *set_extended_status(cmd_parms *cmd, void *, int flag) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    status_server_conf *c = static_cast<status_server_conf *>(
        ostrel_get_module_config(cmd->server->module_config, &status_module));
    if (c)
        c->extended = flag ? 1 : 0;
    return nullptr;
}

// Copies the setting into a plain variable, so the hooks need not look up the module record on
// each request. In a process where this has not run, g_extended stays false and the page reports
// Off.
void status_child_init(server_rec *s, pool *) {
    g_extended = extended_configured(s);
}

/* The texts of the request: the request line, the client and the virtual
 * host that serves it ("name:port"). The host text is made once per server
 * record and thread (a worker's records live as long as the worker). */
void note_request_texts(thread_slot *t, const request_rec *r) {
    // The cache is keyed by the address of the server record, and is right only as long as a
    // record keeps its name and port and its address is not reused.
    thread_local const server_rec *tl_server = nullptr;
    thread_local char tl_vhost[kVhostLen];
    // A request without a connection passes null, which write_thread_texts() stores as an empty
    // string; the same holds for a missing request line.
    const char *client = r->connection ? r->connection->remote_ip : nullptr;
    const server_rec *s = r->server;
    if (s != tl_server) {
        tl_server = s;
        // Emptied first, so a record without a host name does not keep the name of the server
        // before it.
        tl_vhost[0] = '\0';
        // A port of 0 is left out: "www" with port 8080 gives "www:8080", with port 0 just "www".
        // Longer texts are cut to fit kVhostLen with the terminator.
        if (s && s->server_hostname && s->port)
            snprintf(tl_vhost, sizeof tl_vhost, "%s:%u", s->server_hostname,
                     static_cast<unsigned>(s->port));
        else if (s && s->server_hostname)
            snprintf(tl_vhost, sizeof tl_vhost, "%s", s->server_hostname);
    }
    write_thread_texts(t, r->the_request, client, tl_vhost);
}

// Also called when a parked request is taken up again. It returns DECLINED in all cases, so the
// hook never claims the request for itself.
int status_post_read(request_rec *r) {
    thread_slot *t = own_thread_slot();
    if (!t)
        return DECLINED;
    // Set with ExtendedStatus Off too, because the numbers of busy and idle threads are shown
    // either way.
    t->state.store(THREAD_BUSY, std::memory_order_relaxed);
    if (g_extended) {
        // A negative duration tells take_snapshot() that the request still runs and that its time
        // is to be counted from started_us.
        t->duration_us.store(-1, std::memory_order_relaxed);
        t->status.store(0, std::memory_order_relaxed); /* none yet */
        t->started_us.store(wall_clock_us(), std::memory_order_relaxed);
        note_request_texts(t, r);
    }
    return DECLINED;
}

// Subrequests, which have r->main set, are left out, so a page built from several of them counts
// as one request.
int status_logger(request_rec *r) {
    if (r->main)
        return DECLINED;
    thread_slot *t = own_thread_slot();
    if (!t)
        return DECLINED;
    // An internal redirect links a new record through next. The last one in the chain holds the
    // bytes and the status of the answer that was really sent, while the request is counted once.
    const request_rec *last = r;
    while (last->next)
        last = last->next;
    // A negative count becomes 0; cast to unsigned it would add a huge number to the total.
    long sent = last->bytes_sent > 0 ? last->bytes_sent : 0;
    // Load and store without an atomic add suffice, since this thread alone writes its slot while
    // it serves.
    t->requests.store(t->requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    t->bytes.store(t->bytes.load(std::memory_order_relaxed) + static_cast<uint64_t>(sent),
                   std::memory_order_relaxed);
    if (g_extended) {
        int64_t now = wall_clock_us();
        // This test needs the state as the post-read hook left it, so the store of THREAD_IDLE has
        // to stay at the end of the function.
        if (t->state.load(std::memory_order_relaxed) != THREAD_BUSY) {
            /* Refused before the post-read phase (a bad request): the
             * texts are this request's from here. */
            t->started_us.store(now, std::memory_order_relaxed);
            note_request_texts(t, r);
        }
        int64_t began = t->started_us.load(std::memory_order_relaxed);
        // Began at 5000000 and ended at 5250000 gives 250000 microseconds. If the clock was set
        // back meanwhile, the duration is 0. Storing a value of zero or more also ends the "still
        // running" mark.
        t->duration_us.store(now > began ? now - began : 0, std::memory_order_relaxed);
        t->status.store(last->status, std::memory_order_relaxed);
    }
    t->state.store(THREAD_IDLE, std::memory_order_relaxed);
    return DECLINED;
}

} // namespace

// Changes the state alone. The texts stay, and with ExtendedStatus On so does the negative
// duration, so the page goes on counting the time of the parked request until the thread begins
// another one.
extern "C" void ostrel_scoreboard_request_parked(void) {
    if (thread_slot *t = own_thread_slot())
        t->state.store(THREAD_IDLE, std::memory_order_relaxed);
}

// Runs the post-read step again, which marks this thread busy and, with ExtendedStatus On, writes
// the texts into its slot and restarts the time from now. The request is not counted twice, since
// counting happens in status_logger().
extern "C" void ostrel_scoreboard_request_resumed(request_rec *r) {
    (void)status_post_read(r);
}

namespace {

/* ---- The snapshot the page is made from ---- */

struct thread_view {
    unsigned index;
    // False for a worker that is not running or stopping, whatever its slot still says.
    bool busy;
    uint64_t requests, bytes;
    // False as long as no text was stored since the worker started; the request, client, vhost,
    // seconds and status are then empty or zero.
    bool has_texts;
    std::string request, client, vhost;
    double seconds; /* the current request so far, or the last one's */
    // 0 while the request runs and has no status yet; the HTML page shows that as a dash.
    int status;
};

/* The counts shown for each worker and, summed, for the server: the
 * traffic so far, then the threads and connections now. */
struct load_counts {
    uint64_t requests = 0, bytes = 0, accepted = 0;
    uint64_t busy = 0, idle = 0; /* threads */
    uint64_t reading = 0, keepalive = 0, writing = 0, closing = 0;
    uint64_t tls = 0;                /* TLS connections open */
    uint64_t tls_handshakes = 0;     /* since the worker started */
    uint64_t h2 = 0, h2_streams = 0; /* HTTP/2 connections open, streams running */
};

/* Their names on the ?json page and on the ?auto page (after "Total" or
 * "WorkerN" for the traffic, "WorkerN" for the rest), in the pages' order. */
struct count_name {
    const char *json, *plain;
    // A pointer to member lets one loop print or add up the same field of any load_counts, be it a
    // worker's or the server's.
    uint64_t load_counts::*field;
};
// A new row here appears on the JSON and the plain page alike. The HTML page has its own list of
// columns and must be changed separately.
const count_name kTrafficNames[] = {{"requests", "Requests", &load_counts::requests},
                                    {"bytes_sent", "BytesSent", &load_counts::bytes},
                                    {"connections", "Connections", &load_counts::accepted}};
// take_snapshot() also sums the workers through this table, so a new load field without a row here
// would stay 0 for the server.
const count_name kLoadNames[] = {{"threads_busy", "BusyThreads", &load_counts::busy},
                                 {"threads_idle", "IdleThreads", &load_counts::idle},
                                 {"conns_reading", "ConnsReading", &load_counts::reading},
                                 {"conns_keepalive", "ConnsKeepAlive", &load_counts::keepalive},
                                 {"conns_writing", "ConnsWriting", &load_counts::writing},
                                 {"conns_closing", "ConnsClosing", &load_counts::closing},
                                 {"tls_connections", "TLSConnections", &load_counts::tls},
                                 {"tls_handshakes", "TLSHandshakes", &load_counts::tls_handshakes},
                                 {"h2_connections", "H2Connections", &load_counts::h2},
                                 {"h2_streams", "H2Streams", &load_counts::h2_streams}};

struct worker_view {
    unsigned index;
    long pid;
    // Points to a string literal from worker_state_name(), so nothing has to be freed or kept
    // alive.
    const char *state;
    long long started;
    unsigned nthreads;
    load_counts c;
    std::vector<thread_view> threads;
};

struct status_view {
    // If this stays false, the counts are zero and the list of workers is empty, and the three
    // renderers can still print the view.
    bool have_board = false;
    long long now = 0, server_started = 0, generation_started = 0;
    long master_pid = 0;
    unsigned generation = 0;
    std::string confname;
    std::vector<worker_view> workers;
    /* Threads and connections of the running workers, TLS handshakes of
     * every worker on the board. */
    load_counts c;
};

const char *worker_state_name(uint32_t s) {
    switch (s) {
    case WORKER_RUNNING:
        return "running";
    case WORKER_STOPPING:
        return "stopping";
    case WORKER_GONE:
        return "gone";
    // Covers WORKER_EMPTY: while a replacement resets its slot, the old pid is still there but the
    // state is already empty.
    default:
        return "starting";
    }
}

// Copies the shared memory into ordinary values once, so the renderers work on numbers that no
// longer change. The slots are read one after another while workers go on writing, so the parts
// may differ by a moment.
status_view take_snapshot() {
    status_view v;
    v.now = static_cast<long long>(time(nullptr));
    v.confname = ostrel_main_server && ostrel_main_server->srm_confname
                     ? ostrel_main_server->srm_confname
                     : "";
    scoreboard_header *h = scoreboard();
    if (!h || h->magic != kScoreboardMagic) {
        // Without a board the start is set to now, which makes the uptime 0 instead of the time
        // since 1970.
        v.server_started = v.generation_started = v.now;
        return v;
    }
    v.have_board = true;
    v.server_started = h->server_started;
    v.generation_started = h->generation_started;
    v.master_pid = h->master_pid;
    v.generation = h->generation;
    // The name stored when the board was made wins over the one this process knows.
    if (h->confname[0])
        v.confname = h->confname;
    // Read once for all threads, so the running times on one page are measured against the same
    // moment.
    int64_t now_us = wall_clock_us();
    worker_slot *ws = worker_slots(h);
    for (uint32_t i = 0; i < h->nworkers; ++i) {
        const worker_slot &w = ws[i];
        // Read first and with acquire, to pair with the release store at the end of
        // ostrel_scoreboard_worker_start().
        uint32_t state = w.state.load(std::memory_order_acquire);
        long pid = w.pid.load(std::memory_order_relaxed);
        if (pid <= 0)
            continue; /* never started */
        worker_view wv;
        wv.index = i;
        wv.pid = pid;
        wv.state = worker_state_name(state);
        wv.started = w.started.load(std::memory_order_relaxed);
        wv.nthreads = w.nthreads.load(std::memory_order_relaxed);
        // Keeps the loop over the threads inside this worker's row.
        if (wv.nthreads > h->nthreads)
            wv.nthreads = h->nthreads;
        load_counts &c = wv.c;
        c.accepted = w.accepted.load(std::memory_order_relaxed);
        c.reading = w.conn_reading.load(std::memory_order_relaxed);
        c.keepalive = w.conn_keepalive.load(std::memory_order_relaxed);
        int live = w.conn_writing_live.load(std::memory_order_relaxed);
        // Adds the tally and the live count: 3 and 2 give 5. A live count below zero, as when a
        // decrement is seen before its increment, is ignored, so 3 and -1 give 3.
        c.writing = w.conn_writing.load(std::memory_order_relaxed) + (live > 0 ? live : 0);
        c.closing = w.conn_closing.load(std::memory_order_relaxed);
        int tls = w.conn_tls.load(std::memory_order_relaxed);
        // The test comes before the conversion, because a negative number turned into an unsigned
        // one would show as an enormous count.
        c.tls = tls > 0 ? static_cast<unsigned>(tls) : 0;
        int h2 = w.conn_h2.load(std::memory_order_relaxed);
        c.h2 = h2 > 0 ? static_cast<unsigned>(h2) : 0;
        int h2s = w.h2_streams.load(std::memory_order_relaxed);
        c.h2_streams = h2s > 0 ? static_cast<unsigned>(h2s) : 0;
        c.tls_handshakes = w.tls_handshakes.load(std::memory_order_relaxed);
        // Added for gone workers too, as a sum of work done and not of what is open now; the loop
        // over kLoadNames below therefore leaves this field out.
        v.c.tls_handshakes += c.tls_handshakes;
        bool alive = state == WORKER_RUNNING || state == WORKER_STOPPING;
        const thread_slot *ts = thread_slots(h, i);
        for (uint32_t j = 0; j < wv.nthreads; ++j) {
            const thread_slot &t = ts[j];
            thread_view tv;
            tv.index = j;
            // A worker that was killed may have left THREAD_BUSY behind, so the state counts only
            // while the worker is alive.
            tv.busy = alive && t.state.load(std::memory_order_relaxed) == THREAD_BUSY;
            tv.requests = t.requests.load(std::memory_order_relaxed);
            tv.bytes = t.bytes.load(std::memory_order_relaxed);
            tv.has_texts = t.texts_set.load(std::memory_order_relaxed) != 0;
            tv.seconds = 0;
            tv.status = 0;
            if (tv.has_texts) {
                char req[kRequestLen], client[kClientLen], vhost[kVhostLen];
                // The result can be ignored: after a failure the three buffers hold empty strings,
                // and the thread is listed without texts.
                read_thread_texts(&t, req, client, vhost);
                tv.request = req;
                tv.client = client;
                tv.vhost = vhost;
                int64_t dur = t.duration_us.load(std::memory_order_relaxed);
                int64_t began = t.started_us.load(std::memory_order_relaxed);
                // For a running request the time so far is used, and 0 if the clock now stands
                // before its start. A request begun 1500000 microseconds ago is shown as 1.5
                // seconds.
                if (dur < 0 || tv.busy)
                    dur = now_us > began ? now_us - began : 0;
                tv.seconds = static_cast<double>(dur) / 1e6;
                tv.status = t.status.load(std::memory_order_relaxed);
            }
            if (tv.busy)
                c.busy++;
            c.requests += tv.requests;
            c.bytes += tv.bytes;
            wv.threads.push_back(std::move(tv));
        }
        // Cannot go below zero, since busy was counted over the same wv.nthreads slots.
        c.idle = wv.nthreads - c.busy;
        // Threads and connections of a gone worker no longer exist, so they stay out of the
        // server's sums although the worker itself is still listed.
        if (alive) {
            for (const count_name &n : kLoadNames)
                if (n.field != &load_counts::tls_handshakes)
                    v.c.*n.field += c.*n.field;
        }
        v.workers.push_back(std::move(wv));
    }
    // The server's traffic comes from here and not from the workers listed, so it includes
    // replaced workers and earlier generations. The total can thus be larger than the sum of the
    // rows on the page.
    board_totals t = totals_of(h);
    v.c.requests = t.requests;
    v.c.bytes = t.bytes;
    v.c.accepted = t.connections;
    return v;
}

/* ---- Formatting ---- */

std::string html_escape(const std::string &s) {
    std::string out;
    ostrel_append_html(out, s.data(), s.size(), OSTREL_HTML_QUOTES | OSTREL_HTML_CONTROLS);
    return out;
}

/* A JSON string literal. Bytes outside ASCII are taken as Latin-1, so any
 * request line gives valid JSON. */
std::string json_string(const std::string &s) {
    std::string out = "\"";
    // Read as unsigned char, so that bytes from 0x80 up compare as 128 and more and not as
    // negative numbers.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
            // The escape takes six characters and a terminator, which fits in 8 bytes.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

/* A text for a "Key: value" line: no line breaks or control bytes. */
std::string line_value(const std::string &s) {
    std::string out;
    // A line feed in a request line would otherwise begin a new line that a script reads as
    // another key. Bytes from 0x80 up pass unchanged, which agrees with the Latin-1 charset of the
    // plain page.
    for (unsigned char c : s)
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return out;
}

std::string http_time(long long t) {
    char buf[32];
    // The string is built from the returned length, not by looking for a terminator.
    size_t n = ostrel_http_date(buf, static_cast<time_t>(t));
    return std::string(buf, n);
}

std::string duration_text(long long secs) {
    // A start time after now, possible when the clock was set back, is shown as no time at all.
    if (secs < 0)
        secs = 0;
    // Each part is the rest that the larger unit leaves: 90061 seconds give 1, 1, 1 and 1, printed
    // as "1 day 1 hour 1 minute 1 second".
    const long long parts[] = {secs / 86400, secs / 3600 % 24, secs / 60 % 60, secs % 60};
    const char *const units[] = {"day", "hour", "minute", "second"};
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // Parts of zero are left out, except the seconds when nothing was printed before them. So
        // 3600 gives "1 hour", while 0 gives "0 seconds" and not an empty text.
        if (parts[i] == 0 && (out.empty() ? i < 3 : true))
            continue;
        if (!out.empty())
            out += ' ';
        out += std::to_string(parts[i]) + ' ' + units[i] + (parts[i] == 1 ? "" : "s");
    }
    return out;
}

std::string fixed(double v, int places) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", places, v);
    return buf;
}

// 300 requests in 120 seconds give 2.5. In the first second, or if the clock went back, the count
// itself is returned, which avoids a division by zero.
double rate_since(uint64_t count, long long since, long long now) {
    long long secs = now - since;
    return secs > 0 ? static_cast<double>(count) / static_cast<double>(secs)
                    : static_cast<double>(count);
}

const char *server_built() {
    const char *b = ostrel_get_server_built();
    // Null becomes an empty string, because the callers build a std::string from the result and
    // that must not be given a null pointer.
    return b ? b : "";
}

std::string render_auto(const status_view &v) {
    std::string o;
    // All lines of this page are written through this helper, so each value passes line_value()
    // and ends with one line feed.
    auto kv = [&o](const std::string &k, const std::string &val) {
        o += k;
        o += ": ";
        o += line_value(val);
        o += '\n';
    };
    auto num = [](uint64_t n) { return std::to_string(n); };
    kv("ServerVersion", ostrel_get_server_version());
    kv("ServerBuilt", server_built());
    kv("ConfigFile", v.confname);
    kv("ServerStartTime", http_time(v.server_started));
    // In seconds, unlike the start times around it, which are HTTP dates.
    kv("ServerUptime", std::to_string(v.now - v.server_started));
    kv("RestartTime", http_time(v.generation_started));
    kv("ExtendedStatus", g_extended ? "On" : "Off");
    kv("Scoreboard", v.have_board ? "yes" : "no");
    // Joins the prefix and the name from the table: "Total" and "Requests" give TotalRequests,
    // "Worker3" and "BusyThreads" give Worker3BusyThreads.
    auto counts = [&kv, &num](const std::string &prefix, const count_name *from,
                              const count_name *to, const load_counts &c) {
        for (const count_name *n = from; n != to; ++n)
            kv(prefix + n->plain, num(c.*n->field));
    };
    // The number of workers listed, which includes gone ones whose slot has not been taken by a
    // replacement.
    kv("Workers", num(v.workers.size()));
    counts("Total", std::begin(kTrafficNames), std::end(kTrafficNames), v.c);
    // Divided by the time since the server's start and not since the restart, because the totals
    // carry over from one board to the next.
    kv("RequestsPerSec", fixed(rate_since(v.c.requests, v.server_started, v.now), 3));
    kv("BytesPerSec", fixed(rate_since(v.c.bytes, v.server_started, v.now), 1));
    // The empty prefix gives the server's sums the bare names, such as BusyThreads.
    counts("", std::begin(kLoadNames), std::end(kLoadNames), v.c);
    for (const worker_view &w : v.workers) {
        std::string p = "Worker" + std::to_string(w.index);
        kv(p + "Pid", std::to_string(w.pid));
        kv(p + "State", w.state);
        kv(p + "StartTime", http_time(w.started));
        counts(p, std::begin(kTrafficNames), std::end(kTrafficNames), w.c);
        counts(p, std::begin(kLoadNames), std::end(kLoadNames), w.c);
    }
    return o;
}

std::string render_json(const status_view &v) {
    auto num = [](uint64_t n) { return std::to_string(n); };
    std::string o = "{\n  \"server\": {";
    // Each entry begins with a comma, so at least one member must already stand in the object. The
    // callers write the number of workers or the start time first.
    auto counts = [&o, &num](const count_name *from, const count_name *to, const load_counts &c) {
        for (const count_name *n = from; n != to; ++n) {
            o += ", \"";
            o += n->json;
            o += "\": " + num(c.*n->field);
        }
    };
    o += "\"version\": " + json_string(ostrel_get_server_version());
    o += ", \"built\": " + json_string(server_built());
    o += ", \"config_file\": " + json_string(v.confname);
    // Times are numbers of seconds here, where the other two pages print dates.
    o += ", \"start_time\": " + std::to_string(v.server_started);
    o += ", \"restart_time\": " + std::to_string(v.generation_started);
    o += ", \"current_time\": " + std::to_string(v.now);
    o += ", \"uptime\": " + std::to_string(v.now - v.server_started);
    o += ", \"master_pid\": " + std::to_string(v.master_pid);
    o += ", \"extended_status\": ";
    o += g_extended ? "true" : "false";
    o += ", \"scoreboard\": ";
    o += v.have_board ? "true" : "false";
    o += "},\n  \"totals\": {";
    o += "\"workers\": " + num(v.workers.size());
    counts(std::begin(kTrafficNames), std::end(kTrafficNames), v.c);
    o += ", \"requests_per_sec\": " + fixed(rate_since(v.c.requests, v.server_started, v.now), 3);
    o += ", \"bytes_per_sec\": " + fixed(rate_since(v.c.bytes, v.server_started, v.now), 1);
    counts(std::begin(kLoadNames), std::end(kLoadNames), v.c);
    o += "},\n  \"workers\": [";
    bool first = true;
    for (const worker_view &w : v.workers) {
        // The separator goes in front of each entry but the first, so no comma is left behind the
        // last one, which JSON does not allow.
        o += first ? "\n    {" : ",\n    {";
        first = false;
        o += "\"index\": " + std::to_string(w.index);
        o += ", \"pid\": " + std::to_string(w.pid);
        o += ", \"state\": " + json_string(w.state);
        o += ", \"start_time\": " + std::to_string(w.started);
        counts(std::begin(kTrafficNames), std::end(kTrafficNames), w.c);
        counts(std::begin(kLoadNames), std::end(kLoadNames), w.c);
        o += ", \"threads\": [";
        bool tfirst = true;
        for (const thread_view &t : w.threads) {
            o += tfirst ? "\n      {" : ",\n      {";
            tfirst = false;
            o += "\"index\": " + std::to_string(t.index);
            o += ", \"state\": ";
            o += t.busy ? "\"busy\"" : "\"idle\"";
            o += ", \"requests\": " + num(t.requests);
            o += ", \"bytes_sent\": " + num(t.bytes);
            // These five members are missing, not empty, when ExtendedStatus is Off or the thread
            // has stored no texts yet, so a script must expect objects without them.
            if (g_extended && t.has_texts) {
                o += ", \"request\": " + json_string(t.request);
                o += ", \"client\": " + json_string(t.client);
                o += ", \"vhost\": " + json_string(t.vhost);
                o += ", \"seconds\": " + fixed(t.seconds, 3);
                o += ", \"status\": " + std::to_string(t.status);
            }
            o += "}";
        }
        // With no threads the bracket closes directly behind the opening one; otherwise it goes on
        // a line of its own. The list of workers below is closed in the same way.
        o += w.threads.empty() ? "]}" : "\n    ]}";
    }
    o += v.workers.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return o;
}

std::string render_html(const status_view &v) {
    auto num = [](uint64_t n) { return std::to_string(n); };
    // The charset named in the page must match the one in the content type that status_handler()
    // sets.
    std::string o =
        "<!DOCTYPE html>\n<html><head><meta charset=\"iso-8859-1\">\n<title>Server "
        "Status</title>\n<style>body{font-family:sans-serif}table{border-collapse:collapse}"
        "td,th{border:1px solid #999;padding:2px 6px;text-align:left}</style>\n</head><body>\n"
        "<h1>Server Status</h1>\n<dl>\n";
    // The value is escaped and the label is not, so k has to be a fixed text that is valid HTML.
    auto item = [&o](const char *k, const std::string &val) {
        o += "<dt>";
        o += k;
        o += "</dt><dd>";
        o += html_escape(val);
        o += "</dd>\n";
    };
    item("Server version", ostrel_get_server_version());
    item("Server built", server_built());
    item("Configuration file", v.confname);
    item("Current time", http_time(v.now));
    item("Start time", http_time(v.server_started));
    item("Restart time", http_time(v.generation_started));
    item("Uptime", duration_text(v.now - v.server_started));
    item("Requests", num(v.c.requests) + " (" +
                         fixed(rate_since(v.c.requests, v.server_started, v.now), 3) +
                         " requests/s since the start)");
    const load_counts &c = v.c;
    item("Bytes sent", num(c.bytes));
    item("Connections accepted", num(c.accepted));
    item("Threads", num(c.busy) + " busy, " + num(c.idle) + " idle");
    item("Connections in the event loops",
         num(c.reading) + " reading a request head, " + num(c.keepalive) + " idle keep-alive, " +
             num(c.writing) + " writing a response, " + num(c.closing) + " closing");
    item("TLS", num(c.tls) + " connections open, " + num(c.tls_handshakes) +
                    " handshakes (by the workers running)");
    item("HTTP/2",
         num(c.h2) + " connections open, " + num(c.h2_streams) + " streams' requests running");
    o += "</dl>\n";
    if (!v.have_board)
        o += "<p>No scoreboard: this process was not started by the master.</p>\n";
    o += "<h2>Worker processes</h2>\n<table>\n<tr><th>#</th><th>PID</th><th>State</th>"
         "<th>Started</th><th>Requests</th><th>Bytes sent</th><th>Connections</th><th>Busy</th>"
         "<th>Idle</th><th>Reading</th><th>Keep-alive</th><th>Writing</th><th>Closing</th>"
         "<th>TLS</th><th>Handshakes</th></tr>\n";
    for (const worker_view &w : v.workers) {
        o += "<tr><td>" + std::to_string(w.index) + "</td><td>" + std::to_string(w.pid) +
             "</td><td>" + html_escape(w.state) + "</td><td>" + html_escape(http_time(w.started)) +
             "</td>";
        // The order must follow the column headings above, from Requests to Handshakes; a field
        // added here needs a heading in the same place.
        for (uint64_t load_counts::*f :
             {&load_counts::requests, &load_counts::bytes, &load_counts::accepted,
              &load_counts::busy, &load_counts::idle, &load_counts::reading,
              &load_counts::keepalive, &load_counts::writing, &load_counts::closing,
              &load_counts::tls, &load_counts::tls_handshakes})
            o += "<td>" + num(w.c.*f) + "</td>";
        o += "</tr>\n";
    }
    o += "</table>\n";
    // Depends on the setting in the process that answers, the same variable its own hooks use.
    if (g_extended) {
        o += "<h2>Request threads</h2>\n<table>\n<tr><th>Worker</th><th>Thread</th><th>State</th>"
             "<th>Requests</th><th>Bytes</th><th>Seconds</th><th>Status</th><th>Client</th>"
             "<th>Virtual host</th><th>Request (current or last)</th></tr>\n";
        for (const worker_view &w : v.workers) {
            for (const thread_view &t : w.threads) {
                // Leaves out threads that have neither texts nor a finished request, so a large
                // pool that is mostly unused does not fill the table.
                if (!t.has_texts && t.requests == 0)
                    continue;
                // The client, virtual host and request are escaped, since the request line holds
                // whatever the client sent.
                o += "<tr><td>" + std::to_string(w.index) + "</td><td>" + std::to_string(t.index) +
                     "</td><td>" + (t.busy ? "busy" : "idle") + "</td><td>" + num(t.requests) +
                     "</td><td>" + num(t.bytes) + "</td><td>" + fixed(t.seconds, 3) + "</td><td>" +
                     (t.status ? std::to_string(t.status) : std::string("-")) + "</td><td>" +
                     html_escape(t.client) + "</td><td>" + html_escape(t.vhost) + "</td><td>" +
                     html_escape(t.request) + "</td></tr>\n";
            }
        }
        o += "</table>\n";
    } else {
        o += "<p>ExtendedStatus is Off: no per-thread requests are shown.</p>\n";
    }
    o += "</body></html>\n";
    return o;
}

enum class page_format { html, json, plain };

/* The first known word of the query string picks the format; other words
 * are ignored. */
page_format format_of(const char *args) {
    // A request without a query string gets the HTML page, as does one with no known word in it.
    if (!args)
        return page_format::html;
    std::string q = args;
    size_t pos = 0;
    // Runs up to and including q.size(), where substr() still returns an empty word. At the last
    // word end is q.size(), so pos becomes one more and the loop stops.
    while (pos <= q.size()) {
        size_t end = q.find_first_of("&;", pos);
        if (end == std::string::npos)
            end = q.size();
        std::string word = q.substr(pos, end - pos);
        size_t eq = word.find('=');
        // Cuts off a value, so "json=1" counts as "json". For "refresh=5&JSON" the first word is
        // unknown and skipped, and the second one matches because case is ignored.
        if (eq != std::string::npos)
            word.erase(eq);
        if (strcasecmp(word.c_str(), "json") == 0)
            return page_format::json;
        if (strcasecmp(word.c_str(), "auto") == 0)
            return page_format::plain;
        pos = end + 1;
    }
    return page_format::html;
}

int status_handler(request_rec *r) {
    // Set before the method is checked, so that the refusal can name GET as the method allowed.
    r->allowed |= (1 << M_GET);
    if (r->method_number != M_GET)
        return HTTP_METHOD_NOT_ALLOWED;
    // Taken once per request, before the format is chosen, so the three formats show the same
    // data.
    status_view v = take_snapshot();
    page_format f = format_of(r->args);
    std::string body;
    switch (f) {
    case page_format::json:
        r->content_type = "application/json";
        body = render_json(v);
        break;
    case page_format::plain:
        r->content_type = "text/plain; charset=iso-8859-1";
        body = render_auto(v);
        break;
    default:
        r->content_type = "text/html; charset=iso-8859-1";
        body = render_html(v);
        break;
    }
    // The numbers hold for one moment only, so neither this server's own headers nor a cache
    // should let the page be reused.
    r->no_cache = 1;
    ostrel_table_setn(r->headers_out, "Cache-Control", "no-cache");
    // The body is rendered completely first because its length has to be known before the header
    // is sent. With header_only the length is still that of the full page, but no body follows.
    ostrel_set_content_length(r, static_cast<long>(body.size()));
    ostrel_send_http_header(r);
    if (!r->header_only)
        ostrel_rwrite(body.data(), static_cast<int>(body.size()), r);
    return OK;
}

/* Through void (*)(void), the type that casts to any function type. */
#define F(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))

// The row of null pointers ends the table, so new directives go above it.
const command_rec status_cmds[] = {
    {"ExtendedStatus", F(set_extended_status), nullptr, RSRC_CONF, FLAG,
     "On or Off: keep the current or last request of every thread for the status page"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

// The name is what a configuration uses to select this handler; the null pair marks the end of the
// list.
const handler_rec status_handlers[] = {{"server-status", status_handler}, {nullptr, nullptr}};

} // namespace

extern "C" {

// The entries are matched by position, so each unused hook needs its nullptr. Leaving one out
// would move the functions after it into the wrong phase. The logger and post-read hooks belong
// together: one marks the slot busy and the other counts the request and frees it.
module status_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_status.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,                   /* init */
    nullptr,                   /* create per-directory record */
    nullptr,                   /* merge per-directory records */
    create_status_server_conf, /* create per-server record */
    nullptr,                   /* merge per-server records */
    status_cmds,               /* directives */
    status_handlers,           /* content handlers */
    nullptr,                   /* URI translation */
    nullptr,                   /* check_user_id */
    nullptr,                   /* auth_checker */
    nullptr,                   /* access_checker */
    nullptr,                   /* type_checker */
    nullptr,                   /* fixer_upper */
    status_logger,             /* logger */
    nullptr,                   /* header_parser */
    status_child_init,         /* child_init */
    nullptr,                   /* child_exit */
    status_post_read           /* post_read_request */
};

} // extern "C"
