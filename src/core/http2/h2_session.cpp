/*
 * HTTP/2 connections, on nghttp2: the library does the frames, HPACK and
 * flow control; this file joins it to the event loop and the request
 * layer.
 *
 * The event loop owns a connection's session: it feeds the session what
 * the socket (or its TLS session) delivers and writes what the session
 * produces, without a thread. When a stream's request is whole (its
 * header fields and any body), the loop makes a stream of its own for it
 * (stream.cpp): its input preloaded with the request in HTTP/1.1's form
 * (the request line from :method and :path, Host from :authority, the
 * fields, Content-Length of the body gathered), its output going to a
 * sink. The worker runs that stream's request on a request thread like
 * any other, through the same phases and response path; the request
 * reports the protocol "HTTP/2". The response path writes its head as
 * text and its body unframed (no chunking on such a stream); the sink
 * hands both to the stream's buffer, and the loop turns the head into a
 * HEADERS frame (without the connection's own fields) and the body into
 * DATA frames as the stream's window allows.
 *
 * A request thread never touches the socket. While the client does not
 * read (the window closed), a stream's output waits in its buffer: memory
 * up to ResponseMemoryLimit per stream, then a temporary file, so that the
 * thread goes on; only when no file can be made does it wait for the loop
 * to drain the buffer, for Timeout at most.
 *
 * A connection whose client goes away while requests of it still run
 * stays (its socket shut) until the last of them ends: their streams
 * refer to it (the TLS facts), and their writes fail at once meanwhile.
 */
#include <nghttp2/nghttp2.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "status/scoreboard.h"

extern long long ostrel_gather_limit;          /* body_spool.cpp: the largest LimitRequestBody */
int ostrel_open_temp_file(const char *prefix); /* out_queue.cpp: in TempDirectory, unlinked */

namespace {

/* ---- settings (the directives below) ---- */

struct h2_settings {
    int h2 = 1;  /* over TLS, chosen by ALPN */
    int h2c = 1; /* cleartext with prior knowledge */
    long max_streams = 100;
    long window = 65535;
    long max_header_list = 65536;
};
h2_settings S;

/* Request bodies are held in memory until the request runs: up to the
 * largest LimitRequestBody of the configuration, or this when none is
 * set; a larger one is answered 413 here. */
constexpr long long body_cap_unlimited = 16LL * 1024 * 1024;

/* The temporary files of one connection's streams hold at least this much
 * (8 times ResponseMemoryLimit when more): past it, a stream's thread
 * waits for its client to read. */
constexpr long long spill_cap_min = 64LL * 1024 * 1024;

const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t preface_len = sizeof preface - 1;

struct h2_out;

/* What a connection shares with the request threads of its streams. */
struct h2_shared {
    std::mutex mu;
    std::condition_variable room; /* a stream's buffer was drained */
    bool alive = true;            /* the loop still serves the connection */
    bool queued = false;          /* in the ready list */
    void *owner = nullptr;        /* the worker's record of the connection */
    int running = 0;              /* requests on threads */
    size_t bound = 1 << 20;       /* bytes a stream's buffer holds at most */
    long long spilled = 0;        /* bytes in the streams' temporary files */
    long long spill_cap = 0;      /* ... at most, together */
    int timeout_s = 300;
    std::vector<std::shared_ptr<h2_out>> ready; /* streams with news */
};

/* A stream's response on its way from the request thread to the loop. */
struct h2_out : std::enable_shared_from_this<h2_out> {
    std::shared_ptr<h2_shared> sh;
    int32_t id = 0;
    std::string buf; /* [pos, size) not yet taken by the loop */
    size_t pos = 0;
    /* past the memory bound, output goes on in a temporary file: its
     * [spill_r, spill_w) follows the buffer's bytes */
    int spill_fd = -1;
    off_t spill_r = 0, spill_w = 0;
    ~h2_out() {
        if (spill_fd >= 0)
            close(spill_fd);
    }
    bool finished = false; /* the request ended: nothing more comes */
    /* a write to the temporary file failed: the response is incomplete,
     * and the stream ends in RST_STREAM, never in END_STREAM */
    int lost_errno = 0;
    bool reset = false;    /* the stream was closed: writes fail */
    bool notified = false; /* in sh->ready */
};

/* The ready list: connections whose streams have news for the loop. */
std::mutex g_ready_mu;
std::vector<std::shared_ptr<h2_shared>> g_ready;
void (*g_wake)(void) = nullptr;

/* Called with sh->mu held; true when the loop must be woken (after the
 * caller unlocks). */
bool notify_locked(h2_out *o) {
    h2_shared &sh = *o->sh;
    if (!o->notified) {
        o->notified = true;
        sh.ready.push_back(o->shared_from_this());
    }
    if (sh.queued)
        return false;
    sh.queued = true;
    std::lock_guard<std::mutex> g(g_ready_mu);
    g_ready.push_back(o->sh);
    return true;
}

/* The thread's token for a running stream. */
struct h2_token {
    std::shared_ptr<h2_out> out;
};

/* The sink of a stream's output (request threads). */
int sink(void *ctx, const struct iovec *iov, int cnt) {
    h2_out *o = static_cast<h2_out *>(ctx);
    h2_shared &sh = *o->sh;
    size_t total = 0;
    for (int i = 0; i < cnt; i++)
        total += iov[i].iov_len;
    bool wake;
    {
        std::unique_lock<std::mutex> g(sh.mu);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(sh.timeout_s);
        for (;;) {
            if (o->reset || !sh.alive)
                return -1;
            if (o->pos == o->buf.size()) {
                o->buf.clear();
                o->pos = 0;
            } else if (o->pos >= 65536) {
                o->buf.erase(0, o->pos);
                o->pos = 0;
            }
            size_t held = o->buf.size() - o->pos;
            if (o->spill_fd < 0 && (held == 0 || held + total <= sh.bound)) {
                for (int i = 0; i < cnt; i++)
                    if (iov[i].iov_len)
                        o->buf.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
                break;
            }
            /* the client does not take it as fast: on in a temporary file,
             * and the thread goes on (the loop sends it as the window
             * opens); the files of a connection hold spill_cap at most */
            if (sh.spilled + (long long)total <= sh.spill_cap) {
                if (o->spill_fd < 0)
                    o->spill_fd = ostrel_open_temp_file("ostrel-h2");
                if (o->spill_fd >= 0) {
                    for (int i = 0; i < cnt; i++) {
                        /* bytes written before a failure stay counted: the
                         * loop still sends them */
                        size_t put = 0;
                        ssize_t rc = ostrel_pwrite_all(o->spill_fd, iov[i].iov_base, iov[i].iov_len,
                                                       o->spill_w, &put);
                        o->spill_w += (off_t)put;
                        sh.spilled += (long long)put;
                        if (rc < 0) {
                            o->lost_errno = errno ? errno : EIO;
                            return -1;
                        }
                    }
                    break;
                }
            }
            /* no room (or no file): the thread waits, Timeout at most */
            if (sh.room.wait_until(g, until) == std::cv_status::timeout)
                return -1;
        }
        wake = notify_locked(o);
    }
    if (wake && g_wake)
        g_wake();
    return 0;
}

/* ---- the loop's side ---- */

struct h2_stream {
    int32_t id = 0;
    std::string method, path, authority, scheme;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string cookie;
    bool has_length = false;
    size_t header_bytes = 0;
    std::string body;
    bool spawned = false;
    bool submitted = false; /* the response's HEADERS are submitted */
    bool refused = false;   /* answered here (413), the request does not run */
    std::shared_ptr<h2_out> out;
};

} // namespace

