/*
 * The output queue of a connection: the part of the responses that the
 * client's socket could not take at once. A request thread never waits for
 * a slow reader; what does not fit in the socket goes here, and the event
 * loop sends it as the client reads (ostrel_stream_send_queued).
 *
 * The queue is a list of segments in the order the bytes must leave:
 * pieces of memory, and ranges of files. A file being sent (the default
 * handler's sendfile, send_fd on a regular file) is queued as a range of a
 * duplicate of its descriptor, so it costs no memory however large it is.
 * Memory output (a module's writes, headers, chunk framing) is kept in
 * memory up to ResponseMemoryLimit per connection; beyond it, it is
 * appended to a temporary file in TempDirectory (unlinked at once, so it
 * disappears with its descriptor whatever happens to the process), which
 * is queued as file ranges like any other file. When the spill file
 * cannot be written (TempDirectory full, or gone), memory output is kept
 * in memory after all, up to OSTREL_TEMP_FALLBACK_FACTOR times the limit;
 * past that the response is cut: the queue takes nothing more, but what it
 * holds still goes out (so the client and the access log agree on what it
 * got), and the connection closes after it.
 *
 * Once the queue holds anything, every later write of the connection is
 * queued behind it, so responses (pipelined ones too) keep their order.
 * The access log line of a response still queued waits here too, marked
 * with where the response ends: it is written once that point has left,
 * or, when the queue is dropped, with the body bytes the client's end
 * acknowledged.
 * Everything is freed as soon as the queue is empty, the client fails, or
 * the connection is closed.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "http_private.h"
#include "tls/tls.h"

namespace {

/* A memory segment grows by appending up to this size, then a new one
 * starts (so a sent part can be freed early). */
constexpr size_t mem_segment_max = 65536;

/* With the spill file failing, a write this small is taken whole even
 * where it passes the memory bound (see ostrel_out_queue_mem). */
constexpr size_t out_fallback_slack = 65536;

/* A duplicate of a file the queue sends ranges of, shared by every range
 * of that file (the same device and inode: the bytes are the same through
 * any descriptor, and sendfile reads at its own offset), so that a
 * response of many ranges holds one descriptor, not one per range. */
struct queued_file {
    int fd;
    dev_t dev;
    ino_t ino;
    queued_file(int f, dev_t d, ino_t i) : fd(f), dev(d), ino(i) {}
    queued_file(const queued_file &) = delete;
    queued_file &operator=(const queued_file &) = delete;
    ~queued_file() { close(fd); }
};

struct out_segment {
    int fd = -1;                       /* -1: memory */
    std::shared_ptr<queued_file> file; /* holds fd for a queued file */
    std::string mem;
    size_t pos = 0;    /* memory: bytes of mem already sent */
    off_t off = 0;     /* file: next byte to send */
    long long len = 0; /* file: bytes left */
};

} // namespace

namespace {

/* An access log line waiting for its response to leave: mark is the
 * stream position (bytes_written) where the response ends. */
struct deferred_line {
    long long mark;
    int fd;
    long body;
    std::string text;
};

} // namespace

struct ostrel_out_queue {
    std::deque<out_segment> segs;
    std::vector<deferred_line> lines;
    size_t mem_bytes = 0;      /* memory held in segments */
    long long pending = 0;     /* bytes queued, not yet sent */
    int tmp_fd = -1;           /* the spill file, -1 before the first spill */
    off_t tmp_end = 0;         /* its length */
    bool spill_failed = false; /* memory from now on, up to the fallback bound */
    int spill_errno = 0;
    bool cut = false;                              /* nothing more is taken; the rest still goes */
    std::vector<std::weak_ptr<queued_file>> files; /* to share, while queued */
};

