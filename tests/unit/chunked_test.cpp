/*
 * The incremental chunked-body decoder: a table of bodies, each decoded
 * fed whole, a byte at a time and in pieces of 7 (so that every line and
 * span is cut somewhere), which must give the same data and the same end
 * or error whatever the cuts; the events a body's reader acts on; and
 * what stays of the bytes after a body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/chunked.h"

namespace {

// What one run of decode() saw, gathered so that runs over different cuts of the same input can be
// compared field by field.
struct decoded {
    std::string data;
    int last = OSTREL_CHUNKED_MORE; /* END, an error, or MORE when the input ran out */
    size_t taken = 0;               /* bytes taken up to the end (or in all) */
    // One entry per size event in order, including the 0 of the last chunk.
    std::vector<long long> sizes;
};

// Plays the part of a body's reader: hands the decoder at most piece bytes at a time and acts on
// each event it returns. A max of 0 sets no bound on the sum of the sizes. piece must not be 0 for
// a non-empty input, since the position would then never advance.
decoded decode(const std::string &in, size_t piece, long long max = 0) {
    ostrel_chunked d;
    ostrel_chunked_init(&d, max);
    decoded out;
    for (size_t at = 0; at < in.size();) {
        // The last piece may be shorter: 12 bytes in pieces of 7 are fed as 7 and then 5.
        size_t n = in.size() - at < piece ? in.size() - at : piece;
        const char *p = in.data() + at;
        // One feed call reports a single event and may stop short of the piece's end, so the
        // remainder is fed again until the decoder asks for more.
        for (;;) {
            size_t used = 0, len = 0;
            const char *data = nullptr;
            int ev = ostrel_chunked_feed(&d, p, n, &used, &data, &len);
            // n is unsigned, so a used count above it would wrap in the subtraction below and send
            // the loop past the input.
            EXPECT_LE(used, n);
            out.taken += used;
            p += used;
            n -= used;
            if (ev == OSTREL_CHUNKED_DATA)
                out.data.append(data, len);
            if (ev == OSTREL_CHUNKED_SIZE)
                out.sizes.push_back(d.size);
            // Returning at once leaves the bytes after the body out of taken, which lets a test
            // see exactly where the body stopped.
            if (ev == OSTREL_CHUNKED_END || ostrel_chunked_failed(ev)) {
                out.last = ev;
                return out;
            }
            if (ev == OSTREL_CHUNKED_MORE)
                break;
        }
        // This sets at to the offset of p, so the next piece starts after the bytes the decoder
        // really took, not after the bytes it was offered.
        at += (size_t)(p - in.data()) - at;
    }
    return out;
}

