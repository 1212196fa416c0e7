/*
 * The HTTP protocol layer through a real socket pair: the request parser
 * (request lines, absolute URIs, continuation lines, the limits, malformed
 * heads and framing conflicts), request bodies (Content-Length, chunked,
 * the policies, LimitRequestBody, 100-continue, pipelining), the response
 * writer (framing, keep-alive, HEAD, dropped fields, files), conditional
 * requests, byte ranges with their multipart output, status lines and
 * timeouts.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

/* A server, a connection over a socket pair, and the client end. */
struct HttpConn : ::testing::Test {
    pool *p = nullptr;
    // The connection and its requests point at this member instead of a copy, so a test may change
    // a timeout or limit here after SetUp, as long as it does so before the call that uses the
    // setting.
    server_rec s;
    // The core settings of the default per-directory configuration, which a request starts out
    // with. The body tests set limit_req_body through this pointer.
    core_dir_config *dconf = nullptr;
    conn_rec *c = nullptr;
    BUFF *b = nullptr;
    // A test that closes this end itself sets it to -1. TearDown would otherwise close the same
    // number twice, and by then it could belong to another file.
    int client = -1;
    // mkstemp writes the final name over the X characters, so this must be a writable array. The
    // log file is then read back by name in log_text.
    char logpath[64] = "/tmp/ostrel_proto_log_XXXXXX";

    void SetUp() override {
        p = ostrel_pool_create_sub(ostrel_pool_root());
        // Everything not set below has to be zero or null, since server_rec is a plain record with
        // no defaults of its own here.
        std::memset(&s, 0, sizeof s);
        s.timeout = 5;
        s.keep_alive = 1;
        s.keep_alive_timeout = 15;
        s.keep_alive_max = 100;
        s.limit_req_line = 8190;
        s.limit_req_fieldsize = 8190;
        s.limit_req_fields = 100;
        s.loglevel = OSTREL_LOG_DEBUG;
        s.server_hostname = ostrel_pstrdup(p, "localhost");
        int lfd = mkstemp(logpath);
        ASSERT_GE(lfd, 0);
        s.error_log_fd = lfd;
        ostrel_top_module();
        s.lookup_defaults = ostrel_create_per_dir_config(p);
        dconf = static_cast<core_dir_config *>(ostrel_pcalloc(p, sizeof(core_dir_config)));
        ostrel_set_module_config(s.lookup_defaults, &core_module, dconf);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Only the server end is non-blocking, which lets the event loop tests see "nothing to
        // read yet". The client end stays blocking, so the helpers below can write and read
        // without polling.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        client = sv[1];
        b = ostrel_stream_create(p, sv[0]);
        struct sockaddr_in remote = {}, local = {};
        remote.sin_family = local.sin_family = AF_INET;
        remote.sin_port = htons(40000);
        local.sin_port = htons(80);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        c = ostrel_new_connection(p, &s, b, reinterpret_cast<struct sockaddr *>(&remote),
                                  sizeof remote, reinterpret_cast<struct sockaddr *>(&local),
                                  sizeof local, 7);
    }

    void TearDown() override {
        if (client >= 0)
            close(client);
        ostrel_pool_destroy(p);
        close(s.error_log_fd);
        unlink(logpath);
    }

