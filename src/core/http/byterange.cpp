/*
 * Byte ranges. ostrel_set_byterange reads the Range header of a 200
 * response to GET or HEAD whose length is known, honours If-Range, and
 * turns the response into a 206 with one range, a 206 multipart/byteranges
 * with several (its exact Content-Length computed beforehand), or a 416
 * when no range can be satisfied. The handler then calls
 * ostrel_each_byterange to get each range in turn; for several ranges that
 * call also writes each part's boundary and headers, and the closing
 * boundary after the last.
 *
 * Malformed Range headers are ignored (the whole entity is sent), and so
 * are range sets that ask for more bytes than the entity holds or for too
 * many pieces: those are how a small request makes a large response.
 */
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include "http_private.h"

namespace {

const size_t max_ranges = 100;

struct byte_range {
    long start, end; /* inclusive */
};

bool parse_number(const char *&s, long &out) {
    if (!isdigit((unsigned char)*s))
        return false;
    long n = 0;
    while (isdigit((unsigned char)*s)) {
        int d = *s - '0';
        if (n > (LONG_MAX - d) / 10)
            return false;
        n = n * 10 + d;
        s++;
    }
    out = n;
    return true;
}

/* Parses the range set after "bytes=" against length len. Returns false
 * when the header is malformed (to be ignored); the satisfiable ranges are
 * appended to out. */
bool parse_ranges(const char *s, long len, std::vector<byte_range> &out, size_t &items) {
    items = 0;
    for (;;) {
        while (*s == ' ' || *s == '\t')
            s++;
        if (*s == ',') {
            s++;
            continue;
        }
        if (!*s)
            break;
        if (++items > max_ranges)
            return false;
        long a = -1, b = -1;
        if (*s == '-') {
            s++;
            long n;
            if (!parse_number(s, n))
                return false;
            if (n > 0 && len > 0) {
                a = n >= len ? 0 : len - n;
                b = len - 1;
            }
        } else {
            if (!parse_number(s, a))
                return false;
            if (*s != '-')
                return false;
            s++;
            if (isdigit((unsigned char)*s)) {
                if (!parse_number(s, b) || b < a)
                    return false;
            } else {
                b = LONG_MAX;
            }
            if (a >= len)
                a = -1; /* unsatisfiable */
            else if (b >= len)
                b = len - 1;
        }
        while (*s == ' ' || *s == '\t')
            s++;
        if (*s && *s != ',')
            return false;
        if (a >= 0)
            out.push_back({a, b});
    }
    return items > 0;
}

const char *part_header(request_rec *r, BUFF *b, long start, long end) {
    return ostrel_psprintf(
        r->pool, "\r\n--%s\r\nContent-Type: %s\r\nContent-Range: bytes %ld-%ld/%ld\r\n\r\n",
        r->boundary, b->range_type, start, end, b->range_length);
}

/* If-Range: the range applies only while the validator still matches. */
bool if_range_matches(request_rec *r) {
    const char *ir = ostrel_table_get(r->headers_in, "If-Range");
    if (!ir)
        return true;
    while (*ir == ' ' || *ir == '\t')
        ir++;
    if (ir[0] == '"' || (ir[0] == 'W' && ir[1] == '/')) {
        const char *etag = ostrel_table_get(r->headers_out, "ETag");
        return etag && etag[0] == '"' && ir[0] == '"' && strcmp(ir, etag) == 0;
    }
    const char *lm = ostrel_table_get(r->headers_out, "Last-Modified");
    if (!lm)
        return false;
    time_t a = ostrel_parseHTTPdate(ir), b = ostrel_parseHTTPdate(lm);
    return a != BAD_DATE && a == b;
}

} // namespace

int ostrel_set_byterange(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    if (!b || r->assbackwards || r->status != HTTP_OK || r->method_number != M_GET || r->main)
        return 0;
    const char *range = ostrel_table_get(r->headers_in, "Range");
    if (!range)
        return 0;
    const char *cl = ostrel_table_get(r->headers_out, "Content-Length");
    if (!cl)
        return 0;
    long len = strtol(cl, nullptr, 10);
    if (len < 0)
        return 0;
    while (*range == ' ' || *range == '\t')
        range++;
    if (strncasecmp(range, "bytes=", 6) != 0 || !if_range_matches(r))
        return 0;
    std::vector<byte_range> ranges;
    size_t items;
    if (!parse_ranges(range + 6, len, ranges, items))
        return 0;
    if (ranges.empty()) {
        /* err_headers_out: the 416 goes out through the error response */
        r->status = HTTP_RANGE_NOT_SATISFIABLE;
        ostrel_table_setn(r->err_headers_out, "Content-Range",
                          ostrel_psprintf(r->pool, "bytes */%ld", len));
        return 0;
    }
    if (ranges.size() > 1) {
        long total = 0;
        for (const byte_range &br : ranges)
            total += br.end - br.start + 1;
        if (total > len)
            return 0; /* overlapping pieces: the whole entity is cheaper */
    }

    /* The ranges left to walk, as "a-b,c-d". */
    std::string walk;
    for (const byte_range &br : ranges) {
        if (!walk.empty())
            walk += ',';
        walk += std::to_string(br.start) + '-' + std::to_string(br.end);
    }
    r->range = ostrel_pstrdup(r->pool, walk.c_str());
    r->byterange = (int)ranges.size();
    b->range_length = len;
    b->range_started = 0;
    r->status = HTTP_PARTIAL_CONTENT;
    if (ranges.size() == 1) {
        const byte_range &br = ranges[0];
        ostrel_table_setn(r->headers_out, "Content-Range",
                          ostrel_psprintf(r->pool, "bytes %ld-%ld/%ld", br.start, br.end, len));
        ostrel_set_content_length(r, br.end - br.start + 1);
        return 1;
    }
    r->boundary = ostrel_psprintf(r->pool, "%lx%lx%lx", (unsigned long)r->request_time,
                                  (unsigned long)r->connection->id, (unsigned long)random());
    const char *type =
        r->content_type && *r->content_type ? r->content_type : ostrel_default_type(r);
    b->range_type = type ? type : "application/octet-stream";
    long total = 0;
    for (const byte_range &br : ranges)
        total += (long)strlen(part_header(r, b, br.start, br.end)) + (br.end - br.start + 1);
    total += (long)strlen(r->boundary) + 8; /* "\r\n--" boundary "--\r\n" */
    r->content_type = ostrel_psprintf(r->pool, "multipart/byteranges; boundary=%s", r->boundary);
    ostrel_table_unset(r->headers_out, "Content-Range");
    ostrel_set_content_length(r, total);
    return 1;
}

int ostrel_each_byterange(request_rec *r, long *offset, long *length) {
    BUFF *b = ostrel_req_stream(r);
    if (!b || !r->byterange)
        return 0;
    if (!r->range || !*r->range) {
        if (r->byterange > 1 && b->range_started == 1) {
            ostrel_rputs(ostrel_pstrcat(r->pool, "\r\n--", r->boundary, "--\r\n", NULL), r);
            b->range_started = 2;
        }
        return 0;
    }
    const char *s = r->range;
    long start = strtol(s, const_cast<char **>(&s), 10);
    long end = start;
    if (*s == '-')
        end = strtol(s + 1, const_cast<char **>(&s), 10);
    if (*s == ',')
        s++;
    r->range = s;
    if (r->byterange > 1) {
        b->range_started = 1;
        ostrel_rputs(part_header(r, b, start, end), r);
    }
    *offset = start;
    *length = end - start + 1;
    return 1;
}