// One row of the table: the input, the result decode() must finish with, and the data that must
// have come out by then, even when the body fails later.
struct body_case {
    const char *name;
    std::string in;
    int last;
    std::string data;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// Builds n trailer lines without the blank line that ends the trailers; callers append that
// themselves.
std::string trailers(int n) {
    std::string t;
    for (int i = 0; i < n; i++)
        t += "X-T: " + std::to_string(i) + "\r\n";
    return t;
}

// The rows pin limits from both sides. A size line may hold 8190 bytes before its CR LF: "1;" plus
// 8188 is accepted, "1;" plus 8189 is too long. Trailer lines turn at the same length, 8190
// against 8191, and their number at 100 against 101. Rows ending in MORE are inputs that simply
// run out.
const std::vector<body_case> &cases() {
    static const std::vector<body_case> c = {
        {"simple", "5\r\nhello\r\n0\r\n\r\n", OSTREL_CHUNKED_END, "hello"},
        {"two chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", OSTREL_CHUNKED_END, "abcdefg"},
        {"hex either case", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n", OSTREL_CHUNKED_END,
         "01234567890123456789a"},
        {"bare LF everywhere", "3\nabc\n0\n\n", OSTREL_CHUNKED_END, "abc"},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", OSTREL_CHUNKED_END, "abc"},
        {"extensions", "3;name=value;x\r\nabc\r\n0;last\r\n\r\n", OSTREL_CHUNKED_END, "abc"},
        {"blanks before an extension", "3 \t;e\r\nabc\r\n0 \r\n\r\n", OSTREL_CHUNKED_END, "abc"},
        {"CR inside an extension", "3;a\rb\r\nabc\r\n0\r\n\r\n", OSTREL_CHUNKED_END, "abc"},
        {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", OSTREL_CHUNKED_END, "\r\n\r\n"},
        {"trailers", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\n\r\n", OSTREL_CHUNKED_END, "abc"},
        {"a trailer of a lone CR", "0\r\n\r\r\n\r\n", OSTREL_CHUNKED_END, ""},
        {"the most trailers", "0\r\n" + trailers(100) + "\r\n", OSTREL_CHUNKED_END, ""},
        {"one trailer too many", "0\r\n" + trailers(101) + "\r\n", OSTREL_CHUNKED_BAD_TRAILER, ""},
        {"longest size line", "1;" + repeat('x', 8188) + "\r\nz\r\n0\r\n\r\n", OSTREL_CHUNKED_END,
         "z"},
        {"size line one too long", "1;" + repeat('x', 8189) + "\r\nz\r\n0\r\n\r\n",
         OSTREL_CHUNKED_LONG_LINE, ""},
        {"size line long, no LF yet", "1;" + repeat('x', 9000), OSTREL_CHUNKED_LONG_LINE, ""},
        {"bad and too long: too long", "zz" + repeat('x', 9000) + "\r\n", OSTREL_CHUNKED_LONG_LINE,
         ""},
        {"longest trailer line", "0\r\n" + repeat('t', 8190) + "\r\n\r\n", OSTREL_CHUNKED_END, ""},
        {"trailer line too long", "0\r\n" + repeat('t', 8191) + "\r\n\r\n",
         OSTREL_CHUNKED_BAD_TRAILER, ""},
        {"bad hex", "5x\r\nhello\r\n0\r\n\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"no digits", "\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"sign", "+5\r\nhello\r\n0\r\n\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"text after blanks", "5 x\r\nhello\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"CR not before LF", "5\rx\nhello\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"two CRs", "5\r\r\nhello\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"size past a long long", "8000000000000000\r\n", OSTREL_CHUNKED_BAD_SIZE, ""},
        {"largest size", "7fffffffffffffff\r\nab", OSTREL_CHUNKED_MORE, "ab"},
        {"CRLF missing after data", "3\r\nabcX\r\n0\r\n\r\n", OSTREL_CHUNKED_BAD_DATA_END, "abc"},
        {"LF missing after CR", "3\r\nabc\rX0\r\n\r\n", OSTREL_CHUNKED_BAD_DATA_END, "abc"},
        {"cut in the data", "5\r\nhel", OSTREL_CHUNKED_MORE, "hel"},
        {"cut in the trailers", "0\r\nX-A: 1\r\n", OSTREL_CHUNKED_MORE, ""},
    };
    return c;
}

TEST(Chunked, DecodesAlikeWhateverThePieces) {
    for (const body_case &c : cases()) {
        for (size_t piece : {c.in.size(), (size_t)1, (size_t)7}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            decoded got = decode(c.in, piece);
            EXPECT_EQ(got.last, c.last);
            EXPECT_EQ(got.data, c.data);
            // Only a body that reached its end must have used up its whole input; a failed one
            // stops earlier.
            if (c.last == OSTREL_CHUNKED_END) {
                EXPECT_EQ(got.taken, c.in.size());
            }
        }
        /* followed to its end only, the body ends (or fails) alike */
        SCOPED_TRACE(std::string(c.name) + ", skipped");
        // Skipping needs a fresh decoder, because the state left by a finished body would carry
        // over.
        ostrel_chunked d;
        ostrel_chunked_init(&d, 0);
        size_t used;
        EXPECT_EQ(ostrel_chunked_skip(&d, c.in.data(), c.in.size(), &used), c.last);
        if (c.last == OSTREL_CHUNKED_END) {
            EXPECT_EQ(used, c.in.size());
        }
    }
}

// A reader may take chunk data straight from its source and only tell the decoder how much. Of 5
// bytes, 2 leave the phase in the data; the other 3 complete the chunk, so the next bytes fed must
// be the CR LF that closes it.
TEST(Chunked, DataReadAsideCountsAsFed) {
    ostrel_chunked d;
    ostrel_chunked_init(&d, 0);
    size_t used, len;
    const char *data;
    ASSERT_EQ(ostrel_chunked_feed(&d, "5\r\n", 3, &used, &data, &len), OSTREL_CHUNKED_SIZE);
    ostrel_chunked_took_data(&d, 2);
    EXPECT_EQ(d.phase, OSTREL_CHUNKED_AT_DATA);
    ostrel_chunked_took_data(&d, 3);
    EXPECT_EQ(d.phase, OSTREL_CHUNKED_AT_DATA_END);
    EXPECT_EQ(ostrel_chunked_skip(&d, "\r\n0\r\n\r\n", 7, &used), OSTREL_CHUNKED_END);
    EXPECT_EQ(used, 7u);
}

// The piece size of 1000 exceeds the whole input, so the body and the following request arrive in
// one feed. Sizes are hexadecimal, hence "10" is reported as 16.
TEST(Chunked, ReportsSizesAndStopsAtTheBodysEnd) {
    std::string body = "3;x\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-A: 1\r\n\r\n";
    std::string next = "GET / HTTP/1.1\r\n";
    decoded got = decode(body + next, 1000);
    EXPECT_EQ(got.last, OSTREL_CHUNKED_END);
    EXPECT_EQ(got.taken, body.size()); /* the next request is left alone */
    EXPECT_EQ(got.sizes, (std::vector<long long>{3, 16, 0}));
}

// The bound applies to the running sum, not to single chunks: 4 + 3 equals a bound of 7 and
// passes, while a bound of 6 fails at the second size line although each chunk alone would fit.
TEST(Chunked, BoundsTheSumOfTheSizes) {
    std::string body = "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
    EXPECT_EQ(decode(body, 1000, 7).last, OSTREL_CHUNKED_END);
    decoded over = decode(body, 1, 6);
    EXPECT_EQ(over.last, OSTREL_CHUNKED_TOO_LARGE);
    EXPECT_EQ(over.data, "abcd"); /* refused at the size line, before its data */
    /* no bound: the sum is held at the largest number, not wrapped */
    decoded huge = decode("7fffffffffffffff\r\n", 1000);
    EXPECT_EQ(huge.last, OSTREL_CHUNKED_MORE);
    EXPECT_EQ(decode("7fffffffffffffff\r\n", 1000, 1LL << 40).last, OSTREL_CHUNKED_TOO_LARGE);
}

TEST(Chunked, AnErrorSticksAndTakesNothing) {
    ostrel_chunked d;
    ostrel_chunked_init(&d, 0);
    // Starting used at 99 shows that a failing feed really writes 0 to it.
    size_t used = 99, len;
    const char *data;
    EXPECT_EQ(ostrel_chunked_feed(&d, "q\r\n", 3, &used, &data, &len), OSTREL_CHUNKED_BAD_SIZE);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(d.phase, OSTREL_CHUNKED_AT_ERROR);
    // These bytes are a complete empty body for a fresh decoder, so getting the old error again
    // proves that the failure is kept.
    EXPECT_EQ(ostrel_chunked_feed(&d, "0\r\n\r\n", 5, &used, &data, &len), OSTREL_CHUNKED_BAD_SIZE);
    EXPECT_EQ(used, 0u);
}

// Zeroed memory must work without ostrel_chunked_init: the first size line is read as usual and
// leaves 2 bytes of data due.
TEST(Chunked, AZeroedDecoderIsReady) {
    ostrel_chunked d{};
    size_t used, len;
    const char *data;
    EXPECT_EQ(ostrel_chunked_feed(&d, "2\r\n", 3, &used, &data, &len), OSTREL_CHUNKED_SIZE);
    EXPECT_EQ(d.phase, OSTREL_CHUNKED_AT_DATA);
    EXPECT_EQ(d.left, 2);
}

} // namespace
