/*
 * URI parsing and rebuilding: absolute URIs with and without user
 * information, IPv6 literals, default ports, the relative forms requests
 * carry, authority-only text, and the errors a bad port gives.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/util.h"

namespace {

struct UriTest : ::testing::Test {
    pool *p = nullptr;
    void SetUp() override { p = ostrel_pool_create_sub(ostrel_pool_root()); }
    void TearDown() override { ostrel_pool_destroy(p); }
};

std::string str(const char *s) {
    return s ? s : "<null>";
}

struct ParseCase {
    const char *uri;
    int rc;
    const char *scheme, *user, *password, *hostname, *port_str;
    unsigned short port;
    const char *path, *query, *fragment;
};

const ParseCase parse_cases[] = {
    {"http://example.com/a/b?x=1#top", HTTP_OK, "http", nullptr, nullptr, "example.com", nullptr,
     80, "/a/b", "x=1", "top"},
    {"https://u:secret@example.com:8443/p", HTTP_OK, "https", "u", "secret", "example.com", "8443",
     8443, "/p", nullptr, nullptr},
    {"ftp://anon@files.test/pub/", HTTP_OK, "ftp", "anon", nullptr, "files.test", nullptr, 21,
     "/pub/", nullptr, nullptr},
    {"https://example.com", HTTP_OK, "https", nullptr, nullptr, "example.com", nullptr, 443,
     nullptr, nullptr, nullptr},
    {"http://[::1]:8080/v6?q", HTTP_OK, "http", nullptr, nullptr, "::1", "8080", 8080, "/v6", "q",
     nullptr},
    {"http://[2001:db8::7]/", HTTP_OK, "http", nullptr, nullptr, "2001:db8::7", nullptr, 80, "/",
     nullptr, nullptr},
    {"gopherx://host/", HTTP_OK, "gopherx", nullptr, nullptr, "host", nullptr, 0, "/", nullptr,
     nullptr},
    {"/index.html?a=b&c=d", HTTP_OK, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/index.html",
     "a=b&c=d", nullptr},
    {"/", HTTP_OK, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/", nullptr, nullptr},
    {"*", HTTP_OK, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "*", nullptr, nullptr},
    {"/a?b?c#d#e", HTTP_OK, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/a", "b?c", "d#e"},
    {"//etc/passwd", HTTP_OK, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "//etc/passwd",
     nullptr, nullptr},
    {"/with space", HTTP_OK, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/with space", nullptr,
     nullptr},
    {"http://u:p:q@h/", HTTP_OK, "http", "u", "p:q", "h", nullptr, 80, "/", nullptr, nullptr},
};

class UriParse : public UriTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(UriParse, Components) {
    const ParseCase &c = GetParam();
    uri_components u;
    ASSERT_EQ(c.rc, ostrel_parse_uri_components(p, c.uri, &u)) << c.uri;
    EXPECT_EQ(str(c.scheme), str(u.scheme));
    EXPECT_EQ(str(c.user), str(u.user));
    EXPECT_EQ(str(c.password), str(u.password));
    EXPECT_EQ(str(c.hostname), str(u.hostname));
    EXPECT_EQ(str(c.port_str), str(u.port_str));
    EXPECT_EQ(c.port, u.port);
    EXPECT_EQ(str(c.path), str(u.path));
    EXPECT_EQ(str(c.query), str(u.query));
    EXPECT_EQ(str(c.fragment), str(u.fragment));
}

INSTANTIATE_TEST_SUITE_P(Table, UriParse, ::testing::ValuesIn(parse_cases));

TEST_F(UriTest, BadUris) {
    const char *bad[] = {
        "http://example.com:80x/", "http://example.com:65536/",
        "http://example.com:0/",   "http://[::1/",
        "http://[::1]x/",          "/tab\there",
        "/a\r\nInjected: 1",       "http://h:-1/",
    };
    uri_components u;
    for (const char *b : bad)
        EXPECT_EQ(HTTP_BAD_REQUEST, ostrel_parse_uri_components(p, b, &u)) << b;
}

struct UnparseCase {
    const char *uri;
    unsigned flags;
    const char *expected;
};

const UnparseCase unparse_cases[] = {
    {"http://u:secret@example.com/a?b#c", 0, "http://u:XXXXXXXX@example.com/a?b#c"},
    {"http://u:secret@example.com/a?b#c", UNP_REVEALPASSWORD, "http://u:secret@example.com/a?b#c"},
    {"http://u:secret@example.com/a?b#c", UNP_OMITPASSWORD, "http://u@example.com/a?b#c"},
    {"http://u:secret@example.com/a?b#c", 4, "http://u@example.com/a?b#c"},
    {"http://u:secret@example.com/a?b#c", UNP_OMITUSERINFO, "http://example.com/a?b#c"},
    {"http://u:secret@example.com/a?b#c", UNP_OMITSITEPART, "/a?b#c"},
    {"http://u:secret@example.com/a?b#c", UNP_OMITQUERY | UNP_OMITUSERINFO, "http://example.com/a"},
    {"http://u:secret@example.com/a?b#c", UNP_OMITPATHINFO | UNP_OMITUSERINFO,
     "http://example.com"},
    {"http://example.com:80/", 0, "http://example.com/"},
    {"http://example.com:8080/", 0, "http://example.com:8080/"},
    {"https://example.com:443/x", 0, "https://example.com/x"},
    {"https://example.com:80/x", 0, "https://example.com:80/x"},
    {"http://[::1]:8080/v6", 0, "http://[::1]:8080/v6"},
    {"/relative?q=1", 0, "/relative?q=1"},
    {"mystery://host:99/", 0, "mystery://host:99/"},
};

class UriUnparse : public UriTest, public ::testing::WithParamInterface<UnparseCase> {};

TEST_P(UriUnparse, Text) {
    const UnparseCase &c = GetParam();
    uri_components u;
    ASSERT_EQ(HTTP_OK, ostrel_parse_uri_components(p, c.uri, &u));
    EXPECT_STREQ(c.expected, ostrel_unparse_uri_components(p, &u, c.flags))
        << c.uri << " flags " << c.flags;
}

INSTANTIATE_TEST_SUITE_P(Table, UriUnparse, ::testing::ValuesIn(unparse_cases));

TEST_F(UriTest, HostinfoComponents) {
    uri_components u;
    ASSERT_EQ(HTTP_OK, ostrel_parse_hostinfo_components(p, "proxy.test:3128", &u));
    EXPECT_STREQ("proxy.test", u.hostname);
    EXPECT_STREQ("3128", u.port_str);
    EXPECT_EQ(3128, u.port);
    EXPECT_STREQ("proxy.test:3128", u.hostinfo);

    ASSERT_EQ(HTTP_OK, ostrel_parse_hostinfo_components(p, "[fe80::1]:443", &u));
    EXPECT_STREQ("fe80::1", u.hostname);
    EXPECT_EQ(443, u.port);

    EXPECT_EQ(HTTP_BAD_REQUEST, ostrel_parse_hostinfo_components(p, "host:http", &u));
    EXPECT_EQ(HTTP_BAD_REQUEST, ostrel_parse_hostinfo_components(p, "host/path:80", &u));
}

TEST(DefaultPort, Schemes) {
    EXPECT_EQ(80, ostrel_default_port_for_scheme("http"));
    EXPECT_EQ(80, ostrel_default_port_for_scheme("HTTP"));
    EXPECT_EQ(443, ostrel_default_port_for_scheme("https"));
    EXPECT_EQ(21, ostrel_default_port_for_scheme("ftp"));
    EXPECT_EQ(0, ostrel_default_port_for_scheme("unknown"));
    EXPECT_EQ(0, ostrel_default_port_for_scheme(nullptr));
}

} // namespace
