/*
 * The incremental chunked-body decoder (chunked.h): a byte-at-a-time
 * state machine over the framing, with chunk data taken as whole spans.
 * A size line that cannot be one is read on to its LF before it is
 * refused, so that a line that is also too long is refused as too long,
 * as a reader that takes whole lines would.
 */
#include "http/chunked.h"

#include <limits.h>
#include <string.h>

namespace {

/* Within a size line: its digits, blanks after them, a CR that must end
 * it, and the rest of it (extensions, or a line already refused). */
enum { SIZE_DIGITS, SIZE_BLANKS, SIZE_CR, SIZE_SKIP };
/* After chunk data: the CR (or lone LF), then the LF. */
enum { END_CR, END_LF };

/* Each byte's value as a hex digit; 16 for a byte that is not one. */
struct hex_table {
    unsigned char v[256];
    constexpr hex_table() : v() {
        for (int c = 0; c < 256; c++)
            v[c] = c >= '0' && c <= '9'   ? (unsigned char)(c - '0')
                   : c >= 'a' && c <= 'f' ? (unsigned char)(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? (unsigned char)(c - 'A' + 10)
                                          : 16;
    }
};
constexpr hex_table hex;

/* A size past which one more digit would pass the largest long long. */
constexpr long long size_digits_max = LLONG_MAX / 16;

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
inline __attribute__((always_inline)) int end_size_line(ostrel_chunked *d) {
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
        int v = hex.v[(unsigned char)c];
        if (v < 16) {
            if (d->size > size_digits_max) {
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

/* The phases take what they can in runs (digits, a CR LF, a data span,
 * a trailer line up to its LF) before they go byte by byte. */
/* (inlined in both entry points: the skip loop then stops at no event) */
inline __attribute__((always_inline)) int feed(ostrel_chunked *d, const char *p, size_t n,
                                               size_t *used, const char **data, size_t *data_len) {
    *used = 0;
    size_t i = 0;
    while (i < n) {
        switch (d->phase) {
        case OSTREL_CHUNKED_AT_SIZE:
            if (d->step == SIZE_DIGITS) {
                /* (in locals: the bytes fed may alias the decoder; a digit
                 * that would overflow is left to size_byte) */
                long long size = d->size;
                size_t line = d->line;
                for (; i < n; i++) {
                    unsigned v = hex.v[(unsigned char)p[i]];
                    if (v > 15 || size > size_digits_max)
                        break;
                    size = size * 16 + v;
                    if (++line >= ostrel_chunked_line_max + 2)
                        break;
                }
                d->size = size;
                d->line = line;
                if (line >= ostrel_chunked_line_max + 2)
                    return fail(d, OSTREL_CHUNKED_LONG_LINE);
                /* the digits end the line, as they mostly do */
                if (line > 0 && i < n &&
                    (p[i] == '\n' || (p[i] == '\r' && n - i >= 2 && p[i + 1] == '\n'))) {
                    if (p[i] == '\r') {
                        if (!count(d, '\r'))
                            return fail(d, OSTREL_CHUNKED_LONG_LINE);
                        i++;
                    }
                    int ev = end_size_line(d);
                    if (!ostrel_chunked_failed(ev))
                        *used = i + 1;
                    return ev;
                }
            }
            for (; i < n; i++) {
                if (p[i] == '\n') {
                    int ev = end_size_line(d);
                    if (!ostrel_chunked_failed(ev))
                        *used = i + 1;
                    return ev;
                }
                if (!size_byte(d, p[i]))
                    return fail(d, OSTREL_CHUNKED_LONG_LINE);
            }
            break;
        case OSTREL_CHUNKED_AT_DATA: {
            size_t take = n - i;
            if ((unsigned long long)take > (unsigned long long)d->left)
                take = (size_t)d->left;
            d->left -= (long long)take;
            if (d->left == 0) /* (its step was set when its size line ended) */
                d->phase = OSTREL_CHUNKED_AT_DATA_END;
            *data = p + i;
            *data_len = take;
            *used = i + take;
            return OSTREL_CHUNKED_DATA;
        }
        case OSTREL_CHUNKED_AT_DATA_END: {
            if (d->step == END_CR && n - i >= 2 && p[i] == '\r' && p[i + 1] == '\n')
                i++; /* (the CR, at once) */
            char c = p[i++];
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
            *used = i;
            return OSTREL_CHUNKED_DATA_END;
        }
        case OSTREL_CHUNKED_AT_TRAILER: {
            const char *lf = static_cast<const char *>(memchr(p + i, '\n', n - i));
            size_t end = lf ? (size_t)(lf - p) : n;
            if (end > i) {
                d->line += end - i;
                d->cr = p[end - 1] == '\r';
            }
            if (!lf) {
                if (d->line >= ostrel_chunked_line_max + 2)
                    return fail(d, OSTREL_CHUNKED_BAD_TRAILER);
                i = n;
                break;
            }
            /* the line after the last one allowed is refused whatever it
             * is, the empty one too */
            if (content(d) > ostrel_chunked_line_max || d->trailers > ostrel_chunked_max_trailers)
                return fail(d, OSTREL_CHUNKED_BAD_TRAILER);
            i = end + 1;
            *used = i;
            if (content(d) == 0) {
                d->phase = OSTREL_CHUNKED_AT_END;
                return OSTREL_CHUNKED_END;
            }
            d->trailers++;
            next_line(d);
            break;
        }
        case OSTREL_CHUNKED_AT_ERROR:
            return d->error;
        default:
            return OSTREL_CHUNKED_END;
        }
    }
    if (d->phase == OSTREL_CHUNKED_AT_ERROR)
        return d->error;
    if (d->phase == OSTREL_CHUNKED_AT_END)
        return OSTREL_CHUNKED_END;
    *used = n;
    return OSTREL_CHUNKED_MORE;
}

} // namespace

int ostrel_chunked_feed(ostrel_chunked *d, const char *p, size_t n, size_t *used, const char **data,
                        size_t *data_len) {
    return feed(d, p, n, used, data, data_len);
}

int ostrel_chunked_skip(ostrel_chunked *d, const char *p, size_t n, size_t *used) {
    size_t taken = 0, len;
    const char *data;
    for (;;) {
        size_t u;
        int ev = feed(d, p + taken, n - taken, &u, &data, &len);
        taken += u;
        if (ev == OSTREL_CHUNKED_MORE || ev == OSTREL_CHUNKED_END || ostrel_chunked_failed(ev)) {
            *used = taken;
            return ev;
        }
    }
}