struct ostrel_h2_conn {
    nghttp2_session *session = nullptr;
    conn_rec *c = nullptr;
    BUFF *b = nullptr;
    void *owner = nullptr;
    pool *parent = nullptr; /* of the streams' pools */
    ostrel_h2_spawn spawn = nullptr;
    std::shared_ptr<h2_shared> sh;
    std::unordered_map<int32_t, std::unique_ptr<h2_stream>> streams;
    std::vector<int32_t> rst_after; /* responses that ended before their request */
    std::string wbuf;               /* produced, not yet taken by the socket */
    size_t wpos = 0;
    bool write_blocked = false;
    bool fatal = false;
    bool goaway_sent = false;
    /* moves on whenever a stream does (opens, ends, data in or out): the
     * connection's deadline runs from the last move, so that pings or
     * settings alone keep no connection open */
    long progress = 0;
    /* bytes of request bodies held for streams not yet running */
    long long body_bytes = 0;
};

namespace {

void log_conn(ostrel_h2_conn *h, int level, const char *fmt, const char *what, long a) {
    ostrel_log_error(OSTREL_LOG_MARK, level | OSTREL_LOG_NOERRNO, h->c ? h->c->server : nullptr,
                     fmt, h->c && h->c->remote_ip ? h->c->remote_ip : "unknown", what, a);
}

h2_stream *stream_of(ostrel_h2_conn *h, int32_t id) {
    auto it = h->streams.find(id);
    return it == h->streams.end() ? nullptr : it->second.get();
}

/* n is lower case. */
bool is_connection_field(const char *n, size_t len) {
    switch (len) {
    case 7:
        return memcmp(n, "upgrade", 7) == 0;
    case 10:
        return memcmp(n, "connection", 10) == 0 || memcmp(n, "keep-alive", 10) == 0;
    case 16:
        return memcmp(n, "proxy-connection", 16) == 0;
    case 17:
        return memcmp(n, "transfer-encoding", 17) == 0;
    default:
        return false;
    }
}

/* The descriptor under every stream's inner stream: reads give end of
 * input (the request is preloaded), writes go to the sink. One per
 * process, opened by the loop, never closed. */
int null_fd() {
    static int fd = -1;
    if (fd < 0)
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

ssize_t read_out(nghttp2_session *, int32_t id, uint8_t *buf, size_t length, uint32_t *flags,
                 nghttp2_data_source *src, void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    h2_out *o = static_cast<h2_out *>(src->ptr);
    size_t n;
    bool eof;
    int lost;
    {
        std::lock_guard<std::mutex> g(o->sh->mu);
        size_t avail = o->buf.size() - o->pos;
        n = std::min(avail, length);
        if (n)
            memcpy(buf, o->buf.data() + o->pos, n);
        o->pos += n;
        if (n == 0 && o->spill_fd >= 0 && o->spill_r < o->spill_w) {
            size_t want = std::min(length, (size_t)(o->spill_w - o->spill_r));
            ssize_t r;
            do
                r = pread(o->spill_fd, buf, want, o->spill_r);
            while (r < 0 && errno == EINTR);
            if (r <= 0)
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; /* the stream is reset */
            n = (size_t)r;
            o->spill_r += r;
            o->sh->spilled -= r;
            if (o->spill_r == o->spill_w) {
                /* drained: the next output goes to memory again */
                close(o->spill_fd);
                o->spill_fd = -1;
                o->spill_r = o->spill_w = 0;
            }
        }
        eof = o->finished && o->pos == o->buf.size() && o->spill_fd < 0;
        lost = o->lost_errno;
    }
    if (n) {
        o->sh->room.notify_all();
        h->progress++;
    }
    if (eof && lost) {
        /* what reached the file goes out first; then the reset tells the
         * client that the response is cut */
        if (n)
            return (ssize_t)n;
        std::string where =
            std::string("TempDirectory ") + ostrel_temp_directory() + " (" + strerror(lost) + ")";
        log_conn(h, OSTREL_LOG_ERR,
                 "HTTP/2 client %s: response cut: could not write it to %s; stream %ld reset",
                 where.c_str(), (long)id);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        h->rst_after.push_back(id);
        return (ssize_t)n;
    }
    return n ? (ssize_t)n : (ssize_t)NGHTTP2_ERR_DEFERRED;
}

/* An answer of the HTTP/2 layer itself (the request does not run). */
void answer_here(ostrel_h2_conn *h, h2_stream *st, const char *status, const char *text) {
    st->refused = true;
    st->out = std::make_shared<h2_out>();
    st->out->sh = h->sh;
    st->out->id = st->id;
    st->out->buf = text;
    st->out->finished = true;
    size_t len = strlen(text);
    std::string cl = std::to_string(len);
    nghttp2_nv nv[3] = {
        {(uint8_t *)":status", (uint8_t *)status, 7, strlen(status), NGHTTP2_NV_FLAG_NONE},
        {(uint8_t *)"content-type", (uint8_t *)"text/plain", 12, 10, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t *)"content-length", (uint8_t *)cl.data(), 14, cl.size(), NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider prd;
    prd.source.ptr = st->out.get();
    prd.read_callback = read_out;
    st->submitted = true;
    nghttp2_submit_response(h->session, st->id, nv, 3, &prd);
}

/* The stream's request is whole: it runs. */
void run_stream(ostrel_h2_conn *h, h2_stream *st) {
    if (st->spawned || st->refused)
        return;
    st->spawned = true;
    if (st->method.empty() || st->path.empty() || st->method == "CONNECT") {
        nghttp2_submit_rst_stream(h->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    std::string head;
    head.reserve(256 + st->header_bytes + st->body.size());
    head.append(st->method).append(" ").append(st->path).append(" HTTP/1.1\r\n");
    if (!st->authority.empty())
        head.append("Host: ").append(st->authority).append("\r\n");
    for (auto &f : st->fields) {
        if (!st->authority.empty() && f.first == "host")
            continue;
        head.append(f.first).append(": ").append(f.second).append("\r\n");
    }
    if (!st->cookie.empty())
        head.append("cookie: ").append(st->cookie).append("\r\n");
    if (st->has_length || !st->body.empty())
        head.append("Content-Length: ").append(std::to_string(st->body.size())).append("\r\n");
    head.append("\r\n");
    head.append(st->body);
    h->body_bytes -= (long long)st->body.size();
    std::string().swap(st->body);

    st->out = std::make_shared<h2_out>();
    st->out->sh = h->sh;
    st->out->id = st->id;

    pool *p = ostrel_pool_create_sub(h->parent);
    int fd = null_fd();
    BUFF *sb = fd >= 0 ? ostrel_stream_create_borrowed(p, fd) : nullptr;
    conn_rec *sc = nullptr;
    if (sb) {
        ostrel_stream_set_sink(sb, sink, st->out.get(), h->b);
        ostrel_stream_set_timeout(sb, h->sh->timeout_s);
        if (ostrel_stream_preload(sb, head.data(), head.size()) == 0) {
            /* the connection's addresses, as it described them already */
            sc = ostrel_new_connection(p, h->c->base_server ? h->c->base_server : h->c->server, sb,
                                       nullptr, 0, nullptr, 0, h->c->id);
            sc->remote_addr_full = h->c->remote_addr_full;
            sc->remote_addr = h->c->remote_addr;
            sc->remote_ip = ostrel_pstrdup(p, h->c->remote_ip);
            sc->local_addr_full = h->c->local_addr_full;
            sc->local_addr = h->c->local_addr;
            sc->local_ip = ostrel_pstrdup(p, h->c->local_ip);
        }
    }
    if (sc) {
        ostrel_update_vhost_given_ip(sc);
        h2_token *t = new h2_token{st->out};
        {
            std::lock_guard<std::mutex> g(h->sh->mu);
            h->sh->running++;
        }
        ostrel_scoreboard_h2(0, 1);
        if (h->spawn(h->owner, sc, p, t) == 0)
            return;
        {
            std::lock_guard<std::mutex> g(h->sh->mu);
            h->sh->running--;
        }
        ostrel_scoreboard_h2(0, -1);
        delete t;
    }
    ostrel_pool_destroy(p);
    nghttp2_submit_rst_stream(h->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
}

int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    auto st = std::make_unique<h2_stream>();
    st->id = frame->hd.stream_id;
    h->progress++;
    h->streams[st->id] = std::move(st);
    return 0;
}

int on_header(nghttp2_session *session, const nghttp2_frame *frame, const uint8_t *name,
              size_t namelen, const uint8_t *value, size_t valuelen, uint8_t, void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    h2_stream *st = stream_of(h, frame->hd.stream_id);
    if (!st || st->spawned)
        return 0;
    /* the decoded size is what counts (a small block may decode huge) */
    st->header_bytes += namelen + valuelen + 32;
    if ((long)st->header_bytes > S.max_header_list) {
        log_conn(h, OSTREL_LOG_INFO, "HTTP/2 client %s: %s over %ld bytes: stream reset",
                 "header list", S.max_header_list);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_ENHANCE_YOUR_CALM);
        h->streams.erase(st->id);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0; /* trailers: counted, dropped */
    const char *n = reinterpret_cast<const char *>(name);
    const char *v = reinterpret_cast<const char *>(value);
    auto is = [&](const char *what, size_t len) { return namelen == len && !memcmp(n, what, len); };
    if (n[0] == ':') {
        if (is(":method", 7))
            st->method.assign(v, valuelen);
        else if (is(":path", 5))
            st->path.assign(v, valuelen);
        else if (is(":authority", 10))
            st->authority.assign(v, valuelen);
        else if (is(":scheme", 7))
            st->scheme.assign(v, valuelen);
    } else if (is("cookie", 6)) {
        if (!st->cookie.empty())
            st->cookie.append("; ");
        st->cookie.append(v, valuelen);
    } else if (is("content-length", 14)) {
        st->has_length = true;
    } else if (!is("expect", 6) && !is("te", 2) && !is_connection_field(n, namelen)) {
        st->fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(n, namelen),
                                std::forward_as_tuple(v, valuelen));
    }
    return 0;
}

long long body_cap() {
    return ostrel_gather_limit >= 0 ? ostrel_gather_limit : body_cap_unlimited;
}

/* What the bodies of one connection's streams may hold together. */
long long conn_body_cap() {
    return std::max(body_cap(), 4 * body_cap_unlimited);
}

int on_data_chunk(nghttp2_session *, uint8_t, int32_t id, const uint8_t *data, size_t len,
                  void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    h2_stream *st = stream_of(h, id);
    if (!st || st->spawned || st->refused)
        return 0;
    h->progress++;
    if ((long long)(st->body.size() + len) > body_cap() ||
        h->body_bytes + (long long)len > conn_body_cap()) {
        log_conn(h, OSTREL_LOG_INFO, "HTTP/2 client %s: %s over %ld bytes: answered 413",
                 "request body", (long)body_cap());
        h->body_bytes -= (long long)st->body.size();
        std::string().swap(st->body);
        answer_here(h, st, "413", "Request Entity Too Large\n");
        return 0;
    }
    st->body.append(reinterpret_cast<const char *>(data), len);
    h->body_bytes += (long long)len;
    return 0;
}

int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    if (h2_stream *st = stream_of(h, frame->hd.stream_id))
        run_stream(h, st);
    return 0;
}

int on_stream_close(nghttp2_session *, int32_t id, uint32_t, void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    auto it = h->streams.find(id);
    if (it == h->streams.end())
        return 0;
    h->progress++;
    h->body_bytes -= (long long)it->second->body.size();
    if (std::shared_ptr<h2_out> o = it->second->out) {
        {
            std::lock_guard<std::mutex> g(h->sh->mu);
            o->reset = true;
            std::string().swap(o->buf);
            o->pos = 0;
            if (o->spill_fd >= 0) {
                close(o->spill_fd);
                o->spill_fd = -1;
                h->sh->spilled -= o->spill_w - o->spill_r;
                o->spill_r = o->spill_w = 0;
            }
        }
        h->sh->room.notify_all();
    }
    h->streams.erase(it);
    return 0;
}

int on_error(nghttp2_session *, int code, const char *msg, size_t, void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    (void)code;
    log_conn(h, OSTREL_LOG_INFO, "HTTP/2 client %s: %s (%ld)", msg, (long)code);
    return 0;
}

int on_frame_send(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    ostrel_h2_conn *h = static_cast<ostrel_h2_conn *>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
        log_conn(h, OSTREL_LOG_INFO, "HTTP/2 client %s: %s, error code %ld", "GOAWAY sent",
                 (long)frame->goaway.error_code);
    return 0;
}

/* The head the response path wrote (HTTP/1.1's form) becomes HEADERS. */
void submit_head(ostrel_h2_conn *h, h2_stream *st) {
    h2_out *o = st->out.get();
    std::string head;
    bool finished;
    {
        std::lock_guard<std::mutex> g(h->sh->mu);
        for (;;) {
            size_t end = o->buf.find("\r\n\r\n", o->pos);
            if (end == std::string::npos) {
                head.clear();
                break;
            }
            head = o->buf.substr(o->pos, end + 4 - o->pos);
            o->pos = end + 4;
            /* an interim response (1xx) is not passed on */
            size_t sp = head.find(' ');
            if (sp == std::string::npos || head[sp + 1] != '1')
                break;
        }
        finished = o->finished;
    }
    if (head.empty()) {
        if (finished) /* the request ended without a response */
            nghttp2_submit_rst_stream(h->session, NGHTTP2_FLAG_NONE, st->id,
                                      NGHTTP2_INTERNAL_ERROR);
        return;
    }
    /* the fields point into head, their names lowered in place */
    size_t line_end = head.find("\r\n");
    size_t sp = head.find(' ');
    char status[3] = {'5', '0', '0'};
    if (sp < line_end && sp + 4 <= line_end)
        memcpy(status, head.data() + sp + 1, 3);
    std::vector<nghttp2_nv> nv;
    nv.reserve(16);
    nv.push_back({(uint8_t *)":status", (uint8_t *)status, 7, 3, NGHTTP2_NV_FLAG_NONE});
    char *hd = &head[0];
    for (size_t at = line_end + 2; at < head.size();) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos || e == at)
            break;
        char *colon = static_cast<char *>(memchr(hd + at, ':', e - at));
        if (colon) {
            size_t nlen = (size_t)(colon - (hd + at));
            for (size_t i = at; i < at + nlen; i++)
                if (hd[i] >= 'A' && hd[i] <= 'Z')
                    hd[i] = (char)(hd[i] + ('a' - 'A'));
            size_t vs = at + nlen + 1;
            while (vs < e && (hd[vs] == ' ' || hd[vs] == '\t'))
                vs++;
            if (!is_connection_field(hd + at, nlen))
                nv.push_back(
                    {(uint8_t *)hd + at, (uint8_t *)hd + vs, nlen, e - vs, NGHTTP2_NV_FLAG_NONE});
        }
        at = e + 2;
    }
    nghttp2_data_provider prd;
    prd.source.ptr = o;
    prd.read_callback = read_out;
    st->submitted = true;
    if (nghttp2_submit_response(h->session, st->id, nv.data(), nv.size(), &prd) != 0)
        nghttp2_submit_rst_stream(h->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
}

/* The streams whose threads wrote or ended since the last look. */
void take_news(ostrel_h2_conn *h) {
    std::vector<std::shared_ptr<h2_out>> news;
    {
        std::lock_guard<std::mutex> g(h->sh->mu);
        news.swap(h->sh->ready);
        for (auto &o : news)
            o->notified = false;
    }
    for (auto &o : news) {
        h2_stream *st = stream_of(h, o->id);
        if (!st || st->out != o)
            continue;
        if (!st->submitted)
            submit_head(h, st);
        else
            nghttp2_session_resume_data(h->session, st->id);
    }
}

/* Writes what the session has, as far as the socket takes it. */
int send_out(ostrel_h2_conn *h) {
    for (;;) {
        if (h->wpos == h->wbuf.size()) {
            h->wbuf.clear();
            h->wpos = 0;
            while (h->wbuf.size() < 65536) {
                const uint8_t *data;
                ssize_t n = nghttp2_session_mem_send(h->session, &data);
                if (n < 0)
                    return -1;
                if (n == 0)
                    break;
                h->wbuf.append(reinterpret_cast<const char *>(data), (size_t)n);
            }
            for (int32_t id : h->rst_after) {
                /* a response that ended while its client still sends */
                if (nghttp2_session_find_stream(h->session, id) &&
                    !nghttp2_session_get_stream_remote_close(h->session, id))
                    nghttp2_submit_rst_stream(h->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            }
            h->rst_after.clear();
            if (h->wbuf.empty()) {
                h->write_blocked = false;
                return 0;
            }
        }
        size_t want = h->wbuf.size() - h->wpos;
        if (want > 16384)
            want = 16384; /* one TLS record: a refused piece is resent the same */
        long n = ostrel_stream_send_some(h->b, h->wbuf.data() + h->wpos, want);
        if (n == -2) {
            h->write_blocked = true;
            return 0;
        }
        if (n <= 0)
            return -1;
        h->wpos += (size_t)n;
    }
}

/* ---- Upgrade: h2c ---- */

/* An HTTP/1.1 request asking to go on in HTTP/2 (Upgrade: h2c with its
 * HTTP2-Settings). */
struct upgrade_request {
    size_t head_len = 0;
    std::string method, path, authority;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string settings; /* the SETTINGS payload, decoded */
};

/* base64url without padding (RFC 7540, 3.2.1); false on any other byte */
bool base64url_decode(const std::string &in, std::string *out) {
    unsigned acc = 0;
    int bits = 0;
    for (char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '-')
            v = 62;
        else if (ch == '_')
            v = 63;
        else
            return false;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back((char)((acc >> bits) & 0xff));
        }
    }
    return bits < 6;
}

/* Whether the buffered head is a request this layer takes over: HTTP/1.1,
 * origin-form, no body, one Host, Upgrade: h2c and one valid
 * HTTP2-Settings, both named in Connection. Anything unusual (a folded
 * line, a bare LF, a control byte, a body, Expect) leaves the request to
 * HTTP/1.1, which may always decline to upgrade. */
bool parse_upgrade(const char *data, size_t len, upgrade_request *u) {
    const char *end = static_cast<const char *>(memmem(data, len, "\r\n\r\n", 4));
    if (!end)
        return false;
    /* most first requests do not ask: a look for "h2c" (any case) first */
    bool named = false;
    for (const char *at = data; at + 3 <= end && !named; at++)
        named = (at[0] | 0x20) == 'h' && at[1] == '2' && (at[2] | 0x20) == 'c';
    if (!named)
        return false;
    std::string head(data, (size_t)(end - data) + 2);
    u->head_len = (size_t)(end - data) + 4;
    size_t le = head.find("\r\n");
    std::string line = head.substr(0, le);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1 || line.compare(s2 + 1, std::string::npos, "HTTP/1.1"))
        return false;
    u->method = line.substr(0, s1);
    u->path = line.substr(s1 + 1, s2 - s1 - 1);
    if (u->path.empty() || u->path[0] != '/' || u->method == "CONNECT")
        return false;
    for (char ch : line)
        if ((unsigned char)ch <= 0x20 && ch != ' ')
            return false;
    std::string connection, upgrade, settings;
    int hosts = 0, nsettings = 0;
    for (size_t at = le + 2; at < head.size();) {
        size_t e = head.find("\r\n", at);
        std::string l = head.substr(at, e - at);
        at = e + 2;
        if (l.empty() || l[0] == ' ' || l[0] == '\t')
            return false;
        for (char ch : l)
            if (((unsigned char)ch < 0x20 && ch != '\t') || ch == 0x7f)
                return false;
        size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        std::string n = l.substr(0, colon);
        for (char &ch : n) {
            if (ch == ' ' || ch == '\t')
                return false;
            ch = (char)tolower((unsigned char)ch);
        }
        size_t vs = colon + 1, ve = l.size();
        while (vs < ve && (l[vs] == ' ' || l[vs] == '\t'))
            vs++;
        while (ve > vs && (l[ve - 1] == ' ' || l[ve - 1] == '\t'))
            ve--;
        std::string v = l.substr(vs, ve - vs);
        if (n == "content-length") {
            if (v != "0")
                return false;
        } else if (n == "transfer-encoding" || n == "expect") {
            return false;
        } else if (n == "host") {
            hosts++;
            u->authority = v;
        } else if (n == "connection") {
            connection += connection.empty() ? v : "," + v;
        } else if (n == "upgrade") {
            upgrade += upgrade.empty() ? v : "," + v;
        } else if (n == "http2-settings") {
            nsettings++;
            settings = v;
        } else if (n != "te" && !is_connection_field(n.data(), n.size())) {
            u->fields.emplace_back(std::move(n), std::move(v));
        }
    }
    return hosts == 1 && !u->authority.empty() && nsettings == 1 &&
           ostrel_find_token(nullptr, upgrade.c_str(), "h2c") &&
           ostrel_find_token(nullptr, connection.c_str(), "upgrade") &&
           ostrel_find_token(nullptr, connection.c_str(), "http2-settings") &&
           base64url_decode(settings, &u->settings) && u->settings.size() % 6 == 0;
}

