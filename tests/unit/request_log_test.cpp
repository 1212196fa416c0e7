/*
 * The access log: a configuration with one CustomLog is read and the
 * core's init hook opens the file; then a hand-made request (redirected
 * once, so the original and final statuses differ) is logged in one
 * format after another and the line written is compared. Client strings
 * carry quotes and control characters to show the escaping.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "internal.h"

namespace {

// Builds a temporary server tree, reads the configuration and links two requests through next and
// prev. A test then sets log->format, passes the first request to ostrel_core_log_transaction and
// compares what last_line() finds in the file. Since log points into the server's own
// configuration, changing the format there takes effect with the next logged request.
class RequestLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected timestamps end in +0000, so the zone has to be fixed before a time is
        // formatted. tzset makes the C library take up the new TZ value.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/ostrel-log-XXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl must be a writable array, and root
        // can only be taken from it afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/conf").c_str(), 0755);
        mkdir((root + "/htdocs").c_str(), 0755);
        mkdir((root + "/logs").c_str(), 0755);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before ostrel_read_config opens it.
        std::ofstream(root + "/conf/log.conf")
            << "ServerName log.example\nListen 127.0.0.1:8080\nDocumentRoot htdocs\n"
               "CustomLog logs/access_log common\n";
        pconf = ostrel_pool_create_sub(ostrel_pool_root());
        ptemp = ostrel_pool_create_sub(ostrel_pool_root());
        const char *err = nullptr;
        server = ostrel_read_config(pconf, ptemp, (root + "/conf/log.conf").c_str(), &err);
        ASSERT_NE(server, nullptr) << err;
        ostrel_main_server = server;
        ostrel_core_init(server, pconf);
        core_server_config *sconf = ostrel_core_srv_conf(server);
        ASSERT_EQ(sconf->custom_logs->nelts, 1);
        // With exactly one element, checked above, the array's storage is the address of that
        // entry. No copy is made.
        log = reinterpret_cast<custom_log *>(sconf->custom_logs->elts);
        ASSERT_GE(log->fd, 0);

        rpool = ostrel_pool_create_sub(ostrel_pool_root());
        struct sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(40000);
        inet_pton(AF_INET, "10.1.2.3", &peer.sin_addr);
        struct sockaddr_in local = peer;
        local.sin_port = htons(8080);
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        conn_rec *c = ostrel_new_connection(
            rpool, server, nullptr, reinterpret_cast<struct sockaddr *>(&peer), sizeof peer,
            reinterpret_cast<struct sockaddr *>(&local), sizeof local, 1);
        c->user = const_cast<char *>("jo\"e");
        r = make_request(c);
        r->the_request = const_cast<char *>("GET /old?q=1 HTTP/1.1");
        r->uri = const_cast<char *>("/old");
        r->args = const_cast<char *>("q=1");
        r->status = HTTP_OK;
        r->request_time = 1798000000; /* 2026-12-23 04:26:40 UTC */
        ostrel_table_set(r->headers_in, "User-Agent", "agent \"x\"\n\x01");
        ostrel_table_set(r->notes, "note1", "noted");
        ostrel_table_set(r->subprocess_env, "VAR1", "envval");
        // Stands at the end of the chain. The byte count is set only here, yet plain %b is
        // expected to give 1234, so it is read from this request. X-Out is also set only here,
        // which is why %{X-Out}o gives a dash and %>{X-Out}o gives "final".
        request_rec *n = make_request(c);
        n->uri = const_cast<char *>("/errors/404.html");
        n->status = HTTP_NOT_FOUND;
        n->bytes_sent = 1234;
        ostrel_table_set(n->headers_out, "X-Out", "final");
        r->next = n;
        n->prev = r;
    }

    // Needs rpool and server to be set already. The request and its tables come from rpool and are
    // released together when TearDown destroys that pool. The const_casts put string literals into
    // char * fields, so nothing may write through them.
    request_rec *make_request(conn_rec *c) {
        request_rec *q = static_cast<request_rec *>(ostrel_pcalloc(rpool, sizeof(request_rec)));
        q->pool = rpool;
        q->connection = c;
        q->server = server;
        q->headers_in = ostrel_make_table(rpool, 4);
        q->headers_out = ostrel_make_table(rpool, 4);
        q->err_headers_out = ostrel_make_table(rpool, 4);
        q->subprocess_env = ostrel_make_table(rpool, 4);
        q->notes = ostrel_make_table(rpool, 4);
        q->per_dir_config = server->lookup_defaults;
        q->request_config = ostrel_create_request_config(rpool);
        q->method = "GET";
        q->protocol = const_cast<char *>("HTTP/1.1");
        return q;
    }

    void TearDown() override {
        // The requests and the connection refer to the server, so their pool goes before the one
        // the configuration was read into.
        ostrel_pool_destroy(rpool);
        ostrel_pool_destroy(ptemp);
        ostrel_pool_destroy(pconf);
        // These globals outlive the fixture; cleared, they leave the next test no pointer into a
        // destroyed pool.
        ostrel_pconf = nullptr;
        ostrel_main_server = nullptr;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    /* The last line of the log. */
    std::string last_line() {
        // Opens the file anew on each call and so sees whatever has been written up to then. An
        // empty or unreadable file gives an empty string.
        std::ifstream in(root + "/logs/access_log");
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        return last;
    }

    std::string root;
    pool *pconf = nullptr, *ptemp = nullptr, *rpool = nullptr;
    server_rec *server = nullptr;
    custom_log *log = nullptr;
    request_rec *r = nullptr;
};

