/*
 * HTTP dates: the three accepted forms, the ranges checked, text that must
 * be refused, and formatting in GMT and in the process's time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ostrel/util.h"

namespace {

const time_t example = 784111777; /* Sun, 06 Nov 1994 08:49:37 GMT */

TEST(ParseHTTPdate, Table) {
    const struct {
        // Rows that are refused expect BAD_DATE, the others the exact second in GMT. The two-digit
        // year 94 reads as 1994 and 20 as 2020, and the 2038 row is above 2147483647, so it needs
        // a time_t wider than 32 bits.
        const char *text;
        time_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", example},
        {"Sunday, 06-Nov-94 08:49:37 GMT", example},
        {"Sun Nov  6 08:49:37 1994", example},
        {"Sun Nov 06 08:49:37 1994", example},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", example},
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=1234", example},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Fri, 31 Dec 2038 23:59:59 GMT", 2177452799},
        {"Wednesday, 01-Jan-20 00:00:00 GMT", 1577836800},
        {"Mon, 20 Dec 2027 00:00:00 UTC", 1829260800},
        /* refused */
        {"", BAD_DATE},
        {"yesterday", BAD_DATE},
        {"Sun, 06 Nov 1994 08:49:37", BAD_DATE},
        {"Sun, 06 Nov 1994 08:49:37 CET", BAD_DATE},
        {"Sun, 6 Nov 1994 08:49:37 GMT", BAD_DATE},
        {"Sun, 06 Foo 1994 08:49:37 GMT", BAD_DATE},
        {"Sun, 32 Jan 1994 08:49:37 GMT", BAD_DATE},
        {"Sun, 29 Feb 1900 08:49:37 GMT", BAD_DATE},
        {"Sun, 29 Feb 2001 08:49:37 GMT", BAD_DATE},
        {"Sun, 06 Nov 1994 24:00:00 GMT", BAD_DATE},
        {"Sun, 06 Nov 1994 08:60:00 GMT", BAD_DATE},
        {"Sun, 06 Nov 1994 08:49:61 GMT", BAD_DATE},
        {"Sun, 06 Nov 1969 08:49:37 GMT", BAD_DATE},
        {"Sun, 06 Nov 1994 08:49:37 GMTjunk", BAD_DATE},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", BAD_DATE},
        {"Sunday Nov  6 08:49:37 1994", BAD_DATE},
        {"Sun Nov  6 08:49:37 94", BAD_DATE},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", BAD_DATE},
        {"1994-11-06T08:49:37Z", BAD_DATE},
    };
    // The quotes make surrounding blanks and the empty string visible in a failure message.
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, ostrel_parseHTTPdate(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(BAD_DATE, ostrel_parseHTTPdate(nullptr));
}

// The formatters take a pool, so each test gets its own subpool of the root, and strings are not
// released one by one.
struct DateFormat : ::testing::Test {
    pool *p = nullptr;
    void SetUp() override { p = ostrel_pool_create_sub(ostrel_pool_root()); }
    void TearDown() override { ostrel_pool_destroy(p); }
};

TEST_F(DateFormat, FormatsAndParsesBack) {
    EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", ostrel_gm_timestr_822(p, example));
    for (time_t t : {time_t(1), example, time_t(951825600), time(nullptr)})
        EXPECT_EQ(t, ostrel_parseHTTPdate(ostrel_gm_timestr_822(p, t)));
}

TEST_F(DateFormat, HtTime) {
    EXPECT_STREQ("1994-11-06 08:49:37 GMT", ostrel_ht_time(p, example, "%Y-%m-%d %H:%M:%S %Z", 1));
    // "%%" yields one percent sign and uses it up, so "%%Z" comes out as "%Z" and not as "%GMT".
    EXPECT_STREQ("100% GMT %Z", ostrel_ht_time(p, example, "100%% %Z %%Z", 1));
    // strftime returns 0 for an empty result as well as for a full buffer, so an empty format must
    // not be taken for a failure.
    EXPECT_STREQ("", ostrel_ht_time(p, example, "", 1));

    /* local time follows TZ; GMT output never does */
    const char *old = getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned; afterwards old serves only as
    // a null check.
    std::string saved = old ? old : "";
    // POSIX counts the offset westwards, so "UTC-2" is two hours ahead of GMT and 08:49 becomes
    // 10:49.
    setenv("TZ", "UTC-2", 1);
    tzset();
    EXPECT_STREQ("10:49", ostrel_ht_time(p, example, "%H:%M", 0));
    EXPECT_STREQ("08:49 GMT", ostrel_ht_time(p, example, "%H:%M %Z", 1));
    // A parser that went through local time would be 7200 seconds off here.
    EXPECT_EQ(example, ostrel_parseHTTPdate("Sun, 06 Nov 1994 08:49:37 GMT"));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Without this, later tests in the same process could still run with the changed zone.
    tzset();
}

TEST(GetTime, AsctimeShape) {
    const char *now = ostrel_get_time();
    // 24 characters means no closing newline as asctime adds; a shorter text stops here, before
    // the indexing below.
    ASSERT_EQ(24u, std::strlen(now)) << now;
    EXPECT_EQ(' ', now[3]);
    EXPECT_EQ(':', now[13]);
}

} // namespace