ostrel_h2_conn *open_session(conn_rec *c, pool *parent, void *owner, ostrel_h2_spawn spawn,
                             const upgrade_request *up) {
    ostrel_h2_conn *h = new ostrel_h2_conn();
    h->c = c;
    h->b = c->client;
    h->owner = owner;
    h->parent = parent;
    h->spawn = spawn;
    h->sh = std::make_shared<h2_shared>();
    h->sh->owner = owner;
    size_t limit = ostrel_response_memory_limit();
    h->sh->bound = limit > 16384 ? limit : 16384;
    h->sh->spill_cap = std::max((long long)h->sh->bound * 8, spill_cap_min);
    h->sh->timeout_s = c->server && c->server->timeout > 0 ? c->server->timeout : 300;
    /* computed here, on the loop, once: the streams' requests read them */
    (void)ostrel_conn_tls_facts(c);

    nghttp2_session_callbacks *cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_callbacks_set_error_callback2(cb, on_error);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
    nghttp2_option *opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 0);
    nghttp2_option_set_max_outbound_ack(opt, 1000);
    nghttp2_option_set_max_settings(opt, 32);
    nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
    nghttp2_option_set_max_continuations(opt, 8);
    /* streams over the limit are refused before their headers are decoded */
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
    int rc = nghttp2_session_server_new2(&h->session, cb, h, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) {
        delete h;
        return nullptr;
    }
    nghttp2_settings_entry iv[3] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, (uint32_t)S.max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (uint32_t)S.window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, (uint32_t)S.max_header_list}};
    if (up &&
        nghttp2_session_upgrade2(h->session, reinterpret_cast<const uint8_t *>(up->settings.data()),
                                 up->settings.size(), up->method == "HEAD", nullptr) != 0) {
        nghttp2_session_del(h->session);
        delete h;
        return nullptr;
    }
    nghttp2_submit_settings(h->session, NGHTTP2_FLAG_NONE, iv, 3);
    ostrel_scoreboard_h2(1, 0);
    return h;
}

} // namespace

