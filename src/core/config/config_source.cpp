/*
 * Configuration sources: the configfile_t over a file (read in chunks
 * through a small buffer) and over a module's own functions, and the line
 * reader that the directive loop uses. The reader joins lines continued
 * with a backslash, strips surrounding white space and counts lines; a line
 * that does not fit the caller's buffer is reported, never truncated.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "config_private.h"

namespace {

// Bytes go from a descriptor through FileSource's buffer to the getch and getstr callbacks held in
// a configfile_t. read_physical turns either callback into one physical line, and
// ostrel_cfg_getline builds a logical line from those. Both file callbacks advance the same pos,
// so calls to them can be mixed without losing or repeating bytes. The descriptor is tied to the
// pool as well as to the explicit close, and file_close tolerates being run by both.
constexpr size_t kFileChunk = 8192;

// The unread bytes are buf[pos] up to buf[len - 1]. An fd of -1 means closed, and eof stays set
// once reached.
struct FileSource {
    int fd;
    size_t pos, len;
    bool eof;
    char buf[kFileChunk];
};

// Overwrites the whole buffer, so callers must have consumed it first (pos >= len).
bool fill(FileSource *f) {
    if (f->eof || f->fd < 0)
        return false;
    for (;;) {
        ssize_t n = read(f->fd, f->buf, sizeof f->buf);
        // A signal that interrupts read before any data arrives is not the end of the file, so the
        // read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            f->eof = true;
            return false;
        }
        f->pos = 0;
        f->len = static_cast<size_t>(n);
        return true;
    }
}

int file_getch(void *param) {
    FileSource *f = static_cast<FileSource *>(param);
    if (f->pos >= f->len && !fill(f))
        return EOF;
    // The unsigned cast makes byte 0xFF come back as 255; as a plain char it could equal EOF.
    return static_cast<unsigned char>(f->buf[f->pos++]);
}

/* fgets semantics: up to bufsiz-1 bytes, stops after a newline. */
void *file_getstr(void *buf, size_t bufsiz, void *param) {
    FileSource *f = static_cast<FileSource *>(param);
    char *out = static_cast<char *>(buf);
    if (bufsiz == 0)
        return nullptr;
    size_t n = 0;
    // A line may span several chunks: 10000 bytes read into a 16384-byte buffer take 8192 first,
    // then 1808 after a refill.
    while (n + 1 < bufsiz) {
        if (f->pos >= f->len && !fill(f))
            break;
        size_t avail = f->len - f->pos;
        size_t room = bufsiz - 1 - n;
        size_t take = avail < room ? avail : room;
        const char *start = f->buf + f->pos;
        const void *nl = memchr(start, '\n', take);
        if (nl)
            take = static_cast<size_t>(static_cast<const char *>(nl) - start) + 1;
        memcpy(out + n, start, take);
        n += take;
        f->pos += take;
        if (nl)
            break;
    }
    if (n == 0)
        return nullptr;
    out[n] = '\0';
    return buf;
}

int file_close(void *param) {
    FileSource *f = static_cast<FileSource *>(param);
    int rc = 0;
    if (f->fd >= 0)
        rc = close(f->fd);
    // Marks the source closed, so a later pool cleanup cannot close a descriptor number that has
    // since been reused.
    f->fd = -1;
    return rc;
}

void file_cleanup(void *param) {
    file_close(param);
}

/* Reads one physical line into dst (capacity cap, NUL included). Returns
 * its length, -1 at the end of the source, -2 when it does not fit. */
