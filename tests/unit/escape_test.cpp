/*
 * Escaping and unescaping of URL text, and the path clean-up that keeps
 * "." and ".." from climbing above the start of a path.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/util.h"

namespace {

// Each test runs with a fresh child of the root pool, destroyed in TearDown, so strings the
// helpers return from it are not freed one by one. The in-place functions take no pool and use
// plain TEST.
struct EscapeTest : ::testing::Test {
    pool *p = nullptr;
    void SetUp() override { p = ostrel_pool_create_sub(ostrel_pool_root()); }
    void TearDown() override { ostrel_pool_destroy(p); }
};

struct UnescapeCase {
    // The text in out is checked for failing codes too: a refused URL still has a defined buffer
    // afterwards.
    const char *in;
    int rc;
    const char *out;
};

// Decoding does not stop at the first bad escape: "/mixed%zz%41" reports 400, yet %41 has become
// A. An encoded slash or NUL gives 404 but is decoded as well, so the NUL row reads back as
// "/nul". A plus sign stays a plus in a path.
TEST(Unescape, Url) {
    const UnescapeCase cases[] = {
        {"/plain/path", OK, "/plain/path"},
        {"/a%20b%41%7e", OK, "/a bA~"},
        {"/x+y", OK, "/x+y"},
        {"/bad%zzescape", HTTP_BAD_REQUEST, "/bad%zzescape"},
        {"/trunc%4", HTTP_BAD_REQUEST, "/trunc%4"},
        {"/end%", HTTP_BAD_REQUEST, "/end%"},
        {"/mixed%zz%41", HTTP_BAD_REQUEST, "/mixed%zzA"},
        {"/a%2fb", HTTP_NOT_FOUND, "/a/b"},
        {"/a%2Fb", HTTP_NOT_FOUND, "/a/b"},
        {"/nul%00x", HTTP_NOT_FOUND, "/nul"},
        {"%2e%2e/", OK, "../"},
    };
    for (const auto &c : cases) {
        // The functions rewrite their argument, so the literal is copied into writable storage
        // first.
        std::string buf = c.in;
        EXPECT_EQ(c.rc, ostrel_unescape_url(&buf[0])) << c.in;
        EXPECT_STREQ(c.out, buf.c_str()) << c.in;
    }
}

// In this variant plus means space, an encoded slash is accepted, and an encoded NUL gives 400
// instead of 404.
TEST(Unescape, UrlInfo) {
    const UnescapeCase cases[] = {
        {"a+b%2Bc", OK, "a b+c"},
        {"dir%2Ffile", OK, "dir/file"},
        {"name=%C3%A9t%C3%A9", OK, "name=\xC3\xA9t\xC3\xA9"},
        {"bad%g1", HTTP_BAD_REQUEST, "bad%g1"},
        {"cut%00here", HTTP_BAD_REQUEST, "cut"},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        EXPECT_EQ(c.rc, ostrel_unescape_url_info(&buf[0])) << c.in;
        EXPECT_STREQ(c.out, buf.c_str()) << c.in;
    }
}

/* The length-bounded decoder under both: an escape is read within n only,
 * bytes after n stay unread, and what the escapes held is reported. */
TEST(Unescape, PercentDecode) {
    // With n = 3, "x%4142" ends after "x%4", so the escape is incomplete although its second digit
    // follows in memory. The expected text with a NUL inside needs its explicit length of 5.
    const struct {
        const char *in;
        size_t n;
        int plus;
        std::string out;
        int found;
    } cases[] = {
        {"a%41+b", 6, 1, "aA b", 0},
        {"a%41+b", 6, 0, "aA+b", 0},
        {"x%4142", 3, 0, "x%4", OSTREL_PCT_BAD_ESCAPE},
        {"%2f%00%zz", 9, 0, std::string("/\0%zz", 5),
         OSTREL_PCT_SLASH | OSTREL_PCT_NUL | OSTREL_PCT_BAD_ESCAPE},
    };
    for (const auto &c : cases) {
        std::string buf(c.in, c.n);
        // No case expects -1, so a decoder that leaves found unset fails.
        int found = -1;
        // Source and destination are the same buffer, and the length comes back as the result
        // because decoded text may hold NULs.
        size_t n = ostrel_percent_decode(buf.data(), c.n, &buf[0], c.plus, &found);
        EXPECT_EQ(c.out, buf.substr(0, n)) << c.in;
        EXPECT_EQ(c.found, found) << c.in;
    }
}