TEST_F(RequestLogTest, FormatDirectives) {
    /* The nickname was resolved to the Common Log Format. */
    ASSERT_EQ(ostrel_core_log_transaction(r), OK);
    EXPECT_EQ(last_line(),
              "10.1.2.3 - jo\\\"e [23/Dec/2026:04:26:40 +0000] \"GET /old?q=1 HTTP/1.1\" 404 1234");

    // The User-Agent row shows why escaping matters here: the newline is written as a backslash
    // and an n, so the record stays on one line and getline returns it whole.
    const struct {
        const char *format;
        const char *line;
    } cases[] = {
        {"%h|%a|%A|%l", "10.1.2.3|10.1.2.3|127.0.0.1|-"},
        {"%s %>s", "200 404"},
        {"%b %B", "1234 1234"},
        {"%{User-Agent}i", "agent \\\"x\\\"\\n\\x01"},
        {"%{X-Missing}i", "-"},
        {"%{X-Out}o", "-"},
        {"%>{X-Out}o", "final"},
        {"%{VAR1}e %{note1}n", "envval noted"},
        {"%U%q %m %H", "/old?q=1 GET HTTP/1.1"},
        {"%>U", "/errors/404.html"},
        {"%v %V %p", "log.example log.example 8080"},
        {"%{%Y-%m-%d}t", "2026-12-23"},
        {"100%% literal", "100% literal"},
    };
    // Each pass appends one line to the same file, so the last line belongs to the format just
    // set.
    for (const auto &c : cases) {
        log->format = const_cast<char *>(c.format);
        ASSERT_EQ(ostrel_core_log_transaction(r), OK);
        EXPECT_EQ(last_line(), c.line) << c.format;
    }
    /* Nothing sent: %b is a dash, %B a zero. */
    r->next->bytes_sent = 0;
    log->format = const_cast<char *>("%b %B");
    ostrel_core_log_transaction(r);
    EXPECT_EQ(last_line(), "- 0");
    /* %P is this process. */
    log->format = const_cast<char *>("%P");
    ostrel_core_log_transaction(r);
    EXPECT_EQ(last_line(), std::to_string(getpid()));
}

} // namespace