namespace {

void drop_segment(ostrel_out_queue *q, out_segment &s) {
    s.file.reset();
    q->mem_bytes -= s.mem.size();
}

/* Appends n bytes of memory output to the spill file, queued as a file
 * range (extending the last one when it ends where this begins). */
int spill(ostrel_out_queue *q, const char *p, size_t n) {
    if (q->tmp_fd < 0) {
        q->tmp_fd = ostrel_open_temp_file("ostrel-out");
        q->tmp_end = 0;
        if (q->tmp_fd < 0)
            return -1;
    }
    off_t at = q->tmp_end;
    if (ostrel_pwrite_all(q->tmp_fd, p, n, at, nullptr) < 0)
        return -1; /* what this call wrote is not queued: it is rewritten */
    q->tmp_end += (off_t)n;
    if (!q->segs.empty()) {
        out_segment &last = q->segs.back();
        if (last.fd == q->tmp_fd && last.off + last.len == at) {
            last.len += (long long)n;
            q->pending += (long long)n;
            return 0;
        }
    }
    out_segment s;
    s.fd = q->tmp_fd;
    s.off = at;
    s.len = (long long)n;
    q->segs.push_back(std::move(s));
    q->pending += (long long)n;
    return 0;
}

/* Writes a deferred line with the body bytes that reached the client in
 * place of its marks ("-" for none where %b asked). */
void write_line(const BUFF *b, const deferred_line &l, long long delivered) {
    long long missing = l.mark - delivered;
    long sent = l.body;
    if (missing > 0)
        sent = missing >= sent ? 0 : (long)(sent - missing);
    std::string out;
    out.reserve(l.text.size() + 16);
    for (size_t i = 0; i < l.text.size(); i++) {
        if (l.text[i] == '\x01' && i + 2 < l.text.size() && l.text[i + 2] == '\x01') {
            if (sent == 0 && l.text[i + 1] == 'b')
                out += '-';
            else
                out += std::to_string(sent);
            i += 2;
            continue;
        }
        out += l.text[i];
    }
    ssize_t n = write(l.fd, out.data(), out.size());
    if (n < 0 || (size_t)n != out.size())
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING, b->conn ? b->conn->server : nullptr,
                         "could not write an access log line (descriptor %d)", l.fd);
}

/* Writes the deferred lines whose responses have left. */
void write_passed_lines(const BUFF *b, ostrel_out_queue *q) {
    size_t done = 0;
    while (done < q->lines.size() && q->lines[done].mark <= b->bytes_written)
        write_line(b, q->lines[done++], b->bytes_written);
    if (done)
        q->lines.erase(q->lines.begin(), q->lines.begin() + (long)done);
}

const char *client_of(const BUFF *b) {
    return b->conn && b->conn->remote_ip ? b->conn->remote_ip : "unknown";
}

/* The spill file could not take more: memory output stays in memory from
 * now on, up to the fallback bound. */
void spill_failed(BUFF *b, ostrel_out_queue *q, int err, size_t bound) {
    q->spill_failed = true;
    q->spill_errno = err;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO,
                     b->conn ? b->conn->server : nullptr,
                     "could not write a queued response for %s to TempDirectory %s (%s): "
                     "keeping it in memory, up to %zu bytes",
                     client_of(b), ostrel_temp_directory(), strerror(err), bound);
}

void cut_queue(BUFF *b, ostrel_out_queue *q, size_t bound) {
    q->cut = true;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO,
                     b->conn ? b->conn->server : nullptr,
                     "response to %s cut after %lld bytes: TempDirectory %s is full or "
                     "unwritable (%s) and the response outgrew the %zu bytes of memory "
                     "allowed in its place",
                     client_of(b), b->bytes_written + q->pending, ostrel_temp_directory(),
                     strerror(q->spill_errno), bound);
}

ostrel_out_queue *queue_of(BUFF *b) {
    if (!b->oq)
        b->oq = new ostrel_out_queue();
    return b->oq;
}

} // namespace

int ostrel_open_temp_file(const char *prefix) {
    std::string path = std::string(ostrel_temp_directory()) + "/" + prefix + "-XXXXXX";
    int fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    return fd;
}

const char *ostrel_temp_directory(void) {
    const char *d = ostrel_process_conf.temp_dir;
    if (d && *d)
        return d;
    /* read once: request threads call this while Perl code may change
     * the environment under them (getenv beside setenv is not safe) */
    static const std::string from_env = [] {
        const char *e = getenv("TMPDIR");
        return std::string(e && *e ? e : "/tmp");
    }();
    return from_env.c_str();
}