TEST(Getparents, Table) {
    // Only whole segments count, so "..b" and "..." stay. In the longest row the two ".." remove c
    // and b, "." vanishes, and the last ".." removes e, which leaves "/a/d/".
    const struct {
        const char *in, *out;
    } cases[] = {
        {"/a/b/c", "/a/b/c"},
        {"/a/./b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/a//b///c/", "/a/b/c/"},
        {"/../etc/passwd", "/etc/passwd"},
        {"/a/../../../etc/passwd", "/etc/passwd"},
        {"/..", "/"},
        {"/.", "/"},
        {"/", "/"},
        {"./x", "x"},
        {"../x", "x"},
        {"a/b/../../..", ""},
        {"/a/..b/c", "/a/..b/c"},
        {"/a/.../c", "/a/.../c"},
        {"/a/b/c/../../d/./e/..", "/a/d/"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        ostrel_getparents(&buf[0]);
        EXPECT_STREQ(c.out, buf.c_str()) << c.in;
    }
}

TEST(No2slash, Table) {
    const struct {
        const char *in, *out;
    } cases[] = {{"//a///b/", "/a/b/"}, {"a", "a"}, {"", ""}, {"///", "/"}};
    for (const auto &c : cases) {
        std::string buf = c.in;
        ostrel_no2slash(&buf[0]);
        EXPECT_STREQ(c.out, buf.c_str()) << c.in;
    }
}

TEST_F(EscapeTest, Escapes) {
    // A path segment has its slashes escaped, while a URI keeps them along with :@&=+$,~ but not
    // the question mark.
    EXPECT_STREQ("a%20b%2Fc%3Fd%23e%25f%3B", ostrel_escape_path_segment(p, "a b/c?d#e%f;"));
    EXPECT_STREQ("/dir%20x/f%3Fq:@&=+$,~", ostrel_escape_uri(p, "/dir x/f?q:@&=+$,~"));
    EXPECT_STREQ("/a/b%0D%0Ac", ostrel_os_escape_path(p, "/a/b\r\nc", 1));
    EXPECT_STREQ("%2Fa%2Fb", ostrel_os_escape_path(p, "/a/b", 0));
    EXPECT_STREQ("%C3%A9", ostrel_escape_uri(p, "\xC3\xA9"));
    EXPECT_STREQ("&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'",
                 ostrel_escape_html(p, "<a href=\"x\">&</a>'"));
    // The flags act separately: QUOTES changes the apostrophe and leaves control bytes, CONTROLS
    // does the reverse and spares the tab.
    EXPECT_STREQ("it&#39;s\x01\t", ostrel_escape_html_flags(p, "it's\x01\t", OSTREL_HTML_QUOTES));
    EXPECT_STREQ("it's?\t?", ostrel_escape_html_flags(p, "it's\x01\t\x7f", OSTREL_HTML_CONTROLS));
}

TEST_F(EscapeTest, EscapeThenUnescapeRoundTrips) {
    const char *samples[] = {"/a b/c", "/100%/done", "/q?x#y", "/\x01\x7f\xff"};
    for (const char *s : samples) {
        std::string buf = ostrel_escape_uri(p, s);
        EXPECT_EQ(OK, ostrel_unescape_url(&buf[0])) << s;
        EXPECT_STREQ(s, buf.c_str());
    }
}

TEST_F(EscapeTest, PathHelpers) {
    EXPECT_EQ(1, ostrel_is_url("http://x/"));
    EXPECT_EQ(1, ostrel_is_url("svn+ssh:foo"));
    EXPECT_EQ(0, ostrel_is_url("/local/path"));
    EXPECT_EQ(0, ostrel_is_url(":nothing"));
    // A slash before the colon means there is no scheme.
    EXPECT_EQ(0, ostrel_is_url("dir/a:b"));

    EXPECT_STREQ("/a/b/", ostrel_make_dirstr_parent(p, "/a/b/c"));
    EXPECT_STREQ("/a/b/", ostrel_make_dirstr_parent(p, "/a/b/"));
    EXPECT_STREQ("", ostrel_make_dirstr_parent(p, "file"));

    EXPECT_STREQ("/srv/www/index.html", ostrel_make_full_path(p, "/srv/www", "index.html"));
    EXPECT_STREQ("/srv/www/index.html", ostrel_make_full_path(p, "/srv/www/", "index.html"));
    // Exactly one slash joins the parts, even when both sides bring one.
    EXPECT_STREQ("/srv/www/x", ostrel_make_full_path(p, "/srv/www/", "/x"));

    EXPECT_EQ(3, ostrel_count_dirs("/a/b/c"));
    EXPECT_EQ(0, ostrel_count_dirs("file"));
}

} // namespace
