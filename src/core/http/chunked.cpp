/*
 * The incremental chunked-body decoder (chunked.h): a byte-at-a-time
 * state machine over the framing, with chunk data taken as whole spans.
 * A size line that cannot be one is read on to its LF before it is
 * refused, so that a line that is also too long is refused as too long,
 * as a reader that takes whole lines would.
 */
#include "http/chunked.h"

#include <limits.h>

namespace {

/* Within a size line: its digits, blanks after them, a CR that must end
 * it, and the rest of it (extensions, or a line already refused). */
enum { SIZE_DIGITS, SIZE_BLANKS, SIZE_CR, SIZE_SKIP };
/* After chunk data: the CR (or lone LF), then the LF. */
enum { END_CR, END_LF };

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int fail(ostrel_chunked *d, int error) {
    d->phase = OSTREL_CHUNKED_AT_ERROR;
    d->error = error;
    return error;
}

/* Counts a byte of the current line (not its LF); false once the line is
 * too long whatever follows (its content is past the maximum even if the
 * last byte is the CR before its LF). */
bool count(ostrel_chunked *d, char c) {
    d->cr = c == '\r';
    return ++d->line < ostrel_chunked_line_max + 2;
}

/* The length of the line just ended by LF, without a CR before it. */
size_t content(const ostrel_chunked *d) {
    return d->line - (d->cr ? 1 : 0);
}

void next_line(ostrel_chunked *d) {
    d->line = 0;
    d->cr = false;
}

/* A size line ended at its LF. */
int end_size_line(ostrel_chunked *d) {
    if (content(d) > ostrel_chunked_line_max)
        return fail(d, OSTREL_CHUNKED_LONG_LINE);
    if (d->bad)
        return fail(d, OSTREL_CHUNKED_BAD_SIZE);
    d->total = d->size > LLONG_MAX - d->total ? LLONG_MAX : d->total + d->size;
    if (d->max > 0 && d->total > d->max)
        return fail(d, OSTREL_CHUNKED_TOO_LARGE);
    next_line(d);
    d->left = d->size;
    d->phase = d->size ? OSTREL_CHUNKED_AT_DATA : OSTREL_CHUNKED_AT_TRAILER;
    d->step = END_CR;
    return OSTREL_CHUNKED_SIZE;
}

/* A byte of a size line other than its LF; false when the line is too
 * long. */
bool size_byte(ostrel_chunked *d, char c) {
    switch (d->step) {
    case SIZE_DIGITS: {
        int v = hex_value(c);
        if (v >= 0) {
            if (d->size > (LLONG_MAX - v) / 16) {
                d->bad = true;
                d->step = SIZE_SKIP;
            } else {
                d->size = d->size * 16 + v;
            }
            break;
        }
        if (d->line == 0) { /* no digits */
            d->bad = true;
            d->step = SIZE_SKIP;
            break;
        }
        d->step = SIZE_BLANKS;
    }
        /* fall through */
    case SIZE_BLANKS:
        if (c == ' ' || c == '\t')
            break;
        if (c == ';')
            d->step = SIZE_SKIP;
        else if (c == '\r')
            d->step = SIZE_CR;
        else {
            d->bad = true;
            d->step = SIZE_SKIP;
        }
        break;
    case SIZE_CR: /* a CR not at the end: part of the line, where it may not be */
        d->bad = true;
        d->step = SIZE_SKIP;
        break;
    default:
        break;
    }
    return count(d, c);
}

} // namespace

int ostrel_chunked_feed(ostrel_chunked *d, const char *p, size_t n, size_t *used, const char **data,
                        size_t *data_len) {
    *used = 0;
    if (d->phase == OSTREL_CHUNKED_AT_ERROR)
        return d->error;
    if (d->phase == OSTREL_CHUNKED_AT_END)
        return OSTREL_CHUNKED_END;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        switch (d->phase) {
        case OSTREL_CHUNKED_AT_SIZE:
            if (c == '\n') {
                int ev = end_size_line(d);
                if (!ostrel_chunked_failed(ev))
                    *used = i + 1;
                return ev;
            }
            if (!size_byte(d, c))
                return fail(d, OSTREL_CHUNKED_LONG_LINE);
            break;
        case OSTREL_CHUNKED_AT_DATA: {
            size_t take = n - i;
            if ((unsigned long long)take > (unsigned long long)d->left)
                take = (size_t)d->left;
            d->left -= (long long)take;
            if (d->left == 0) {
                d->phase = OSTREL_CHUNKED_AT_DATA_END;
                d->step = END_CR;
            }
            *data = p + i;
            *data_len = take;
            *used = i + take;
            return OSTREL_CHUNKED_DATA;
        }
        case OSTREL_CHUNKED_AT_DATA_END:
            if (c == '\r' && d->step == END_CR) {
                d->step = END_LF;
                break;
            }
            if (c != '\n')
                return fail(d, OSTREL_CHUNKED_BAD_DATA_END);
            d->phase = OSTREL_CHUNKED_AT_SIZE;
            d->step = SIZE_DIGITS;
            d->size = 0;
            d->bad = false;
            next_line(d);
            *used = i + 1;
            return OSTREL_CHUNKED_DATA_END;
        case OSTREL_CHUNKED_AT_TRAILER:
            if (c != '\n') {
                if (!count(d, c))
                    return fail(d, OSTREL_CHUNKED_BAD_TRAILER);
                break;
            }
            /* the line after the last one allowed is refused whatever it
             * is, the empty one too */
            if (content(d) > ostrel_chunked_line_max || d->trailers > ostrel_chunked_max_trailers)
                return fail(d, OSTREL_CHUNKED_BAD_TRAILER);
            *used = i + 1;
            if (content(d) == 0) {
                d->phase = OSTREL_CHUNKED_AT_END;
                return OSTREL_CHUNKED_END;
            }
            d->trailers++;
            next_line(d);
            break;
        default:
            return OSTREL_CHUNKED_END;
        }
    }
    *used = n;
    return OSTREL_CHUNKED_MORE;
}