    // Writes the whole text from the client end, continuing after a partial write. It blocks once
    // the socket buffer is full, so a text too large for the buffer must be sent from a second
    // thread while the server side reads. With close_after only the sending direction is shut: the
    // server sees the end of input, but the client can still read the response.
    void send_text(const std::string &text, bool close_after = false) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(client, text.data() + off, text.size() - off);
            // A fatal assertion leaves only this function; the calling test goes on.
            ASSERT_GT(n, 0);
            off += (size_t)n;
        }
        if (close_after)
            shutdown(client, SHUT_WR);
    }

    // Sends first and parses afterwards in the same thread. By default the input ends after the
    // text, so a truncated head or body fails at once instead of waiting for the timeout. Tests
    // that send more later, or that want to see a timeout, pass false.
    request_rec *read_req(const std::string &text, bool close_after = true) {
        send_text(text, close_after);
        return ostrel_read_request(c);
    }

    /* Closes the server end and returns everything the client received. */
    std::string response() {
        // The close has to come first, because the loop below ends only when the client end reads
        // end of file. After this call the stream can no longer be used, so checks that need it go
        // before.
        ostrel_stream_close(b);
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }

    std::string log_text() {
        std::ifstream in(logpath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

std::string str(const char *s) {
    // Building a std::string from a null pointer is undefined. With this mapping a missing field
    // equals an expected nullptr and still differs from an empty value.
    return s ? s : "(null)";
}

/* The head and the body of a response; the body is decoded when chunked. */
struct parsed_response {
    std::string head, body;
    bool chunked = false;
    // Stays false when the head never ends or the chunk framing breaks off. For a body that is not
    // chunked it is set to true without any look at the length, so a test of Content-Length has to
    // compare the body itself.
    bool complete = false;
};

parsed_response split_response(const std::string &raw) {
    parsed_response pr;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return pr;
    // The CRLF of the last field is kept, since has_line looks for a line break on both sides and
    // would otherwise miss that field.
    pr.head = raw.substr(0, end + 2);
    std::string rest = raw.substr(end + 4);
    pr.chunked = pr.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    if (!pr.chunked) {
        pr.body = rest;
        pr.complete = true;
        return pr;
    }
    size_t pos = 0;
    for (;;) {
        size_t nl = rest.find("\r\n", pos);
        if (nl == std::string::npos)
            return pr;
        // Chunk sizes are hexadecimal: a size line of "f" announces 15 bytes.
        unsigned long n = std::strtoul(rest.substr(pos, nl - pos).c_str(), nullptr, 16);
        pos = nl + 2;
        if (n == 0) {
            // The zero chunk must be followed by the final CRLF and then by nothing, so stray
            // bytes after the body also make the response incomplete.
            pr.complete = rest.compare(pos, 2, "\r\n") == 0 && pos + 2 == rest.size();
            return pr;
        }
        pr.body += rest.substr(pos, n);
        pos += n;
        if (rest.compare(pos, 2, "\r\n") != 0)
            return pr;
        pos += 2;
    }
}

bool has_line(const std::string &head, const std::string &line) {
    // Matches a whole line, so "Content-Length: 5" is not found in "Content-Length: 50". The
    // status line has no line break in front of it and therefore cannot be matched this way; the
    // tests compare it with rfind at position 0.
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

/* ---- the request parser ---- */

struct parse_case {
    const char *name;
    const char *input;
    int status;
    // Null means that the method is not compared. The remaining expectations are compared only if
    // the status is 200 or uri is set, so M_GET and 1000 in a refused row without a uri are mere
    // fillers.
    const char *method;
    int method_number;
    const char *uri;
    const char *args;
    // Major version times 1000 plus the minor one: HTTP/1.1 is 1001 and HTTP/1.7 is 1007.
    int proto_num;
    const char *hostname;
    bool closes; /* keepalive set to -1 */
};

// Refused rows with a null uri fail at the request line, those with "/" fail later, at the header
// fields, when the line has already been stored. The host name is null where the Host field itself
// is at fault, but kept where the framing is. An unknown method is not an error for the parser,
// and the unknown Expect is the one refusal here that leaves the connection open. Equal repeated
// Content-Length values pass, differing ones do not, whether they come in two fields or in one
// list.
const parse_case parse_cases[] = {
    {"simple 1.1", "GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n", 200, "GET", M_GET,
     "/index.html", nullptr, 1001, "example.org", false},
    {"query", "GET /a/b?x=1&y=2 HTTP/1.0\r\n\r\n", 200, "GET", M_GET, "/a/b", "x=1&y=2", 1000,
     nullptr, false},
    {"bare LF lines", "GET / HTTP/1.0\nUser-Agent: t\n\n", 200, "GET", M_GET, "/", nullptr, 1000,
     nullptr, false},
    {"leading blank lines", "\r\n\r\nPOST /f HTTP/1.0\r\n\r\n", 200, "POST", M_POST, "/f", nullptr,
     1000, nullptr, false},
    {"host lowercased, port stripped", "GET / HTTP/1.1\r\nHost: WWW.Example.COM:8080\r\n\r\n", 200,
     "GET", M_GET, "/", nullptr, 1001, "www.example.com", false},
    {"ipv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, "GET", M_GET, "/", nullptr, 1001,
     "[::1]", false},
    {"absolute uri wins over Host",
     "GET http://Origin.example:81/p/q?z HTTP/1.1\r\nHost: other\r\n\r\n", 200, "GET", M_GET,
     "/p/q", "z", 1001, "origin.example", false},
    {"absolute uri without path", "GET http://h.example HTTP/1.0\r\n\r\n", 200, "GET", M_GET, "/",
     nullptr, 1000, "h.example", false},
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, "OPTIONS", M_OPTIONS, "*", nullptr,
     1001, "h", false},
    {"HEAD is GET", "HEAD / HTTP/1.0\r\n\r\n", 200, "HEAD", M_GET, "/", nullptr, 1000, nullptr,
     false},
    {"unknown method", "BREW /pot HTTP/1.0\r\n\r\n", 200, "BREW", M_INVALID, "/pot", nullptr, 1000,
     nullptr, false},
    {"later 1.x minor", "GET / HTTP/1.7\r\nHost: h\r\n\r\n", 200, "GET", M_GET, "/", nullptr, 1007,
     "h", false},
    {"HTTP/0.9", "GET /\r\n\r\n", 400, "GET", M_GET, nullptr, nullptr, 1000, nullptr, true},
    {"version 2", "GET / HTTP/2.0\r\n\r\n", 505, "GET", M_GET, nullptr, nullptr, 1000, nullptr,
     true},
    {"lowercase protocol", "GET / http/1.1\r\n\r\n", 400, "GET", M_GET, nullptr, nullptr, 1000,
     nullptr, true},
    {"double space", "GET  / HTTP/1.0\r\n\r\n", 400, "GET", M_GET, nullptr, nullptr, 1000, nullptr,
     true},
    {"trailing space", "GET / HTTP/1.0 \r\n\r\n", 400, "GET", M_GET, nullptr, nullptr, 1000,
     nullptr, true},
    {"bad method char", "G(T / HTTP/1.0\r\n\r\n", 400, nullptr, M_GET, nullptr, nullptr, 1000,
     nullptr, true},
    {"relative uri", "GET index.html HTTP/1.0\r\n\r\n", 400, "GET", M_GET, nullptr, nullptr, 1000,
     nullptr, true},
    {"other scheme", "GET ftp://h/x HTTP/1.0\r\n\r\n", 400, "GET", M_GET, nullptr, nullptr, 1000,
     nullptr, true},
    {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "GET", M_GET, "/", nullptr, 1001, nullptr,
     true},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "GET", M_GET, "/",
     nullptr, 1001, nullptr, true},
    {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "GET", M_GET, "/", nullptr, 1001,
     nullptr, true},
    {"Host with path", "GET / HTTP/1.1\r\nHost: a/../b\r\n\r\n", 400, "GET", M_GET, "/", nullptr,
     1001, nullptr, true},
    {"Host port too big", "GET / HTTP/1.1\r\nHost: a:70000\r\n\r\n", 400, "GET", M_GET, "/",
     nullptr, 1001, nullptr, true},
    {"line without colon", "GET / HTTP/1.0\r\nNoColonHere\r\n\r\n", 400, "GET", M_GET, "/", nullptr,
     1000, nullptr, true},
    {"space in field name", "GET / HTTP/1.0\r\nBad Name: x\r\n\r\n", 400, "GET", M_GET, "/",
     nullptr, 1000, nullptr, true},
    {"space before colon", "GET / HTTP/1.0\r\nName : x\r\n\r\n", 400, "GET", M_GET, "/", nullptr,
     1000, nullptr, true},
    {"continuation first", "GET / HTTP/1.0\r\n folded\r\n\r\n", 400, "GET", M_GET, "/", nullptr,
     1000, nullptr, true},
    {"bare CR in field", "GET / HTTP/1.0\r\nX: a\rb\r\n\r\n", 400, "GET", M_GET, "/", nullptr, 1000,
     nullptr, true},
    {"Content-Length and Transfer-Encoding",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     "POST", M_POST, "/", nullptr, 1001, "h", true},
    {"bad Content-Length", "POST / HTTP/1.0\r\nContent-Length: 12a\r\n\r\n", 400, "POST", M_POST,
     "/", nullptr, 1000, nullptr, true},
    {"negative Content-Length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400, "POST",
     M_POST, "/", nullptr, 1000, nullptr, true},
    {"huge Content-Length", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     400, "POST", M_POST, "/", nullptr, 1000, nullptr, true},
    {"differing Content-Length",
     "POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, "POST", M_POST, "/",
     nullptr, 1000, nullptr, true},
    {"differing Content-Length list", "POST / HTTP/1.0\r\nContent-Length: 5, 6\r\n\r\n", 400,
     "POST", M_POST, "/", nullptr, 1000, nullptr, true},
    {"repeated equal Content-Length",
     "POST / HTTP/1.0\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 200, "POST", M_POST, "/",
     nullptr, 1000, nullptr, false},
    {"gzip transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
     "POST", M_POST, "/", nullptr, 1001, "h", true},
    {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
     501, "POST", M_POST, "/", nullptr, 1001, "h", true},
    {"unknown Expect", "POST / HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n", 417, "POST", M_POST,
     "/", nullptr, 1001, "h", false},
    {"head cut short", "GET / HTTP/1.0\r\nX: y\r\n", 400, "GET", M_GET, "/", nullptr, 1000, nullptr,
     true},
};

// HttpConn already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base and make the class ambiguous.
class HttpParse : public HttpConn, public ::testing::WithParamInterface<parse_case> {};

TEST_P(HttpParse, Parses) {
    const parse_case &pc = GetParam();
    request_rec *r = read_req(pc.input);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, pc.status);
    EXPECT_EQ(c->keepalive == -1, pc.closes);
    if (pc.method) {
        EXPECT_EQ(str(r->method), pc.method);
    }
    // A head refused at its fields still has a parsed request line, and a non-null uri in the row
    // asks for that to be checked as well.
    if (pc.status == 200 || pc.uri) {
        EXPECT_EQ(r->method_number, pc.method_number);
        EXPECT_EQ(str(r->uri), str(pc.uri));
        EXPECT_EQ(str(r->args), str(pc.args));
        EXPECT_EQ(r->proto_num, pc.proto_num);
        EXPECT_EQ(str(r->hostname), str(pc.hostname));
    }
    if (pc.status != 200) {
        // Each refusal leaves its reason in the notes of the request, under the key that the limit
        // tests read too.
        EXPECT_NE(ostrel_table_get(r->notes, "error-notes"), nullptr);
    }
    /* whatever happened, the record is complete enough to answer */
    EXPECT_NE(r->headers_out, nullptr);
    EXPECT_NE(r->err_headers_out, nullptr);
    EXPECT_NE(r->the_request, nullptr);
    EXPECT_EQ(r->per_dir_config, s.lookup_defaults);
    // The request has its own pool. The pipelining tests rely on this when they destroy r->pool
    // and then read the next request from the same connection.
    EXPECT_EQ(r->pool != c->pool, true);
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpParse, ::testing::ValuesIn(parse_cases),
                         [](const ::testing::TestParamInfo<parse_case> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so other characters become underscores: "simple 1.1" turns
                             // into "simple_1_1". Two rows must still differ after this step,
                             // because names have to be unique within a suite. The cast is needed
                             // since isalnum is undefined for negative char values.
                             std::string n;
                             for (const char *q = info.param.name; *q; q++)
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             return n;
                         });

