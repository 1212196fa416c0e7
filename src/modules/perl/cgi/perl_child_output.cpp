/*
 * The standard output of child processes that a content handler starts
 * (system, a piped open, anything that forks), which under CGI is the
 * response: it reaches the client after what the handler printed before
 * it, and before what it prints after.
 *
 * The server process's own descriptor 1 is never touched: other threads
 * of the process, and the server itself, go on using it. Instead a fork
 * made by the thread that runs a content handler gives the child a
 * descriptor 1 of its own, a temporary file (unlinked, made at the first
 * such fork of the request), through fork handlers: the one run before
 * the fork in the parent makes the file, the one run in the child puts it
 * on descriptor 1 (a child that then redirects its output, as backticks
 * and pipe opens do, replaces it as usual). The handler's thread reads
 * what the children wrote whenever the handler prints, and when it
 * returns, and writes it to the response as printed output. A file rather
 * than a pipe: a child may write more than a pipe holds while the handler
 * waits for it, and nobody reads the pipe meanwhile.
 *
 * Which request the children write for is kept per thread, so forks made
 * by other threads are left alone; only the thread that holds the
 * interpreter runs content handlers. Output that a child writes after the
 * content handler returned is lost, as the response is complete by then.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "interp/tolvane.h"

struct tolvane_child_output {
    int fd;        /* the file the children write to, or -1 */
    off_t read_at; /* what has been copied into the response so far */
    int draining;  /* set while copying: output printed meanwhile goes out after */
};

namespace {

/* The request whose content handler this thread runs, or null. */
thread_local request_rec *capturing = nullptr;
/* The file a child forked now gets as descriptor 1, or -1. */
thread_local int fd_for_child = -1;

std::once_flag fork_handlers_once;

void close_child_output(void *data) {
    auto *out = static_cast<tolvane_child_output *>(data);
    if (out->fd >= 0) {
        close(out->fd);
        out->fd = -1;
    }
}

/* An unlinked temporary file for writing, appending, closed on exec. */
int make_capture_file() {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
#ifdef O_TMPFILE
    int fd = open(dir, O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    std::string name = std::string(dir) + "/tolvane-out-XXXXXX";
    fd = mkostemp(&name[0], O_APPEND | O_CLOEXEC);
    if (fd >= 0)
        unlink(name.c_str());
    return fd;
}

tolvane_child_output *child_output_of(request_rec *r, bool create) {
    perl_req_rec *rr = tolvane_req_rec(r, create ? 1 : 0);
    if (!rr)
        return nullptr;
    if (!rr->child_out && create) {
        auto *out = (tolvane_child_output *)ostrel_pcalloc(r->pool, sizeof(tolvane_child_output));
        out->fd = -1;
        rr->child_out = out;
        ostrel_register_cleanup(r->pool, out, close_child_output, ostrel_null_cleanup);
    }
    return rr->child_out;
}

/* Before a fork, in the forking thread. */
void before_fork() {
    fd_for_child = -1;
    request_rec *r = capturing;
    if (!r)
        return;
    tolvane_child_output *out = child_output_of(r, true);
    if (!out)
        return;
    if (out->fd < 0) {
        int saved = errno;
        out->fd = make_capture_file();
        if (out->fd < 0)
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, r->server,
                             "tolvane: no file for the output of child processes of %s",
                             r->uri ? r->uri : "");
        errno = saved;
    }
    fd_for_child = out->fd;
}

void after_fork_parent() {
    fd_for_child = -1;
}

void after_fork_child() {
    if (fd_for_child >= 0 && fd_for_child != 1)
        dup2(fd_for_child, 1);
    fd_for_child = -1;
    capturing = nullptr;
}

} // namespace

void tolvane_child_output_begin(request_rec *r, request_rec **saved) {
    std::call_once(fork_handlers_once,
                   [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    *saved = capturing;
    capturing = r;
}

int tolvane_child_output_end(request_rec *r, request_rec *saved) {
    capturing = saved;
    tolvane_child_output *out = child_output_of(r, false);
    if (!out || out->fd < 0)
        return 0;
    /* The last of it goes out as print would send it, which may die (a
     * malformed CGI header): inside an eval, as the handler's own prints
     * run. */
    dTHX;
    int failed = 0;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    XPUSHs(tolvane_request_rec2sv(r));
    PUTBACK;
    call_pv("Ostrel::__child_output_drain", G_EVAL | G_DISCARD);
    if (SvTRUE(ERRSV)) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server, "%s",
                         SvPV_nolen(ERRSV));
        sv_setpvs(ERRSV, "");
        failed = 1;
    }
    FREETMPS;
    LEAVE;
    close_child_output(out);
    return failed ? -1 : 0;
}

void tolvane_child_output_drain(request_rec *r) {
    tolvane_child_output *out = r ? child_output_of(r, false) : nullptr;
    if (!out || out->fd < 0 || out->draining)
        return;
    dTHX;
    ENTER;
    SAVEINT(out->draining); /* cleared again if printing dies */
    out->draining = 1;
    char buf[16384];
    for (;;) {
        ssize_t n = pread(out->fd, buf, sizeof buf, out->read_at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->read_at += n;
        tolvane_print_bytes(r, buf, (size_t)n);
    }
    LEAVE;
}