extern "C" {

int ostrel_h2_enabled(int tls) {
    return tls ? S.h2 : S.h2c;
}

const char *ostrel_h2_set_protocols(cmd_parms *cmd, void *, const char *args) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    int h2 = 0, h2c = 0, any = 0;
    for (const char *at = args; *at;) {
        char *w = ostrel_getword_conf(cmd->pool, &at);
        if (!*w)
            break;
        any = 1;
        if (!strcasecmp(w, "h2"))
            h2 = 1;
        else if (!strcasecmp(w, "h2c"))
            h2c = 1;
        else if (strcasecmp(w, "http/1.1") != 0)
            return ostrel_psprintf(cmd->pool, "Protocols: unknown protocol %s (h2, h2c, http/1.1)",
                                   w);
    }
    if (!any)
        return "Protocols needs at least one of h2, h2c, http/1.1";
    S.h2 = h2;
    S.h2c = h2c;
    return nullptr;
}

const char *ostrel_h2_set_number(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    const char *which = static_cast<const char *>(cmd->info);
    char *end = nullptr;
    long v = strtol(arg, &end, 10);
    long lo = 1, hi = 2147483647;
    if (!strcmp(which, "window"))
        lo = 65535;
    else if (!strcmp(which, "headers"))
        lo = 1024;
    else
        hi = 65536;
    if (!*arg || *end || v < lo || v > hi)
        return ostrel_psprintf(cmd->pool, "%s must be a number from %ld to %ld", cmd->cmd->name, lo,
                               hi);
    if (!strcmp(which, "window"))
        S.window = v;
    else if (!strcmp(which, "headers"))
        S.max_header_list = v;
    else
        S.max_streams = v;
    return nullptr;
}

