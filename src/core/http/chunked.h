/*
 * The chunked transfer coding's decoder, incremental: fed the bytes of a
 * chunked body as they come, in pieces of any size, it stops at each
 * thing its caller may act on (a chunk-size line, a span of data, the end
 * of a chunk's data, the end of the body after its trailers) and at the
 * first framing error. It copies nothing: data spans point into the bytes
 * fed. The request body's reader (body.cpp) and the event loop's body
 * gatherer (body_spool.cpp) both follow a body with it, so that the loop
 * stops gathering exactly where the reader will stop reading.
 *
 * What it takes, as the reader always has: a size line is hex digits
 * (at least one, its value within a long long), optional blanks, then
 * optionally ';' and extensions, which are skipped; chunk data is
 * followed by CR LF or a lone LF; trailer lines are skipped, at most
 * ostrel_chunked_max_trailers of them before the empty line. A line ends
 * at LF, an optional CR before it is not part of it, and no line is
 * longer than ostrel_chunked_line_max.
 */
#ifndef OSTREL_CORE_HTTP_CHUNKED_H
#define OSTREL_CORE_HTTP_CHUNKED_H

#include <stddef.h>

#include "ostrel/base.h"

/* The longest size or trailer line taken, without its CR LF. */
constexpr size_t ostrel_chunked_line_max = 8190;
/* Trailer lines taken before the empty line that ends them. */
constexpr int ostrel_chunked_max_trailers = 100;

/* Where in the body the decoder is: what the next bytes must be. */
enum ostrel_chunked_phase {
    OSTREL_CHUNKED_AT_SIZE,     /* a chunk-size line */
    OSTREL_CHUNKED_AT_DATA,     /* chunk data, `left` bytes of it */
    OSTREL_CHUNKED_AT_DATA_END, /* the CR LF after chunk data */
    OSTREL_CHUNKED_AT_TRAILER,  /* trailer lines up to the empty one */
    OSTREL_CHUNKED_AT_END,      /* nothing: the body ended */
    OSTREL_CHUNKED_AT_ERROR     /* nothing: the framing was bad */
};

/* What a feed stopped at. */
enum ostrel_chunked_event {
    OSTREL_CHUNKED_MORE,     /* every byte fed was taken: more are needed */
    OSTREL_CHUNKED_SIZE,     /* a size line ended: `size` is the chunk's (0: the last) */
    OSTREL_CHUNKED_DATA,     /* *data, *data_len: chunk data */
    OSTREL_CHUNKED_DATA_END, /* a chunk's data and the CR LF after it ended */
    OSTREL_CHUNKED_END,      /* the body ended, with its trailers */
    /* errors, each returned again by any later feed: */
    OSTREL_CHUNKED_BAD_SIZE,     /* not a size line, or a size past a long long */
    OSTREL_CHUNKED_LONG_LINE,    /* a size line longer than the line maximum */
    OSTREL_CHUNKED_TOO_LARGE,    /* the sizes add up to more than `max` */
    OSTREL_CHUNKED_BAD_DATA_END, /* chunk data not followed by CR LF */
    OSTREL_CHUNKED_BAD_TRAILER   /* a trailer line too long, or one too many */
};

struct ostrel_chunked {
    int phase;       /* ostrel_chunked_phase */
    int error;       /* the error event once the phase is AT_ERROR */
    int step;        /* within a size line or after data (chunked.cpp) */
    int trailers;    /* trailer lines so far */
    size_t line;     /* bytes of the current line so far, its LF aside */
    bool cr;         /* the line's last byte so far was CR */
    bool bad;        /* the size line cannot be one: refused at its end */
    long long size;  /* the chunk's size (while its line is read: so far) */
    long long left;  /* bytes of the chunk's data still to come */
    long long total; /* the sizes so far (held at the largest long long) */
    long long max;   /* total allowed; 0 or less: no bound */
};

/* Readies d for a new body whose sizes may add up to max (0 or less: no
 * bound). A zeroed decoder is one readied with no bound. */
inline void ostrel_chunked_init(ostrel_chunked *d, long long max) {
    *d = ostrel_chunked();
    d->max = max;
}

/* Takes bytes from [p, p + n) up to the first event and returns it;
 * *used says how many were taken (all of them for MORE, the data span's
 * end for DATA, the byte that ended the line for the others; none for an
 * error). For DATA, *data and *data_len give the span, which lies within
 * [p, p + *used). The caller feeds the rest after acting on the event.
 * (Exported for the unit tests.) */
OSTREL_API int ostrel_chunked_feed(ostrel_chunked *d, const char *p, size_t n, size_t *used,
                                   const char **data, size_t *data_len);

/* Takes bytes as ostrel_chunked_feed does, through every event but the
 * body's end and the errors: for a caller that only follows the body to
 * its end. */
OSTREL_API int ostrel_chunked_skip(ostrel_chunked *d, const char *p, size_t n, size_t *used);

/* n bytes of chunk data (n no more than d->left) that the caller read
 * itself, straight from its source into its own memory: as if they had
 * been fed and given back as a data span. */
inline void ostrel_chunked_took_data(ostrel_chunked *d, size_t n) {
    d->left -= (long long)n;
    if (d->left == 0)
        d->phase = OSTREL_CHUNKED_AT_DATA_END;
}

/* How many more bytes the current line may take, its CR LF aside, before
 * it is too long (none after chunk data: only its CR LF may follow). */
inline size_t ostrel_chunked_line_room(const ostrel_chunked *d) {
    if (d->phase == OSTREL_CHUNKED_AT_DATA_END || d->line >= ostrel_chunked_line_max)
        return 0;
    return ostrel_chunked_line_max - d->line;
}

/* Whether an event is one of the errors. */
inline bool ostrel_chunked_failed(int event) {
    return event >= OSTREL_CHUNKED_BAD_SIZE;
}

#endif
