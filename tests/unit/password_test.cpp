/*
 * Password checks through the system's crypt library, for every hash
 * method it offers here, and base64 as Basic credentials use it.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util.h"

namespace {

/* A fresh hash of passwd with the given method prefix ("" for DES). */
std::string make_hash(const char *prefix, const char *passwd) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 takes the method's default cost, and null random bytes let the library draw its
    // own salt. The hash text therefore differs on each run, and the tests can compare only what
    // validation says about it.
    if (!crypt_gensalt_rn(*prefix ? prefix : nullptr, 0, nullptr, 0, setting, sizeof setting))
        return "";
    struct crypt_data data;
    // crypt_r needs its state zeroed before the first call.
    std::memset(&data, 0, sizeof data);
    const char *h = crypt_r(passwd, setting, &data);
    // A failed crypt gives null or a text starting with '*', and both become the empty string. The
    // hash points into data, so it is copied into the returned string before data goes away.
    return h && h[0] != '*' ? h : "";
}

TEST(ValidatePassword, HashesMadeNow) {
    const char *methods[] = {"$y$", "$6$", "$5$", "$1$", ""};
    for (const char *m : methods) {
        std::string h = make_hash(m, "s3cret pass");
        if (h.empty()) {
            // Not fatal, so the remaining methods are still tried.
            ADD_FAILURE() << "crypt cannot make a hash with prefix '" << m << "'";
            continue;
        }
        // Null means the password matches; a mismatch returns a message.
        EXPECT_EQ(nullptr, ostrel_validate_password("s3cret pass", h.c_str())) << h;
        EXPECT_STREQ("password mismatch", ostrel_validate_password("s3cret pasS", h.c_str())) << h;
        EXPECT_NE(nullptr, ostrel_validate_password("", h.c_str())) << h;
    }
}

TEST(ValidatePassword, KnownHashes) {
    const char *sha512 = "$6$saltsalt$hRM5XZ86KXEw9UOmjigeVqFgULtFB2sgpC9lXQDfMib3Zgw7mEiUvBJI2Epl"
                         "zfAqxL5Vvwp2scFtv/uamSo5z0";
    EXPECT_EQ(nullptr, ostrel_validate_password("correct horse", sha512));
    EXPECT_STREQ("password mismatch", ostrel_validate_password("correct horsE", sha512));
    EXPECT_EQ(nullptr, ostrel_validate_password("pw1", "$1$abcdefgh$CSewKYDMd6dmHkTqkKYk60"));

    /* a hash the library cannot read, or none at all, never matches */
    EXPECT_NE(nullptr, ostrel_validate_password("x", "!"));
    EXPECT_NE(nullptr, ostrel_validate_password("x", ""));
    EXPECT_NE(nullptr, ostrel_validate_password("x", nullptr));
    // The hash is readable here, so the refusal comes from the null password.
    EXPECT_NE(nullptr, ostrel_validate_password(nullptr, sha512));
}

TEST(ValidatePassword, FromManyThreads) {
    const std::string h = make_hash("$6$", "threaded");
    ASSERT_FALSE(h.empty());
    std::vector<std::thread> threads;
    // One int per thread, so no two threads write the same element; the vector is read after the
    // joins.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k)
                ok[i] +=
                    ostrel_validate_password(i % 2 ? "threaded" : "wrong", h.c_str()) == nullptr;
        });
    for (auto &t : threads)
        t.join();
    // Odd threads match in all 10 rounds and even ones in none. Results mixed up between threads
    // would change a count.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(i % 2 ? 10 : 0, ok[i]) << i;
}

struct Base64Test : ::testing::Test {
    pool *p = nullptr;
    void SetUp() override { p = ostrel_pool_create_sub(ostrel_pool_root()); }
    void TearDown() override { ostrel_pool_destroy(p); }
};

TEST_F(Base64Test, Base64) {
    // One leftover byte codes to two '=' and two to one. The last case has bytes above 0x7f: ff fe
    // 3f gives the values 63, 63, 56, 63, so "//4/".
    const struct {
        const char *plain, *coded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"\xff\xfe?>", "//4/Pg=="},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.coded, ostrel_pbase64encode(p, c.plain));
        EXPECT_STREQ(c.plain, ostrel_pbase64decode(p, c.coded));
    }
    /* decoding stops at the first character outside the alphabet */
    EXPECT_STREQ("foo", ostrel_pbase64decode(p, "Zm9v garbage"));
    // The same text without its "==" still decodes fully: the last two characters, "ZQ", carry the
    // final 'e'.
    EXPECT_STREQ("Aladdin:open sesame", ostrel_pbase64decode(p, "QWxhZGRpbjpvcGVuIHNlc2FtZQ"));
}

} // namespace