int ostrel_h2_preface_check(BUFF *b) {
    size_t len;
    const char *data = ostrel_stream_input_data(b, &len);
    size_t n = len < preface_len ? len : preface_len;
    if (n == 0 || memcmp(data, preface, n) != 0)
        return 0;
    return len >= preface_len ? 1 : -1;
}

void ostrel_h2_set_waker(void (*wake)(void)) {
    g_wake = wake;
    (void)ostrel_temp_directory(); /* before any request thread (it reads TMPDIR) */
}

ostrel_h2_conn *ostrel_h2_open(conn_rec *c, pool *parent, void *owner, ostrel_h2_spawn spawn) {
    return open_session(c, parent, owner, spawn, nullptr);
}

ostrel_h2_conn *ostrel_h2_open_upgrade(conn_rec *c, pool *parent, void *owner,
                                       ostrel_h2_spawn spawn) {
    size_t len;
    const char *data = ostrel_stream_input_data(c->client, &len);
    upgrade_request u;
    if (!parse_upgrade(data, len, &u))
        return nullptr;
    ostrel_h2_conn *h = open_session(c, parent, owner, spawn, &u);
    if (!h)
        return nullptr;
    ostrel_stream_input_consume(c->client, u.head_len);
    /* the 101 goes out before the first frame of the session */
    h->wbuf.assign(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
    auto st = std::make_unique<h2_stream>();
    st->id = 1;
    st->method = std::move(u.method);
    st->path = std::move(u.path);
    st->authority = std::move(u.authority);
    st->scheme = "http";
    st->fields = std::move(u.fields);
    h2_stream *raw = st.get();
    h->streams[1] = std::move(st);
    h->progress++;
    run_stream(h, raw);
    return h;
}

int ostrel_h2_io(ostrel_h2_conn *h) {
    if (h->fatal)
        return -1;
    /* what the stream already buffered (the preface, say) first */
    size_t len;
    const char *data = ostrel_stream_input_data(h->b, &len);
    bool eof = false;
    if (len) {
        ssize_t n =
            nghttp2_session_mem_recv(h->session, reinterpret_cast<const uint8_t *>(data), len);
        ostrel_stream_input_consume(h->b, len);
        if (n < 0)
            goto bad;
    }
    for (size_t total = 0; total < (1 << 20);) {
        uint8_t buf[16384];
        long n = ostrel_stream_recv_some(h->b, buf, sizeof buf);
        if (n == -2)
            break;
        if (n <= 0) {
            eof = true;
            break;
        }
        total += (size_t)n;
        ssize_t rc = nghttp2_session_mem_recv(h->session, buf, (size_t)n);
        if (rc < 0) {
            data = nghttp2_strerror((int)rc);
            goto bad_code;
        }
    }
    take_news(h);
    if (send_out(h) < 0)
        return -1;
    if (eof)
        return -1;
    if (!nghttp2_session_want_read(h->session) && !nghttp2_session_want_write(h->session) &&
        h->wpos == h->wbuf.size())
        return -1;
    return 0;
bad:
    data = "bad frames";
bad_code:
    log_conn(h, OSTREL_LOG_INFO, "HTTP/2 client %s: %s: connection ended", data, 0);
    h->fatal = true;
    send_out(h); /* the GOAWAY nghttp2 queued, if the socket takes it */
    return -1;
}

int ostrel_h2_wants_write(const ostrel_h2_conn *h) {
    return h && h->write_blocked;
}

int ostrel_h2_running(const ostrel_h2_conn *h) {
    std::lock_guard<std::mutex> g(h->sh->mu);
    return h->sh->running;
}

long ostrel_h2_progress(const ostrel_h2_conn *h) {
    return h->progress;
}

int ostrel_h2_open_streams(const ostrel_h2_conn *h) {
    return (int)h->streams.size();
}

void ostrel_h2_shutdown(ostrel_h2_conn *h) {
    if (h->goaway_sent || h->fatal)
        return;
    h->goaway_sent = true;
    nghttp2_submit_goaway(h->session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(h->session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

void ostrel_h2_abandon(ostrel_h2_conn *h) {
    {
        std::lock_guard<std::mutex> g(h->sh->mu);
        for (auto &kv : h->streams)
            if (kv.second->out)
                kv.second->out->reset = true;
    }
    h->sh->room.notify_all();
}

void ostrel_h2_free(ostrel_h2_conn *h) {
    if (!h)
        return;
    {
        std::lock_guard<std::mutex> g(h->sh->mu);
        h->sh->alive = false;
        h->sh->ready.clear();
    }
    ostrel_h2_abandon(h);
    nghttp2_session_del(h->session);
    ostrel_scoreboard_h2(-1, 0);
    delete h;
}

int ostrel_h2_take_ready(void **owners, int max) {
    std::vector<std::shared_ptr<h2_shared>> ready;
    {
        std::lock_guard<std::mutex> g(g_ready_mu);
        ready.swap(g_ready);
    }
    int n = 0;
    for (size_t i = 0; i < ready.size(); i++) {
        std::lock_guard<std::mutex> g(ready[i]->mu);
        ready[i]->queued = false;
        if (!ready[i]->alive)
            continue;
        if (n == max) {
            /* the rest the next time round */
            ready[i]->queued = true;
            std::lock_guard<std::mutex> g2(g_ready_mu);
            g_ready.push_back(ready[i]);
            continue;
        }
        owners[n++] = ready[i]->owner;
    }
    return n;
}

void ostrel_h2_stream_done(void *token) {
    h2_token *t = static_cast<h2_token *>(token);
    h2_out *o = t->out.get();
    bool wake;
    {
        std::lock_guard<std::mutex> g(o->sh->mu);
        o->finished = true;
        o->sh->running--;
        wake = notify_locked(o);
    }
    ostrel_scoreboard_h2(0, -1);
    if (wake && g_wake)
        g_wake();
    delete t;
}

} // extern "C"