size_t ostrel_response_memory_limit(void) {
    long v = ostrel_process_conf.response_memory_limit;
    return v > 0 ? (size_t)v : (size_t)OSTREL_RESPONSE_MEMORY_DEFAULT;
}

long long ostrel_stream_output_pending(const BUFF *b) {
    return b && b->oq ? b->oq->pending : 0;
}

void ostrel_out_queue_free(BUFF *b) {
    if (!b || !b->oq)
        return;
    ostrel_out_queue *q = b->oq;
    /* The lines of responses cut short say what reached the client: what
     * its end acknowledged, which the socket still knows after a reset,
     * not what was handed to the socket (whose buffer may have held
     * megabytes). */
    if (!q->lines.empty()) {
        long long delivered = b->bytes_written;
        struct tcp_info ti;
        socklen_t tl = sizeof ti;
        memset(&ti, 0, sizeof ti);
        /* (over TLS the socket's count holds the records' framing too) */
        if (b->fd >= 0 && !b->not_socket && !b->tls &&
            getsockopt(b->fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 &&
            tl >= offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked &&
            (long long)ti.tcpi_bytes_acked < delivered)
            delivered = (long long)ti.tcpi_bytes_acked;
        for (const deferred_line &l : q->lines)
            write_line(b, l, delivered);
    }
    for (out_segment &s : q->segs)
        drop_segment(q, s);
    if (q->tmp_fd >= 0)
        close(q->tmp_fd);
    delete q;
    b->oq = nullptr;
}

int ostrel_out_queue_mem(BUFF *b, const struct iovec *iov, int cnt) {
    ostrel_out_queue *q = queue_of(b);
    if (q->cut)
        return -1;
    size_t limit = ostrel_response_memory_limit();
    size_t bound = limit * OSTREL_TEMP_FALLBACK_FACTOR;
    size_t total = 0;
    for (int i = 0; i < cnt; i++)
        total += iov[i].iov_len;
    bool taken = false; /* in memory whatever the bound: the rest of a write taken */
    for (int i = 0; i < cnt; i++) {
        const char *p = static_cast<const char *>(iov[i].iov_base);
        size_t n = iov[i].iov_len;
        while (n > 0) {
            /* once anything went to the spill file, memory is no longer
             * appended at the end (it would have to leave before the file) */
            bool spilled =
                !q->segs.empty() && q->segs.back().fd >= 0 && q->segs.back().fd == q->tmp_fd;
            if (!q->spill_failed && (spilled || q->mem_bytes >= limit)) {
                if (spill(q, p, n) == 0) {
                    total -= n;
                    break;
                }
                spill_failed(b, q, errno, bound);
            }
            size_t cap = limit;
            if (q->spill_failed) {
                /* In memory after all. A write is taken whole or not at
                 * all, so that the queue ends where a writer's write did
                 * (what the writers count as sent is what can leave): one
                 * that fits, or a small one (a flush of the stream's
                 * buffer) even past the bound. Once past it, the stream
                 * takes no more writes (ostrel_out_queue_over_bound). */
                if (!taken && q->mem_bytes + total > bound && total > out_fallback_slack) {
                    cut_queue(b, q, bound);
                    return -1;
                }
                taken = true;
                cap = (size_t)-1;
            }
            size_t room = cap - q->mem_bytes;
            size_t take = n < room ? n : room;
            if (q->segs.empty() || q->segs.back().fd >= 0 ||
                q->segs.back().mem.size() >= mem_segment_max) {
                q->segs.emplace_back();
                q->segs.back().mem.reserve(take < mem_segment_max ? take : mem_segment_max);
            }
            out_segment &last = q->segs.back();
            size_t seg_room = mem_segment_max - last.mem.size();
            if (take > seg_room)
                take = seg_room;
            last.mem.append(p, take);
            q->mem_bytes += take;
            q->pending += (long long)take;
            p += take;
            n -= take;
            total -= take;
        }
    }
    return 0;
}

int ostrel_out_queue_over_bound(const BUFF *b) {
    const ostrel_out_queue *q = b->oq;
    return q && q->spill_failed &&
           q->mem_bytes >= ostrel_response_memory_limit() * OSTREL_TEMP_FALLBACK_FACTOR;
}

void ostrel_out_queue_cut(BUFF *b) {
    if (b->oq && !b->oq->cut)
        cut_queue(b, b->oq, ostrel_response_memory_limit() * OSTREL_TEMP_FALLBACK_FACTOR);
}

int ostrel_stream_defer_log(BUFF *b, int fd, const char *line, size_t len, long body) {
    if (!b || !b->oq || b->oq->pending == 0)
        return -1;
    deferred_line l;
    l.mark = b->bytes_written + b->oq->pending;
    l.fd = fd;
    l.body = body;
    l.text.assign(line, len);
    b->oq->lines.push_back(std::move(l));
    return 0;
}

int ostrel_out_queue_file(BUFF *b, int fd, off_t offset, long long len) {
    if (len <= 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    ostrel_out_queue *q = queue_of(b);
    std::shared_ptr<queued_file> file;
    for (size_t i = 0; i < q->files.size();) {
        std::shared_ptr<queued_file> f = q->files[i].lock();
        if (!f) {
            q->files.erase(q->files.begin() + (long)i);
            continue;
        }
        if (f->dev == st.st_dev && f->ino == st.st_ino)
            file = f;
        i++;
    }
    if (!file) {
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
            return -1;
        file = std::make_shared<queued_file>(copy, st.st_dev, st.st_ino);
        q->files.push_back(file);
    }
    out_segment s;
    s.fd = file->fd;
    s.file = file;
    s.off = offset;
    s.len = len;
    q->segs.push_back(std::move(s));
    q->pending += len;
    return 0;
}

namespace {

/* Drops n sent bytes from the front of the queue. */
void consume_front(ostrel_out_queue *q, long long n) {
    while (n > 0 && !q->segs.empty()) {
        out_segment &f = q->segs.front();
        if (f.fd < 0) {
            size_t left = f.mem.size() - f.pos;
            if ((long long)left > n) {
                f.pos += (size_t)n;
                return;
            }
            n -= (long long)left;
        } else {
            if (f.len > n) {
                f.off += n;
                f.len -= n;
                return;
            }
            n -= f.len;
        }
        drop_segment(q, f);
        q->segs.pop_front();
    }
}

/* The TLS form of one send from the front of the queue: >0 bytes, -1
 * with errno (EAGAIN: not now). A piece that could not go is offered
 * again from the same first byte and at least as long (memory: the
 * segment's rest, or what follows it gathered up to a record; a file: a
 * record read from the same offset), which is what the session needs to
 * finish the record it holds. */
ssize_t send_front_tls(BUFF *b, ostrel_out_queue *q) {
    ostrel_tls_conn *t = b->tls;
    out_segment &s = q->segs.front();
    if (s.fd >= 0) {
        off_t off = s.off;
        size_t want = s.len > (1LL << 30) ? (size_t)(1 << 30) : (size_t)s.len;
        ssize_t n = ostrel_stream_tls_file_piece(b, s.fd, &off, want);
        if (n == 0) {
            errno = EIO; /* the file is shorter than it was */
            return -1;
        }
        return n;
    }
    const char *p = &s.mem[s.pos];
    size_t len = s.mem.size() - s.pos;
    if (len < OSTREL_TLS_RECORD && q->segs.size() > 1) {
        if (!ostrel_tls_stage(t)) {
            errno = ENOMEM;
            return -1;
        }
        len = 0;
        for (size_t i = 0; i < q->segs.size() && len < OSTREL_TLS_RECORD; i++) {
            const out_segment &m = q->segs[i];
            size_t room = OSTREL_TLS_RECORD - len;
            if (m.fd < 0) {
                size_t take = m.mem.size() - m.pos;
                if (take > room)
                    take = room;
                memcpy(t->stage + len, &m.mem[m.pos], take);
                len += take;
                continue;
            }
            size_t take = (long long)room < m.len ? room : (size_t)m.len;
            ssize_t got;
            do
                got = pread(m.fd, t->stage + len, take, m.off);
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return -1;
            len += (size_t)got;
            if ((size_t)got < take)
                break; /* the file shrank: the rest fails when it comes first */
        }
        p = t->stage;
    }
    return ostrel_tls_io_result(ostrel_tls_send(t, p, len));
}

} // namespace

int ostrel_stream_send_queued(BUFF *b) {
    if (!b || !b->oq || b->oq->pending == 0) {
        ostrel_out_queue_free(b);
        return 1;
    }
    ostrel_out_queue *q = b->oq;
    /* a queue that was cut failed the stream for its writers; what it
     * holds still goes */
    if (b->fd < 0 || (b->failed && !q->cut)) {
        ostrel_out_queue_free(b);
        return -1;
    }
    bool progress = false;
    int rc = 0;
    while (!q->segs.empty()) {
        out_segment &s = q->segs.front();
        ssize_t n;
        if (b->tls) {
            n = send_front_tls(b, q);
            if (n > 0)
                consume_front(q, n);
        } else if (s.fd < 0) {
            /* gather the memory segments in a row into one send */
            struct iovec iov[16];
            int cnt = 0;
            for (size_t i = 0; i < q->segs.size() && cnt < 16 && q->segs[i].fd < 0; i++) {
                iov[cnt].iov_base = &q->segs[i].mem[q->segs[i].pos];
                iov[cnt].iov_len = q->segs[i].mem.size() - q->segs[i].pos;
                cnt++;
            }
            struct msghdr mh;
            memset(&mh, 0, sizeof mh);
            mh.msg_iov = iov;
            mh.msg_iovlen = (size_t)cnt;
            bool more = q->segs.size() > (size_t)cnt;
            n = sendmsg(b->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
            if (n > 0) {
                size_t done = (size_t)n;
                while (done > 0 && !q->segs.empty() && q->segs.front().fd < 0) {
                    out_segment &f = q->segs.front();
                    size_t left = f.mem.size() - f.pos;
                    if (done >= left) {
                        done -= left;
                        drop_segment(q, f);
                        q->segs.pop_front();
                    } else {
                        f.pos += done;
                        done = 0;
                    }
                }
            }
        } else {
            /* sendfile has no MSG_NOSIGNAL: hold SIGPIPE for the call and
             * take a pending one back (the loop thread and the request
             * threads block it anyway; this is for any other caller) */
            sigset_t pipe_set, old_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
            off_t off = s.off;
            size_t want = s.len > (1LL << 30) ? (size_t)(1 << 30) : (size_t)s.len;
            n = sendfile(b->fd, s.fd, &off, want);
            int err = errno;
            if (n < 0 && err == EPIPE) {
                struct timespec zero = {0, 0};
                sigtimedwait(&pipe_set, nullptr, &zero);
            }
            if (!sigismember(&old_set, SIGPIPE))
                pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
            errno = err;
            if (n == 0) {
                /* the file is shorter than it was: the response cannot be
                 * completed */
                errno = EIO;
                n = -1;
            } else if (n > 0) {
                s.off += n;
                s.len -= n;
                if (s.len == 0) {
                    drop_segment(q, s);
                    q->segs.pop_front();
                }
            }
        }
        if (n > 0) {
            q->pending -= n;
            b->bytes_written += n;
            progress = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            rc = -2;
            break;
        }
        rc = -1;
        break;
    }
    if (progress) {
        b->queue_progress_ms = ostrel_monotonic_ms();
        write_passed_lines(b, q);
    }
    if (rc == -1) {
        ostrel_stream_fail(b);
        ostrel_out_queue_free(b);
        return -1;
    }
    if (q->segs.empty()) {
        ostrel_out_queue_free(b);
        return 1;
    }
    return -2;
}

long long ostrel_stream_queue_progress(const BUFF *b) {
    return b ? b->queue_progress_ms : 0;
}