long read_physical(configfile_t *cfp, char *dst, size_t cap) {
    // With room for the NUL alone, file_getstr would return null and a full buffer would pass for
    // the end of the source.
    if (cap < 2)
        return -2;
    if (cfp->getstr) {
        if (!cfp->getstr(dst, cap, cfp->param))
            return -1;
        size_t n = strlen(dst);
        if (n > 0 && dst[n - 1] == '\n')
            return static_cast<long>(n);
        // No newline and a full buffer means the line was cut. With cap 8, "abcdef" plus newline
        // fits, while "abcdefg" gives -2 even as the last line.
        if (n + 1 >= cap)
            return -2;
        return static_cast<long>(n);
    }
    if (!cfp->getch)
        return -1;
    size_t n = 0;
    int c = cfp->getch(cfp->param);
    if (c == EOF)
        return -1;
    while (c != EOF) {
        if (n + 1 >= cap)
            return -2;
        dst[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
        c = cfp->getch(cfp->param);
    }
    dst[n] = '\0';
    return static_cast<long>(n);
}

bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

extern "C" {

configfile_t *ostrel_pcfg_openfile(pool *p, const char *name) {
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) &&
        !S_ISFIFO(st.st_mode)) {
        // st already holds the file type, and errno is set after close because close may change
        // it.
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    FileSource *f = static_cast<FileSource *>(ostrel_palloc(p, sizeof(FileSource)));
    f->fd = fd;
    f->pos = f->len = 0;
    f->eof = false;
    ostrel_register_cleanup(p, f, file_cleanup, file_cleanup);
    configfile_t *cfp = static_cast<configfile_t *>(ostrel_pcalloc(p, sizeof(configfile_t)));
    cfp->getch = file_getch;
    cfp->getstr = file_getstr;
    cfp->close = file_close;
    cfp->param = f;
    cfp->name = ostrel_pstrdup(p, name);
    cfp->line_number = 0;
    return cfp;
}

configfile_t *ostrel_pcfg_open_custom(pool *p, const char *descr, void *param,
                                      int (*getch)(void *param),
                                      void *(*getstr)(void *buf, size_t bufsiz, void *param),
                                      int (*close_func)(void *param)) {
    // param is kept as a bare pointer and must outlive the configfile_t. Lines are read through
    // getstr when it is given, otherwise through getch.
    configfile_t *cfp = static_cast<configfile_t *>(ostrel_pcalloc(p, sizeof(configfile_t)));
    cfp->getch = getch;
    cfp->getstr = getstr;
    cfp->close = close_func;
    cfp->param = param;
    cfp->name = ostrel_pstrdup(p, descr ? descr : "(custom)");
    cfp->line_number = 0;
    return cfp;
}

int ostrel_cfg_getc(configfile_t *cfp) {
    if (!cfp || !cfp->getch)
        return EOF;
    int c = cfp->getch(cfp->param);
    if (c == '\n')
        cfp->line_number++;
    return c;
}

// Returns 0 with a line (possibly empty), 1 at the end, and -1 for bad arguments or a line that is
// too long.
int ostrel_cfg_getline(char *buf, size_t bufsize, configfile_t *cfp) {
    if (!buf || bufsize == 0 || !cfp)
        return -1;
    size_t len = 0;
    buf[0] = '\0';
    for (;;) {
        long n = read_physical(cfp, buf + len, bufsize - len);
        if (n == -1) {
            if (len == 0)
                return 1;
            break; /* a continuation at the very end */
        }
        // Counted before the length check, so an error about an overlong line carries that line's
        // number.
        cfp->line_number++;
        if (n == -2) {
            buf[bufsize - 1] = '\0';
            return -1;
        }
        size_t end = len + static_cast<size_t>(n);
        // Trimming comes before the backslash test, so blanks after a backslash do not stop the
        // continuation. It stops at len to keep the blanks that earlier lines had before theirs.
        while (end > len && is_space(buf[end - 1]))
            end--;
        buf[end] = '\0';
        if (end > len && buf[end - 1] == '\\') {
            // The next line overwrites the backslash: "Foo a\" followed by " b" becomes "Foo a b".
            len = end - 1;
            buf[len] = '\0';
            continue;
        }
        len = end;
        break;
    }
    size_t start = 0;
    /* A byte order mark some editors put at the start of a file. */
    if (cfp->line_number == 1 && len >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0)
        start = 3;
    while (start < len && is_space(buf[start]))
        start++;
    // Still needed after the loop: "foo \" at the very end of the source leaves "foo " behind.
    while (len > start && is_space(buf[len - 1]))
        len--;
    if (start > 0)
        memmove(buf, buf + start, len - start);
    buf[len - start] = '\0';
    return 0;
}

int ostrel_cfg_closefile(configfile_t *cfp) {
    if (!cfp || !cfp->close)
        return 0;
    int rc = cfp->close(cfp->param);
    // A second call then returns 0 without running the close function again.
    cfp->close = nullptr;
    return rc;
}

} // extern "C"
