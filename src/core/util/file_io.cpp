/*
 * Writing a whole buffer to a file at an offset: the one loop behind the
 * server's temporary files (response spill, request body spool, HTTP/2
 * spill), so that a short write, an interrupted one and a full disk are
 * told apart the same way everywhere.
 */
#include <errno.h>
#include <unistd.h>

#include "internal.h"

extern "C" ssize_t ostrel_pwrite_all(int fd, const void *buf, size_t n, off_t off,
                                     size_t *written) {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    ssize_t rc = static_cast<ssize_t>(n);
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, off + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            /* pwrite taking nothing without an error: no room */
            if (w == 0)
                errno = ENOSPC;
            rc = -1;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (written)
        *written = done;
    return rc;
}
