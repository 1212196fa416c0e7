/*
 * Unit tests of the string helpers: wildcard matching, lower-casing,
 * character search and tokens in HTTP list headers.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/pool.h"
#include "ostrel/util.h"

namespace {

TEST(StringsTest, WildcardMatch) {
    const struct {
        const char *str;
        const char *exp;
        bool match;
    } cases[] = {
        {"www.example.com", "*.example.com", true},
        {"WWW.Example.COM", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"a.b.example.com", "*.example.com", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "abc", true},
        {"abc", "ABC", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "", true},
        {"", "*", true},
        {"", "?", false},
        {"anything", "*", true},
        {"abc", "***", true},
        {"abcabd", "*abd", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"index.html", "*.htm?", true},
        {"index.htm", "*.htm?", false},
        {"a*b", "a*b", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*c", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(ostrel_strcasecmp_match(c.str, c.exp) == 0, c.match)
            << "'" << c.str << "' against '" << c.exp << "'";
}

TEST(StringsTest, SmallHelpers) {
    const struct {
        const char *s;
        int is_exp;
    } exps[] = {{"plain", 0}, {"a*", 1}, {"a?", 1}, {"", 0}};
    for (auto &c : exps)
        EXPECT_EQ(ostrel_is_matchexp(c.s), c.is_exp) << c.s;

    char mixed[] = "Content-TYPE: X/Y 123";
    ostrel_str_tolower(mixed);
    EXPECT_STREQ(mixed, "content-type: x/y 123");

    const struct {
        const char *s;
        char c;
        int want;
    } inds[] = {
        {"abc", 'a', 0}, {"abc", 'c', 2}, {"abcabc", 'b', 1}, {"abc", 'z', -1}, {"", 'a', -1}};
    for (auto &c : inds)
        EXPECT_EQ(ostrel_ind(c.s, c.c), c.want) << c.s << " " << c.c;
}

TEST(StringsTest, Tokens) {
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());
    const struct {
        const char *line;
        const char *tok;
        int any;
        int last;
    } cases[] = {
        {"chunked", "chunked", 1, 1},
        {"gzip, chunked", "chunked", 1, 1},
        {"gzip, Chunked", "CHUNKED", 1, 1},
        {"chunked, gzip", "chunked", 1, 0},
        {"keep-alive, Upgrade", "keep-alive", 1, 0},
        {"close", "keep-alive", 0, 0},
        {"notchunked", "chunked", 0, 0},
        {"chunkedx", "chunked", 0, 0},
        {"gzip;q=1.0, deflate ; q=0.5", "deflate", 1, 1},
        {"gzip;q=1.0", "q", 0, 0},
        {"a;x=\"chunked, b\", c", "b", 0, 0},
        {"a;x=\"y, z\", chunked", "chunked", 1, 1},
        {"  chunked  ,  ", "chunked", 1, 1},
        {"", "chunked", 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(ostrel_find_token(p, c.line, c.tok), c.any) << c.line;
        EXPECT_EQ(ostrel_find_last_token(p, c.line, c.tok), c.last) << c.line;
    }
    ostrel_pool_destroy(p);
}

} // namespace