TEST_F(HttpConn, FieldsAndRecordFacts) {
    request_rec *r =
        read_req("GET /x?y HTTP/1.1\r\nHost: h\r\nX-Fold: one\r\n \t two  \r\n\tthree\r\n"
                 "Accept: a\r\nAccept: b\r\nEmpty:\r\n\r\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 200);
    // The field was sent on three lines with spaces and tabs around the folds. Each fold is
    // reduced to one space and the trailing blanks are gone.
    EXPECT_EQ(str(ostrel_table_get(r->headers_in, "x-fold")), "one two three");
    EXPECT_EQ(str(ostrel_table_get(r->headers_in, "Empty")), "");
    int accepts = 0;
    // A lookup by key returns one value, so the entries of the underlying array are walked to show
    // that the two Accept fields remain separate and are not merged.
    const table_entry *e = reinterpret_cast<const table_entry *>(r->headers_in->a.elts);
    for (int i = 0; i < r->headers_in->a.nelts; i++)
        accepts += strcasecmp(e[i].key, "Accept") == 0;
    EXPECT_EQ(accepts, 2);
    EXPECT_EQ(str(r->the_request), "GET /x?y HTTP/1.1");
    EXPECT_EQ(str(r->protocol), "HTTP/1.1");
    EXPECT_EQ(str(r->unparsed_uri), "/x?y");
    EXPECT_EQ(r->assbackwards, 0);
    EXPECT_EQ(r->sent_bodyct, 0);
    EXPECT_EQ(r->server, &s);
    EXPECT_NE(r->request_config, nullptr);
    // The clock may tick between the parse and this line, hence a tolerance instead of equality.
    EXPECT_LE(std::labs((long)(time(nullptr) - r->request_time)), 2L);
}

// The explicit length of 26 carries the NUL into the string. Built from the literal alone, the
// text would end after its first 20 bytes, and the test would see a truncated head instead.
TEST_F(HttpConn, NulInHeadIsRefused) {
    std::string req("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 26);
    request_rec *r = read_req(req);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(c->keepalive, -1);
}

// Null means that no request was begun, so there is nothing to answer. This differs from a head
// that breaks off after its request line, which yields a record with status 400.
TEST_F(HttpConn, NothingSentGivesNull) {
    EXPECT_EQ(read_req(""), nullptr);
}

TEST_F(HttpConn, BlankLinesOnlyGivesNull) {
    // Blank lines before a request are skipped and do not count as the start of one.
    EXPECT_EQ(read_req("\r\n\r\n"), nullptr);
}

/* ---- limits ---- */

struct limit_case {
    const char *name;
    // The three limits are copied into the server record before the request is read. In the last
    // one, fields, 0 stands for no limit.
    int line, fieldsize, fields;
    std::string input;
    int status;
    // The same text is expected in the error log and in the request's notes. Null marks a row that
    // is accepted, for which neither is checked.
    const char *logged;
};

class HttpLimit : public HttpConn, public ::testing::WithParamInterface<limit_case> {};

TEST_P(HttpLimit, Enforced) {
    const limit_case &lc = GetParam();
    s.limit_req_line = lc.line;
    s.limit_req_fieldsize = lc.fieldsize;
    s.limit_req_fields = lc.fields;
    request_rec *r = read_req(lc.input);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, lc.status);
    if (lc.logged) {
        EXPECT_EQ(c->keepalive, -1);
        EXPECT_NE(log_text().find(lc.logged), std::string::npos) << log_text();
        EXPECT_EQ(str(ostrel_table_get(r->notes, "error-notes")), lc.logged);
    }
}

// The line end does not count: "GET /abc HTTP/1.0" has 17 bytes, which passes a limit of 17 and
// fails one of 16. "Abc: 12345" has exactly 10. In the folded row both lines are below 12 by
// themselves, but joined they exceed it, so the limit holds for the whole field and cannot be
// passed by folding. A long request line gives 414, the field limits give 400.
const limit_case limit_cases[] = {
    {"line fits", 17, 100, 10, "GET /abc HTTP/1.0\r\n\r\n", 200, nullptr},
    {"line too long", 16, 100, 10, "GET /abc HTTP/1.0\r\n\r\n", 414,
     "request line too long (limit 16)"},
    {"very long line", 8190, 8190, 100, "GET /" + std::string(20000, 'a') + " HTTP/1.0\r\n\r\n",
     414, "request line too long (limit 8190)"},
    {"fields at limit", 100, 100, 3, "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 200,
     nullptr},
    {"too many fields", 100, 100, 3, "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 400,
     "too many header fields (limit 3)"},
    {"no field limit", 100, 100, 0,
     "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 200, nullptr},
    {"field fits", 100, 10, 10, "GET / HTTP/1.0\r\nAbc: 12345\r\n\r\n", 200, nullptr},
    {"field too long", 100, 10, 10, "GET / HTTP/1.0\r\nAbc: 123456\r\n\r\n", 400,
     "header field too long (limit 10)"},
    {"folded field too long", 100, 12, 10, "GET / HTTP/1.0\r\nAbc: 12345\r\n 67890\r\n\r\n", 400,
     "header field too long (limit 12)"},
};

INSTANTIATE_TEST_SUITE_P(Limits, HttpLimit, ::testing::ValuesIn(limit_cases),
                         [](const ::testing::TestParamInfo<limit_case> &info) {
                             std::string n;
                             for (const char *q = info.param.name; *q; q++)
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             return n;
                         });

/* ---- the event loop's view of the stream ---- */

TEST_F(HttpConn, HeadReadyWaitsForTheBlankLine) {
    // The fill returns a positive count when data came, 0 at the end of input and -2 when there is
    // nothing to read for now.
    EXPECT_EQ(ostrel_stream_fill_nonblocking(b), -2);
    EXPECT_EQ(ostrel_stream_head_ready(b, 8192), 0);
    // The text starts with a blank line, which must not be taken for the end of the head. The head
    // then arrives in pieces, with even the final CR and LF in separate writes, and becomes ready
    // only with that last LF.
    send_text("\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_GT(ostrel_stream_fill_nonblocking(b), 0);
    EXPECT_EQ(ostrel_stream_head_ready(b, 8192), 0);
    send_text("\r");
    ostrel_stream_fill_nonblocking(b);
    EXPECT_EQ(ostrel_stream_head_ready(b, 8192), 0);
    // The second request travels in the same write as the end of the first, so it is in the buffer
    // before the first one is parsed.
    send_text("\nGET /second HTTP/1.0\r\n\r\n");
    ostrel_stream_fill_nonblocking(b);
    EXPECT_EQ(ostrel_stream_head_ready(b, 8192), 1);
    request_rec *r = ostrel_read_request(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str(r->uri), "/");
    /* the pipelined request is still buffered */
    EXPECT_GT(ostrel_stream_input_pending(b), 0u);
    // No fill happened since the first request was read: the answer comes from buffered input
    // alone. An event loop that waited for the socket here would wait for bytes it already has.
    EXPECT_EQ(ostrel_stream_head_ready(b, 8192), 1);
    // The buffered input belongs to the connection's stream and has to survive the end of the
    // first request's pool.
    ostrel_pool_destroy(r->pool);
    r = ostrel_read_request(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str(r->uri), "/second");
}

TEST_F(HttpConn, HeadReadyPastTheLimitOrAtTheEnd) {
    // These are 305 bytes without a line end. Below a limit of 1000 more input could still
    // complete the head. Above a limit of 100, or once the input has ended, waiting is pointless,
    // so the stream reports ready and leaves the refusal to the parser.
    send_text("GET /" + std::string(300, 'x'));
    ostrel_stream_fill_nonblocking(b);
    EXPECT_EQ(ostrel_stream_head_ready(b, 1000), 0);
    EXPECT_EQ(ostrel_stream_head_ready(b, 100), 1);
    shutdown(client, SHUT_WR);
    EXPECT_EQ(ostrel_stream_fill_nonblocking(b), 0);
    EXPECT_EQ(ostrel_stream_head_ready(b, 1000), 1);
}

TEST_F(HttpConn, LargeHeadIsBuffered) {
    std::string req = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 60; i++)
        req += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    req += "\r\n";
    // The head is about 60 KB and the client end blocks, so sending it from this thread could
    // stall with nobody reading.
    std::thread writer([&] { send_text(req); });
    // The limit of 1 << 20 lies far above the size of the head, so ready can mean only that the
    // blank line was found. The bound on the rounds ends the loop even if that never happens.
    for (int i = 0; i < 2000 && !ostrel_stream_head_ready(b, 1 << 20); i++) {
        struct pollfd pfd = {ostrel_stream_fd(b), POLLIN, 0};
        poll(&pfd, 1, 100);
        ostrel_stream_fill_nonblocking(b);
    }
    writer.join();
    request_rec *r = ostrel_read_request(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers_in->a.nelts, 60);
}

TEST_F(HttpConn, StreamLinesAndReads) {
    send_text("line one\r\nsecond\nrest-of-data", true);
    char buf[64];
    // The result is the length without the line end, whether that was CRLF or a bare LF.
    EXPECT_EQ(ostrel_stream_getline(b, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "line one");
    EXPECT_EQ(ostrel_stream_getline(b, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "second");
    // A size of 4 leaves room for three characters and the terminating NUL. Neither this failure
    // nor the next one consumes input, which is why the read after them still gets all 12 bytes.
    EXPECT_EQ(ostrel_stream_getline(b, buf, 4), -2);          /* longer than 3 */
    EXPECT_EQ(ostrel_stream_getline(b, buf, sizeof buf), -1); /* ends without LF */
    EXPECT_EQ(ostrel_stream_read(b, buf, sizeof buf), 12);
    EXPECT_EQ(std::string(buf, 12), "rest-of-data");
    EXPECT_EQ(ostrel_stream_read(b, buf, sizeof buf), 0);
    EXPECT_EQ(ostrel_stream_failed(b), 0);
    EXPECT_EQ(ostrel_stream_write(b, "out", 3), 3);
    EXPECT_EQ(ostrel_stream_flush(b), 0);
    EXPECT_EQ(ostrel_stream_bytes_written(b), 3);
    EXPECT_EQ(ostrel_bfileno(b, B_WR), ostrel_stream_fd(b));
    EXPECT_EQ(response(), "out");
}

/* ---- request bodies ---- */

std::string read_body(request_rec *r, int bufsiz = 7) {
    std::string out;
    std::vector<char> buf((size_t)bufsiz);
    for (;;) {
        // A positive result is a byte count, 0 the end of the body, a negative one a failure. The
        // default buffer of 7 bytes is smaller than most of the bodies, so they are split over
        // several calls. What was read before a failure is kept in front of the marker, which lets
        // a row state how far the reading got.
        long n = ostrel_get_client_block(r, buf.data(), bufsiz);
        if (n < 0)
            return out + "<error>";
        if (n == 0)
            return out;
        out.append(buf.data(), (size_t)n);
    }
}

struct body_case {
    const char *name;
    const char *input;
    int policy;
    // Given to the directory configuration as limit_req_body; 0 means unlimited.
    unsigned long limit;
    int setup_rc;
    // Null where the setup already refuses the request, in which case nothing is read.
    const char *body; /* as read; "<error>" ends a failed read */
    bool closes;
};

// In the first chunked row the sizes 5, 6 and A give 5 + 6 + 10 = 21 bytes; the extension, the
// blank after A and the trailer are dropped. Passing through keeps the chunk framing but likewise
// removes extension and trailer. Over the limit of 10, the first chunk of 5 is delivered and the
// second, which would make 11, fails before any of its bytes come out. A chunk of size 2 holding
// "abc" yields "ab" and then fails, because c stands where CRLF must be.
const body_case body_cases[] = {
    {"content length", "POST / HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world",
     REQUEST_CHUNKED_ERROR, 0, OK, "hello world", false},
    {"no body", "POST / HTTP/1.0\r\n\r\n", REQUEST_CHUNKED_ERROR, 0, OK, "", false},
    {"chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n6;name=val\r\n world\r\nA \r\n, and more\r\n0\r\nTrailer: x\r\n\r\n",
     REQUEST_CHUNKED_DECHUNK, 0, OK, "hello world, and more", false},
    {"chunked upper-case hex",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
     "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
     REQUEST_CHUNKED_DECHUNK, 0, OK, "abcdefghijklmnopqrstuvwxyz", false},
    {"chunked passed through",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\r\n0\r\nT: "
     "1\r\n\r\n",
     REQUEST_CHUNKED_PASS, 0, OK, "3\r\nabc\r\n0\r\n\r\n", false},
    {"chunked refused", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     REQUEST_CHUNKED_ERROR, 0, HTTP_LENGTH_REQUIRED, nullptr, true},
    {"body where none allowed", "PUT / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", REQUEST_NO_BODY,
     0, HTTP_REQUEST_ENTITY_TOO_LARGE, nullptr, true},
    {"length over the limit", "POST / HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world",
     REQUEST_CHUNKED_ERROR, 10, HTTP_REQUEST_ENTITY_TOO_LARGE, nullptr, true},
    {"length at the limit", "POST / HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world",
     REQUEST_CHUNKED_ERROR, 11, OK, "hello world", false},
    {"chunks over the limit",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
     "world\r\n0\r\n\r\n",
     REQUEST_CHUNKED_DECHUNK, 10, OK, "hello<error>", true},
    {"bad chunk size",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
     REQUEST_CHUNKED_DECHUNK, 0, OK, "<error>", true},
    {"chunk without CRLF",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
     REQUEST_CHUNKED_DECHUNK, 0, OK, "ab<error>", true},
    {"body cut short", "POST / HTTP/1.0\r\nContent-Length: 20\r\n\r\nshort", REQUEST_CHUNKED_ERROR,
     0, OK, "short<error>", true},
    {"chunked cut short",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
     REQUEST_CHUNKED_DECHUNK, 0, OK, "abc<error>", true},
};

class HttpBody : public HttpConn, public ::testing::WithParamInterface<body_case> {};

TEST_P(HttpBody, Reads) {
    const body_case &bc = GetParam();
    request_rec *r = read_req(bc.input);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->status, 200);
    // Set after the head was read, since the limit is taken from the directory configuration when
    // the body is set up. The request uses the server's defaults, so the change reaches it.
    dconf->limit_req_body = bc.limit;
    EXPECT_EQ(ostrel_get_limit_req_body(r), bc.limit);
    EXPECT_EQ(ostrel_setup_client_block(r, bc.policy), bc.setup_rc);
    if (bc.body) {
        std::string got = read_body(r);
        EXPECT_EQ(got, bc.body);
        // read_length counts decoded bytes. Passed-through bodies contain framing as well, and
        // failed ones end in the marker, so neither can be compared by size.
        if (bc.policy != REQUEST_CHUNKED_PASS && got.find("<error>") == std::string::npos) {
            EXPECT_EQ(r->read_length, (long)got.size());
        }
    }
    EXPECT_EQ(c->keepalive == -1, bc.closes);
    /* discarding afterwards is harmless */
    ostrel_discard_request_body(r);
    // The second call has to find the body already dealt with and return.
    ostrel_discard_request_body(r);
}

INSTANTIATE_TEST_SUITE_P(Bodies, HttpBody, ::testing::ValuesIn(body_cases),
                         [](const ::testing::TestParamInfo<body_case> &info) {
                             std::string n;
                             for (const char *q = info.param.name; *q; q++)
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             return n;
                         });

TEST_F(HttpConn, ShouldClientBlockSendsContinue) {
    // The input stays open, because the client sends its body only after it has seen the interim
    // response.
    request_rec *r = read_req(
        "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->status, 200);
    EXPECT_TRUE(r->expecting_100);
    ASSERT_EQ(ostrel_setup_client_block(r, REQUEST_CHUNKED_ERROR), OK);
    EXPECT_EQ(ostrel_should_client_block(r), 1);
    char buf[64];
    // This read blocks until something arrives, so ostrel_should_client_block has to flush the
    // interim response itself and may not leave it in the output buffer.
    ssize_t n = read(client, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "HTTP/1.1 100 Continue\r\n\r\n");
    send_text("data");
    EXPECT_EQ(read_body(r), "data");
    // With the whole body consumed there is nothing more to ask the client for.
    EXPECT_EQ(ostrel_should_client_block(r), 0);
}

TEST_F(HttpConn, DiscardKeepsThePipelineInStep) {
    // Three requests arrive in one piece. Any body byte left unread would be parsed as the start
    // of the next request line, so reaching /b and then /c proves that both kinds of body were
    // removed to the byte.
    request_rec *r = read_req("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                              "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n0\r\n\r\n"
                              "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ostrel_discard_request_body(r), OK);
    // Repeating the call must not eat into the request that follows.
    EXPECT_EQ(ostrel_discard_request_body(r), OK);
    ostrel_pool_destroy(r->pool);
    r = ostrel_read_request(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str(r->uri), "/b");
    /* the response ends without anyone reading the body: finalize drops it */
    ostrel_set_content_length(r, 0);
    // This response has a known length of 0, so only an unread request body could keep the
    // connection from being reused. The chunked body of /b is left for finalize to drop.
    ostrel_send_http_header(r);
    ostrel_finalize_request_protocol(r);
    EXPECT_EQ(c->keepalive, 1);
    ostrel_pool_destroy(r->pool);
    r = ostrel_read_request(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str(r->uri), "/c");
    EXPECT_EQ(c->keepalive, 1); /* not reset by reading; the caller decides */
}

TEST_F(HttpConn, DiscardWithoutContinueCloses) {
    // The client was never told to continue, so the next bytes could be the announced body or a
    // new request. As the server cannot tell them apart, the connection is not kept.
    request_rec *r = read_req(
        "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ostrel_discard_request_body(r), OK);
    EXPECT_EQ(c->keepalive, -1);
}

/* ---- timeouts ---- */

TEST_F(HttpConn, HardTimeoutFailsTheReadAndIsLogged) {
    // Shorter than the fixture's 5 seconds, and set before the request is read.
    s.timeout = 1;
    /* The body's minimum rate runs out at the same second as the timeout
     * (nothing arrives), and whichever millisecond is first would win: this
     * test is about the timeout, so the rate is off for it. */
    long saved_rate = ostrel_process_conf.body_min_rate;
    ostrel_process_conf.body_min_rate = -1;
    // Three of ten bytes come and the input stays open. With the default shutdown the read would
    // fail at once on the end of input, and the timeout would never run.
    request_rec *r = read_req("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", false);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(ostrel_setup_client_block(r, REQUEST_CHUNKED_ERROR), OK);
    // The text given here becomes the beginning of the log message checked below.
    ostrel_hard_timeout("read request body", r);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_body(r, 64), "abc<error>");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the read really waited and leaves some room for clock
    // granularity. The upper one lies under the fixture's 5 seconds, so the default timeout would
    // not pass either.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE(c->aborted);
    EXPECT_EQ(c->keepalive, -1);
    EXPECT_NE(log_text().find("read request body timed out for 127.0.0.1"), std::string::npos)
        << log_text();
    ostrel_kill_timeout(r);
    // The rate is a process-wide setting, so it is put back for the tests that run after this one.
    ostrel_process_conf.body_min_rate = saved_rate;
}

TEST_F(HttpConn, SoftTimeoutAbortsQuietly) {
    s.timeout = 1;
    request_rec *r = read_req("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n", false);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(ostrel_setup_client_block(r, REQUEST_CHUNKED_ERROR), OK);
    // The effect on the connection is the same as with the hard timeout, but nothing goes to the
    // log.
    ostrel_soft_timeout("send body", r);
    EXPECT_EQ(read_body(r, 64), "<error>");
    EXPECT_TRUE(c->aborted);
    EXPECT_EQ(log_text().find("timed out"), std::string::npos);
    /* later writes fail instead of blocking */
    EXPECT_EQ(ostrel_rputs("x", r), -1);
}

/* ---- the response ---- */

TEST_F(HttpConn, UnknownLengthIsChunkedFor11) {
    // No length is set, so an HTTP/1.1 response must be chunked to stay on a persistent
    // connection. The body is written through four different calls, one of them with 100000 bytes,
    // and has to come out in order whatever the chunk boundaries are.
    request_rec *r = read_req("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->content_type = "text/html";
    ostrel_send_http_header(r);
    EXPECT_EQ(r->sent_bodyct, 1);
    EXPECT_EQ(r->chunked, 1);
    ostrel_rputs("hello ", r);
    ostrel_rputc('w', r);
    ostrel_rprintf(r, "%s %d", "orld", 42);
    std::string big(100000, 'z');
    EXPECT_EQ(ostrel_rwrite(big.data(), (int)big.size(), r), (int)big.size());
    ostrel_rputs("end", r);
    ostrel_finalize_request_protocol(r);
    // Counts body bytes without chunk framing: "hello world 42" has 14, then the large block, then
    // 3 for "end".
    EXPECT_EQ(r->bytes_sent, (long)(14 + big.size() + 3));
    EXPECT_EQ(c->keepalive, 1);
    parsed_response pr = split_response(response());
    EXPECT_EQ(pr.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << pr.head;
    EXPECT_TRUE(pr.chunked);
    EXPECT_TRUE(pr.complete);
    EXPECT_EQ(pr.body, "hello world 42" + big + "end");
    EXPECT_TRUE(has_line(pr.head, "Content-Type: text/html"));
    EXPECT_NE(pr.head.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(pr.head.find(std::string("\r\nServer: ") + ostrel_get_server_version() + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(has_line(pr.head, "Connection: Keep-Alive"));
    // The limit is 100 and this is the first request, which leaves 99.
    EXPECT_TRUE(has_line(pr.head, "Keep-Alive: timeout=15, max=99"));
    EXPECT_EQ(pr.head.find("Content-Length"), std::string::npos);
}

TEST_F(HttpConn, UnknownLengthClosesFor10) {
    // HTTP/1.0 has no chunked coding, so without a length the end of the body can be shown only by
    // closing, even though the client asked to keep the connection.
    request_rec *r = read_req("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ostrel_send_http_header(r);
    ostrel_rputs("body", r);
    ostrel_finalize_request_protocol(r);
    EXPECT_EQ(c->keepalive, -1);
    parsed_response pr = split_response(response());
    EXPECT_FALSE(pr.chunked);
    EXPECT_EQ(pr.body, "body");
    EXPECT_TRUE(has_line(pr.head, "Connection: close"));
    EXPECT_TRUE(has_line(pr.head, "Content-Type: text/plain")); /* the default type */
}

/* An HTTP/1.1 response is framed also when the connection closes after
 * it, so that the client can tell a cut response from a whole one. */
TEST_F(HttpConn, ClosingConnectionIsStillChunked) {
    request_rec *r = read_req("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ostrel_send_http_header(r);
    ostrel_rputs("until the close", r);
    ostrel_finalize_request_protocol(r);
    EXPECT_EQ(r->chunked, 1);
    EXPECT_EQ(c->keepalive, -1);
    std::string raw = response();
    // "until the close" has 15 bytes, f in hexadecimal. The comparison uses the raw bytes, so the
    // zero chunk and the final CRLF are checked literally.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "f\r\nuntil the close\r\n0\r\n\r\n");
    EXPECT_TRUE(has_line(raw, "Connection: close"));
}

struct keepalive_case {
    const char *name;
    const char *request;
    // keep_alive and max replace the server settings; served_before is the connection's count of
    // requests already kept alive, and a max of 0 means no limit.
    int keep_alive, max, served_before;
    int status;
    bool known_length;
    bool keeps;
};

// With a max of 5, a count of 4 allows one more and a count of 5 closes. A 400 closes although its
// length is known, a 404 does not. HTTP/1.0 needs both the client's request and a known length,
// except for 304, which never has a body and so needs no length to be delimited.
const keepalive_case keepalive_cases[] = {
    {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 100, 0, 200, true, true},
    {"1.1 unknown length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 100, 0, 200, false, true},
    {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 1, 100, 0, 200, true,
     false},
    {"1.0 default", "GET / HTTP/1.0\r\n\r\n", 1, 100, 0, 200, true, false},
    {"1.0 asks", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1, 100, 0, 200, true, true},
    {"1.0 asks, no length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, 100, 0, 200,
     false, false},
    {"KeepAlive off", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 100, 0, 200, true, false},
    {"max reached", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 5, 5, 200, true, false},
    {"last allowed", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 5, 4, 200, true, true},
    {"unlimited", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 0, 1000, 200, true, true},
    {"bad request", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 100, 0, 400, true, false},
    {"not found", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 100, 0, 404, true, true},
    {"304 needs no length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, 100, 0, 304,
     false, true},
};

class HttpKeepAlive : public HttpConn, public ::testing::WithParamInterface<keepalive_case> {};

TEST_P(HttpKeepAlive, Decides) {
    const keepalive_case &kc = GetParam();
    s.keep_alive = kc.keep_alive;
    s.keep_alive_max = kc.max;
    c->keepalives = kc.served_before;
    request_rec *r = read_req(kc.request);
    ASSERT_NE(r, nullptr);
    // The request was parsed normally; the test sets the status as a handler would, so the
    // decision is checked for statuses that parsing did not produce.
    r->status = kc.status;
    if (kc.known_length)
        ostrel_set_content_length(r, 2);
    ostrel_send_http_header(r);
    ostrel_rputs("ok", r);
    ostrel_finalize_request_protocol(r);
    EXPECT_EQ(c->keepalive, kc.keeps ? 1 : -1);
    std::string head = split_response(response()).head;
    if (kc.keeps) {
        EXPECT_TRUE(has_line(head, "Connection: Keep-Alive")) << head;
        EXPECT_EQ(c->keepalives, kc.served_before + 1);
    } else {
        EXPECT_TRUE(has_line(head, "Connection: close")) << head;
    }
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, HttpKeepAlive, ::testing::ValuesIn(keepalive_cases),
                         [](const ::testing::TestParamInfo<keepalive_case> &info) {
                             std::string n;
                             for (const char *q = info.param.name; *q; q++)
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             return n;
                         });

struct length_case {
    const char *name;
    // The length promised in the header, while written is what the handler produces and sent is
    // what may reach the client.
    long announced;
    const char *written;
    const char *sent;
    bool keeps;
};

const length_case length_cases[] = {
    {"exact", 5, "hello", "hello", true},
    {"longer", 5, "hello, and more", "hello", false},
    {"shorter", 5, "hel", "hel", false},
    {"zero", 0, "x", "", false},
};

class HttpLength : public HttpConn, public ::testing::WithParamInterface<length_case> {};

TEST_P(HttpLength, BodyNeverExceedsIt) {
    const length_case &lc = GetParam();
    request_rec *r = read_req("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ostrel_set_content_length(r, lc.announced);
    ostrel_send_http_header(r);
    // The writer reports the full length even for bytes it drops, so "hello, and more" returns 15
    // although 5 are sent. Surplus bytes would be read as the start of the next response. After
    // too few, the client would keep waiting for the rest. In both cases the connection is closed.
    EXPECT_EQ(ostrel_rputs(lc.written, r), (int)strlen(lc.written));
    ostrel_finalize_request_protocol(r);
    EXPECT_EQ(c->keepalive, lc.keeps ? 1 : -1);
    EXPECT_EQ(split_response(response()).body, lc.sent);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HttpLength, ::testing::ValuesIn(length_cases),
                         [](const ::testing::TestParamInfo<length_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(HttpConn, HeadSendsNoBody) {
    // The handler writes as it would for GET. The call reports success, the announced length goes
    // out, nothing is counted as sent, and the missing body is not treated as a short one, so the
    // connection persists.
    request_rec *r = read_req("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ostrel_set_content_length(r, 5);
    ostrel_send_http_header(r);
    EXPECT_EQ(ostrel_rputs("hello", r), 5);
    ostrel_finalize_request_protocol(r);
    EXPECT_EQ(r->bytes_sent, 0);
    std::string raw = response();
    parsed_response pr = split_response(raw);
    EXPECT_TRUE(has_line(pr.head, "Content-Length: 5"));
    EXPECT_EQ(pr.body, "");
    EXPECT_EQ(c->keepalive, 1);
}

TEST_F(HttpConn, NoContentHasNoBodyNorType) {
    request_rec *r = read_req("DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // A 204 response ends with its head, so the type and the framing fields are left out and the
    // handler's text is discarded.
    r->status = HTTP_NO_CONTENT;
    ostrel_send_http_header(r);
    ostrel_rputs("ignored", r);
    ostrel_finalize_request_protocol(r);
    parsed_response pr = split_response(response());
    EXPECT_EQ(pr.head.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
    EXPECT_EQ(pr.head.find("Content-Type"), std::string::npos);
    EXPECT_EQ(pr.head.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(pr.body, "");
}

TEST_F(HttpConn, UnsafeFieldsAreDroppedAndHeaderGoesOnce) {
    request_rec *r = read_req("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ostrel_table_set(r->headers_out, "X-Good", "fine");
    // A line break in a name or value would end the field and turn the rest into a header line of
    // its own. Such a field is dropped whole instead of being shortened, and the drop is logged.
    ostrel_table_set(r->headers_out, "X-Split", "a\r\nSet-Cookie: evil=1");
    ostrel_table_set(r->err_headers_out, "X-Bad\nName", "v");
    ostrel_table_set(r->err_headers_out, "X-Err", "kept");
    r->content_type = "text/html\r\nX-Injected: 1";
    // 299 is not in the table of known statuses, where it would map to the 500 line, so the text
    // has to come from status_line.
    r->status_line = "299 Custom";
    r->status = 299;
    ostrel_set_content_length(r, 2);
    ostrel_send_http_header(r);
    // Once the header is out, a repeated call to either function must write nothing.
    ostrel_send_http_header(r);
    ostrel_basic_http_header(r);
    ostrel_rputs("ok", r);
    ostrel_finalize_request_protocol(r);
    std::string raw = response();
    parsed_response pr = split_response(raw);
    EXPECT_EQ(pr.head.rfind("HTTP/1.1 299 Custom\r\n", 0), 0u) << pr.head;
    EXPECT_TRUE(has_line(pr.head, "X-Good: fine"));
    EXPECT_TRUE(has_line(pr.head, "X-Err: kept"));
    EXPECT_EQ(pr.head.find("evil"), std::string::npos);
    EXPECT_EQ(pr.head.find("Injected"), std::string::npos);
    EXPECT_EQ(pr.head.find("X-Bad"), std::string::npos);
    EXPECT_EQ(pr.body, "ok");
    // The search starts at position 5 to pass over the first status line.
    EXPECT_EQ(raw.find("HTTP/1.1", 5), std::string::npos) << "header sent twice";
    std::string log = log_text();
    EXPECT_NE(log.find("dropped header X-Split with CR or LF"), std::string::npos) << log;
    EXPECT_NE(log.find("dropped header Content-Type with CR or LF"), std::string::npos) << log;
}

/* Fields the server writes itself are never taken from the tables (in any
 * case), while other fields of the same lengths go out as they are. */
TEST_F(HttpConn, OwnFieldsComeOnlyFromTheServer) {
    request_rec *r = read_req("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    const char *own[] = {"date", "SERVER", "Transfer-encoding", "connection", "KEEP-ALIVE"};
    // Each name has the length of a server field: 4 as Date, 6 as Server, 10 as Connection and
    // Keep-Alive, 17 as Transfer-Encoding. The last three differ from their counterpart in the
    // final letter alone, so a match by length or by prefix would wrongly drop them.
    const char *others[][2] = {{"X-Da", "4"},
                               {"X-Date", "6"},
                               {"Connectiom", "10"},
                               {"Keep-Alivf", "10"},
                               {"Transfer-Encodinh", "17"}};
    for (const char *k : own)
        ostrel_table_set(r->headers_out, k, "from-a-module");
    for (auto &kv : others)
        ostrel_table_set(r->err_headers_out, kv[0], kv[1]);
    ostrel_set_content_length(r, 2);
    ostrel_send_http_header(r);
    ostrel_rputs("ok", r);
    ostrel_finalize_request_protocol(r);
    parsed_response pr = split_response(response());
    EXPECT_EQ(pr.head.find("from-a-module"), std::string::npos) << pr.head;
    for (auto &kv : others)
        EXPECT_TRUE(has_line(pr.head, std::string(kv[0]) + ": " + kv[1])) << pr.head;
    EXPECT_TRUE(has_line(pr.head, "Connection: Keep-Alive")) << pr.head;
    EXPECT_EQ(pr.body, "ok");
}

TEST_F(HttpConn, AssbackwardsAndSubRequestsSendNoHeader) {
    request_rec *r = read_req("GET / HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->assbackwards = 1;
    ostrel_send_http_header(r);
    ostrel_rputs("raw", r);
    // A shallow copy, so both records write to the same connection and share its output buffer.
    // That is why the two texts appear in call order.
    request_rec sub = *r;
    sub.main = r;
    sub.assbackwards = 1; /* as the server makes sub-requests */
    // Cleared so that the copy does not inherit the parent's state. Only the parent is finalized,
    // as there is one response.
    sub.sent_bodyct = 0;
    ostrel_send_http_header(&sub);
    ostrel_rputs("+sub", &sub);
    ostrel_finalize_request_protocol(r);
    EXPECT_EQ(response(), "raw+sub");
}

TEST_F(HttpConn, WriteToClosedClientAborts) {
    request_rec *r = read_req("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    close(client);
    client = -1;
    ostrel_send_http_header(r);
    std::string big(200000, 'x');
    int rc = 0;
    // The first writes may succeed into a buffer before the closed peer is noticed, so several are
    // tried. After the failure the connection is marked as aborted, and later writes and flushes
    // fail as well.
    for (int i = 0; i < 10 && rc >= 0; i++)
        rc = ostrel_rwrite(big.data(), (int)big.size(), r);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(c->aborted);
    EXPECT_EQ(ostrel_rflush(r), -1);
    EXPECT_EQ(ostrel_rputs("more", r), -1);
}

TEST_F(HttpConn, FileToClosedClientAborts) {
    /* sendfile to a peer that went away: EPIPE, not a signal */
    request_rec *r = read_req("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(r, nullptr);
    close(client);
    client = -1;
    FILE *f = tmpfile();
    std::string data(1 << 20, 'f');
    fwrite(data.data(), 1, data.size(), f);
    // Besides moving to the start, this flushes what stdio still buffers, so the descriptor under
    // the FILE sees the whole content.
    rewind(f);
    ostrel_set_content_length(r, (long)data.size());
    ostrel_send_http_header(r);
    EXPECT_EQ(ostrel_send_fd(f, r), -1);
    EXPECT_TRUE(c->aborted);
    fclose(f);
}

/* ---- files ---- */

struct file_case {
    const char *name;
    const char *request;
    size_t size;
    long skip;   /* bytes read from the FILE before sending */
    long length; /* -1: to the end */
};

const file_case file_cases[] = {
    {"small, length known", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1000, 0, -1},
    {"large, length known", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 300000, 0, -1},
    {"large, chunked", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 300000, 0, -1},
    {"large part after stdio reads", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 300000, 123, 200000},
    {"small 1.0", "GET / HTTP/1.0\r\n\r\n", 5000, 10, -1},
};

class HttpFile : public HttpConn, public ::testing::WithParamInterface<file_case> {};

TEST_P(HttpFile, SendsTheBytes) {
    const file_case &fc = GetParam();
    std::string content;
    // i * 7 alone repeats every 26 bytes. The i / 251 term shifts the pattern every 251 bytes, so
    // that a block sent twice or from the wrong offset is more likely to show up in the
    // comparison.
    for (size_t i = 0; i < fc.size; i++)
        content += (char)('a' + (i * 7 + i / 251) % 26);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    char skipbuf[256];
    // Reading through stdio fills its buffer, which moves the descriptor further than the stream
    // position. The send has to begin where the stream stands: with skip 123 and length 200000 it
    // covers bytes 123 to 200122.
    if (fc.skip) {
        ASSERT_EQ(fread(skipbuf, 1, (size_t)fc.skip, f), (size_t)fc.skip);
    }
    std::string expect =
        content.substr((size_t)fc.skip, fc.length < 0 ? std::string::npos : (size_t)fc.length);
    request_rec *r = read_req(fc.request);
    ASSERT_NE(r, nullptr);
    // The row's name decides whether a length is announced, so renaming a row can change what it
    // tests.
    bool chunked = std::string(fc.name).find("chunked") != std::string::npos;
    if (!chunked)
        ostrel_set_content_length(r, (long)expect.size());
    ostrel_send_http_header(r);
    std::string result;
    // A response of 300000 bytes may not fit into the socket buffer, so the client reads in
    // parallel. The thread ends at end of file, and result may be looked at only after the join.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(client, buf, sizeof buf)) > 0)
            result.append(buf, (size_t)n);
    });
    long sent = fc.length < 0 ? ostrel_send_fd(f, r) : ostrel_send_fd_length(f, r, fc.length);
    EXPECT_EQ(sent, (long)expect.size());
    // The stream position must reflect what was sent, even if the bytes did not pass through
    // stdio.
    EXPECT_EQ(ftell(f), fc.skip + (long)expect.size());
    ostrel_rputs("", r);
    ostrel_finalize_request_protocol(r);
    /* what the socket did not take is queued: send it as the event loop
     * would */
    while (ostrel_stream_output_pending(b) > 0 && ostrel_stream_send_queued(b) == -2) {
        // A result of -2 means that the socket takes nothing at the moment, so this waits until it
        // is writable and tries again.
        struct pollfd pfd = {ostrel_stream_fd(b), POLLOUT, 0};
        poll(&pfd, 1, 1000);
    }
    // Must come before the join: the reader returns only when the server end is closed.
    ostrel_stream_close(b);
    reader.join();
    fclose(f);
    parsed_response pr = split_response(result);
    EXPECT_EQ(pr.chunked, chunked);
    EXPECT_TRUE(pr.complete);
    EXPECT_EQ(pr.body.size(), expect.size());
    EXPECT_TRUE(pr.body == expect);
    EXPECT_EQ(r->bytes_sent, (long)expect.size());
}

INSTANTIATE_TEST_SUITE_P(Files, HttpFile, ::testing::ValuesIn(file_cases),
                         [](const ::testing::TestParamInfo<file_case> &info) {
                             std::string n;
                             for (const char *q = info.param.name; *q; q++)
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             return n;
                         });

/* ---- status lines ---- */

TEST(HttpStatusLines, KnownStatusesInOrder) {
    int prev = 0;
    std::vector<int> seen;
    for (int st = 100; st < 600; st++) {
        int idx = ostrel_index_of_response(st);
        const char *line = ostrel_get_status_line(st);
        // Unknown statuses get the 500 line, so a line that starts with the number asked for
        // identifies a known status.
        if (std::atoi(line) == st) {
            EXPECT_GT(st, prev);
            prev = st;
            seen.push_back(idx);
        } else {
            EXPECT_EQ(idx, ostrel_index_of_response(500)) << st;
        }
    }
    // The known statuses, taken in ascending order, must have the indexes 0 to RESPONSE_CODES - 1
    // without gap or repetition. An entry added at the wrong place in the table fails here.
    ASSERT_EQ(seen.size(), (size_t)RESPONSE_CODES);
    for (int i = 0; i < RESPONSE_CODES; i++)
        EXPECT_EQ(seen[(size_t)i], i);
    EXPECT_STREQ(ostrel_get_status_line(200), "200 OK");
    EXPECT_STREQ(ostrel_get_status_line(404), "404 Not Found");
    EXPECT_STREQ(ostrel_get_status_line(431), "431 Request Header Fields Too Large");
    EXPECT_STREQ(ostrel_get_status_line(299), "500 Internal Server Error");
    EXPECT_EQ(ostrel_index_of_response(-5), ostrel_index_of_response(500));
    EXPECT_EQ(ostrel_index_of_response(100), 0);
}

TEST(HttpHeaderSafety, CrAndLf) {
    EXPECT_EQ(ostrel_header_is_safe("X", "v"), 1);
    EXPECT_EQ(ostrel_header_is_safe("X", ""), 1);
    // An empty value is allowed, an empty name is not.
    EXPECT_EQ(ostrel_header_is_safe("", "v"), 0);
    EXPECT_EQ(ostrel_header_is_safe("X", "a\rb"), 0);
    EXPECT_EQ(ostrel_header_is_safe("X", "a\nb"), 0);
    EXPECT_EQ(ostrel_header_is_safe("X\n", "v"), 0);
}

TEST(HttpMethodNumbers, Names) {
    // Names are compared exactly and with case, so "get" and "GETX" are unknown. HEAD shares its
    // number with GET, which is why code that must tell them apart needs something other than the
    // number.
    const std::pair<const char *, int> cases[] = {
        {"GET", M_GET},
        {"HEAD", M_GET},
        {"PUT", M_PUT},
        {"POST", M_POST},
        {"DELETE", M_DELETE},
        {"CONNECT", M_CONNECT},
        {"OPTIONS", M_OPTIONS},
        {"TRACE", M_TRACE},
        {"PATCH", M_PATCH},
        {"PROPFIND", M_PROPFIND},
        {"PROPPATCH", M_PROPPATCH},
        {"MKCOL", M_MKCOL},
        {"COPY", M_COPY},
        {"MOVE", M_MOVE},
        {"LOCK", M_LOCK},
        {"UNLOCK", M_UNLOCK},
        {"get", M_INVALID},
        {"GETX", M_INVALID},
        {"", M_INVALID},
    };
    for (const auto &mc : cases)
        EXPECT_EQ(ostrel_method_number_of(mc.first), mc.second) << mc.first;
}

/* ---- conditional requests ---- */

const time_t file_time = 784111777; /* Sun, 06 Nov 1994 08:49:37 GMT */

struct cond_case {
    const char *name;
    const char *method;
    const char *headers; /* extra request fields */
    int expect;
};

// The entity has the ETag "abc" and the time in file_time. If-None-Match accepts a weak tag,
// If-Match does not. A hit on If-None-Match gives 304 for GET and HEAD but 412 for PUT. When a tag
// condition is present, the date condition beside it is ignored. Equal times count as not
// modified, and a date that is unreadable or in the future is treated as if it were missing.
const cond_case cond_cases[] = {
    {"none", "GET", "", OK},
    {"if-none-match hit", "GET", "If-None-Match: \"abc\"\r\n", HTTP_NOT_MODIFIED},
    {"if-none-match weak hit", "GET", "If-None-Match: W/\"abc\"\r\n", HTTP_NOT_MODIFIED},
    {"if-none-match list", "HEAD", "If-None-Match: \"x\", \"abc\"\r\n", HTTP_NOT_MODIFIED},
    {"if-none-match miss", "GET", "If-None-Match: \"other\"\r\n", OK},
    {"if-none-match star", "GET", "If-None-Match: *\r\n", HTTP_NOT_MODIFIED},
    {"if-none-match hit on PUT", "PUT", "If-None-Match: \"abc\"\r\n", HTTP_PRECONDITION_FAILED},
    {"if-none-match beats if-modified-since", "GET",
     "If-None-Match: \"other\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", OK},
    {"if-match hit", "PUT", "If-Match: \"abc\"\r\n", OK},
    {"if-match miss", "PUT", "If-Match: \"zzz\"\r\n", HTTP_PRECONDITION_FAILED},
    {"if-match weak never matches", "PUT", "If-Match: W/\"abc\"\r\n", HTTP_PRECONDITION_FAILED},
    {"if-match star", "PUT", "If-Match: *\r\n", OK},
    {"if-modified-since same", "GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
     HTTP_NOT_MODIFIED},
    {"if-modified-since later", "GET", "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n",
     HTTP_NOT_MODIFIED},
    {"if-modified-since earlier", "GET", "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n",
     OK},
    {"if-modified-since in the future", "GET",
     "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", OK},
    {"if-modified-since garbage", "GET", "If-Modified-Since: yesterday\r\n", OK},
    {"if-modified-since on POST", "POST", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
     OK},
    {"if-unmodified-since same", "PUT", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
     OK},
    {"if-unmodified-since earlier", "PUT", "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n",
     HTTP_PRECONDITION_FAILED},
    {"if-match wins over if-unmodified-since", "PUT",
     "If-Match: \"abc\"\r\nIf-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", OK},
};

class HttpCond : public HttpConn, public ::testing::WithParamInterface<cond_case> {};

TEST_P(HttpCond, Evaluates) {
    const cond_case &cc = GetParam();
    request_rec *r =
        read_req(std::string(cc.method) + " /f HTTP/1.1\r\nHost: h\r\n" + cc.headers + "\r\n");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->status, 200);
    // The conditions are judged against the mtime and ETag of the response, so both must be in
    // place before the call.
    r->mtime = file_time;
    ostrel_table_setn(r->headers_out, "ETag", "\"abc\"");
    EXPECT_EQ(ostrel_meets_conditions(r), cc.expect);
}

INSTANTIATE_TEST_SUITE_P(Conditions, HttpCond, ::testing::ValuesIn(cond_cases),
                         [](const ::testing::TestParamInfo<cond_case> &info) {
                             std::string n;
                             for (const char *q = info.param.name; *q; q++)
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             return n;
                         });

TEST_F(HttpConn, ValidatorsFromTheFile) {
    request_rec *r = read_req("GET / HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->finfo.st_mode = S_IFREG | 0644;
    r->finfo.st_ino = 0x1234;
    r->finfo.st_size = 0x56;
    r->finfo.st_mtime = file_time;
    EXPECT_EQ(ostrel_update_mtime(r, file_time), file_time);
    // An older time does not replace a newer one, so a response built from several sources keeps
    // the latest.
    EXPECT_EQ(ostrel_update_mtime(r, file_time - 100), file_time);
    // Inode, size and modification time in hexadecimal: 784111777 is 2ebc98a1. The second argument
    // asks for the weak form.
    EXPECT_EQ(str(ostrel_make_etag(r, 0)), "\"1234-56-2ebc98a1\"");
    EXPECT_EQ(str(ostrel_make_etag(r, 1)), "W/\"1234-56-2ebc98a1\"");
    ostrel_set_etag(r);
    EXPECT_EQ(str(ostrel_table_get(r->headers_out, "ETag")), "\"1234-56-2ebc98a1\"");
    ostrel_set_last_modified(r);
    EXPECT_EQ(str(ostrel_table_get(r->headers_out, "Last-Modified")),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    /* just changed: weak; in the future: Last-Modified says now */
    r->finfo.st_mtime = r->request_time;
    // A file changed in the second of the request could change again within that second and keep
    // its size and time, so the tag cannot promise identical bytes.
    EXPECT_EQ(std::string(ostrel_make_etag(r, 0)).rfind("W/", 0), 0u);
    r->mtime = r->request_time + 1000;
    ostrel_set_last_modified(r);
    EXPECT_EQ(ostrel_parseHTTPdate(ostrel_table_get(r->headers_out, "Last-Modified")),
              r->request_time);
    /* no_cache: no ETag */
    ostrel_table_unset(r->headers_out, "ETag");
    r->no_cache = 1;
    ostrel_set_etag(r);
    EXPECT_EQ(ostrel_table_get(r->headers_out, "ETag"), nullptr);
    ostrel_set_content_length(r, 1234);
    EXPECT_EQ(r->clength, 1234);
    EXPECT_EQ(str(ostrel_table_get(r->headers_out, "Content-Length")), "1234");
}

/* ---- byte ranges ---- */

struct range_case {
    const char *name;
    const char *range; /* Range value, or NULL */
    const char *extra; /* more request fields */
    // The expected return of ostrel_set_byterange: 1 if parts are to be sent. Both a full 200
    // response and a 416 go with 0, so the status has to be looked at as well.
    int result;
    int status;
    const char *content_range;
    std::vector<std::pair<long, long>> parts; /* offset, length */
};

// The entity has 100 bytes. Ends past it are cut to 99, and a suffix longer than it covers all of
// it. Ranges that cannot be satisfied are dropped if another remains, otherwise the result is 416.
// A malformed value is ignored and the whole entity goes out, as it does for 0-99,0-99, which
// would send 200 bytes for an entity of 100. With two parts there is no common Content-Range. An
// If-Range date must match exactly; one second off gives the full response.
const range_case range_cases[] = {
    {"no range", nullptr, "", 0, 200, nullptr, {}},
    {"first bytes", "bytes=0-9", "", 1, 206, "bytes 0-9/100", {{0, 10}}},
    {"open end", "bytes=90-", "", 1, 206, "bytes 90-99/100", {{90, 10}}},
    {"suffix", "bytes=-5", "", 1, 206, "bytes 95-99/100", {{95, 5}}},
    {"suffix longer than entity", "bytes=-500", "", 1, 206, "bytes 0-99/100", {{0, 100}}},
    {"end past entity", "bytes=50-5000", "", 1, 206, "bytes 50-99/100", {{50, 50}}},
    {"spaces", "bytes= 1-2 , ", "", 1, 206, "bytes 1-2/100", {{1, 2}}},
    {"two ranges", "bytes=0-0,-1", "", 1, 206, nullptr, {{0, 1}, {99, 1}}},
    {"unsatisfiable dropped", "bytes=200-300,5-6", "", 1, 206, "bytes 5-6/100", {{5, 2}}},
    {"nothing satisfiable", "bytes=100-", "", 0, 416, "bytes */100", {}},
    {"zero suffix", "bytes=-0", "", 0, 416, "bytes */100", {}},
    {"reversed is malformed", "bytes=9-2", "", 0, 200, nullptr, {}},
    {"other unit", "items=0-1", "", 0, 200, nullptr, {}},
    {"garbage", "bytes=abc", "", 0, 200, nullptr, {}},
    {"overlap bigger than entity", "bytes=0-99,0-99", "", 0, 200, nullptr, {}},
    {"if-range etag match",
     "bytes=0-1",
     "If-Range: \"tag\"\r\n",
     1,
     206,
     "bytes 0-1/100",
     {{0, 2}}},
    {"if-range etag mismatch", "bytes=0-1", "If-Range: \"old\"\r\n", 0, 200, nullptr, {}},
    {"if-range date match",
     "bytes=0-1",
     "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
     1,
     206,
     "bytes 0-1/100",
     {{0, 2}}},
    {"if-range date mismatch",
     "bytes=0-1",
     "If-Range: Sun, 06 Nov 1994 08:49:38 GMT\r\n",
     0,
     200,
     nullptr,
     {}},
};

class HttpRange : public HttpConn, public ::testing::WithParamInterface<range_case> {};

TEST_P(HttpRange, Parses) {
    const range_case &rc = GetParam();
    std::string req = "GET /f HTTP/1.1\r\nHost: h\r\n";
    if (rc.range)
        req += std::string("Range: ") + rc.range + "\r\n";
    req += rc.extra;
    req += "\r\n";
    request_rec *r = read_req(req);
    ASSERT_NE(r, nullptr);
    r->content_type = "text/plain";
    ostrel_table_setn(r->headers_out, "ETag", "\"tag\"");
    ostrel_table_setn(r->headers_out, "Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    // The ranges are resolved against this length, and If-Range against the two validators above,
    // so all three are set before ostrel_set_byterange.
    ostrel_set_content_length(r, 100);
    EXPECT_EQ(ostrel_set_byterange(r), rc.result);
    EXPECT_EQ(r->status, rc.status);
    const char *cr = ostrel_table_get(r->headers_out, "Content-Range");
    if (!cr) /* a 416 carries it through the error response */
        cr = ostrel_table_get(r->err_headers_out, "Content-Range");
    EXPECT_EQ(str(cr), str(rc.content_range));
    if (!rc.result)
        return;
    std::vector<std::pair<long, long>> parts;
    long off, len;
    while (ostrel_each_byterange(r, &off, &len))
        parts.emplace_back(off, len);
    EXPECT_EQ(parts, rc.parts);
    if (parts.size() == 1) {
        // For a single part the announced length shrinks from 100 to that of the part.
        EXPECT_EQ(r->clength, parts[0].second);
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, HttpRange, ::testing::ValuesIn(range_cases),
                         [](const ::testing::TestParamInfo<range_case> &info) {
                             std::string n;
                             for (const char *q = info.param.name; *q; q++)
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             return n;
                         });

TEST_F(HttpConn, MultipartRangesHaveTheAnnouncedLength) {
    std::string content;
    for (int i = 0; i < 100; i++)
        content += (char)('A' + i % 26);
    FILE *f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    request_rec *r = read_req("GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=0-4,10-14,-3\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->content_type = "text/x-letters";
    ostrel_set_content_length(r, 100);
    // This call changes the status, the content type and the length, so it must precede the
    // header.
    ASSERT_EQ(ostrel_set_byterange(r), 1);
    EXPECT_EQ(r->status, 206);
    ASSERT_NE(r->boundary, nullptr);
    EXPECT_EQ(str(r->content_type), std::string("multipart/byteranges; boundary=") + r->boundary);
    // Kept from before the sending, to be compared with the bytes that really arrive.
    long announced = r->clength;
    ostrel_send_http_header(r);
    long off, len;
    // The loop sends only the data of the parts. The head of a part is written by the iterating
    // call that returns it, so each part must be sent before the next call, and the loop has to
    // run until it returns 0.
    while (ostrel_each_byterange(r, &off, &len)) {
        // The client chooses the order of the ranges, so the file is positioned anew for each
        // part.
        fseek(f, off, SEEK_SET);
        ostrel_send_fd_length(f, r, len);
    }
    EXPECT_EQ(ostrel_each_byterange(r, &off, &len), 0); /* the end stays the end */
    ostrel_finalize_request_protocol(r);
    fclose(f);
    parsed_response pr = split_response(response());
    EXPECT_FALSE(pr.chunked);
    EXPECT_EQ((long)pr.body.size(), announced);
    EXPECT_EQ(r->bytes_sent, announced);
    EXPECT_TRUE(has_line(pr.head, "Content-Length: " + std::to_string(announced)));
    // The boundary is made at run time, so the expected body is built around it. The last range,
    // -3, covers bytes 97 to 99; 97 % 26 is 19, the letter T.
    std::string bd = r->boundary;
    std::string expect =
        "\r\n--" + bd +
        "\r\nContent-Type: text/x-letters\r\nContent-Range: bytes 0-4/100\r\n\r\nABCDE" + "\r\n--" +
        bd + "\r\nContent-Type: text/x-letters\r\nContent-Range: bytes 10-14/100\r\n\r\nKLMNO" +
        "\r\n--" + bd +
        "\r\nContent-Type: text/x-letters\r\nContent-Range: bytes 97-99/100\r\n\r\nTUV" + "\r\n--" +
        bd + "--\r\n";
    EXPECT_EQ(pr.body, expect);
}

} // namespace

namespace {

TEST(HttpConnection, AddressesAreRecorded) {
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());
    server_rec s;
    std::memset(&s, 0, sizeof s);
    struct sockaddr_in6 mapped = {}, plain = {};
    mapped.sin6_family = plain.sin6_family = AF_INET6;
    mapped.sin6_port = htons(5555);
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    inet_pton(AF_INET6, "2001:db8::1", &plain.sin6_addr);
    // No stream is needed just to record the addresses. The last argument becomes the connection's
    // id.
    conn_rec *c =
        ostrel_new_connection(p, &s, nullptr, reinterpret_cast<sockaddr *>(&mapped), sizeof mapped,
                              reinterpret_cast<sockaddr *>(&plain), sizeof plain, 42);
    EXPECT_EQ(str(c->remote_ip), "10.1.2.3");
    EXPECT_EQ(c->remote_addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(c->remote_addr.sin_port), 5555);
    EXPECT_EQ(c->remote_addr.sin_addr.s_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(c->remote_addr_full.ss_family, AF_INET6);
    EXPECT_EQ(str(c->local_ip), "2001:db8::1");
    EXPECT_EQ(c->server, &s);
    EXPECT_EQ(c->base_server, &s);
    // Zero means undecided: the response code later sets it to 1 or -1.
    EXPECT_EQ(c->keepalive, 0);
    EXPECT_EQ(c->id, 42);
    ostrel_pool_destroy(p);
}

} // namespace
