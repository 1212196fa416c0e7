/*
 * Unit tests of ostrel_pwrite_all on real files: a whole buffer lands at
 * its offset without moving the file offset, a short write (a file size
 * limit, as a filling disk gives) goes on and then fails with the count of
 * what went in, and a full device reports ENOSPC.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "internal.h"

namespace {

/* A temporary file, removed with the fixture. */
class PwriteAll : public ::testing::Test {
  protected:
    void SetUp() override {
        char path[] = "/tmp/ostrel-pwrite-XXXXXX";
        fd_ = mkstemp(path);
        ASSERT_GE(fd_, 0);
        unlink(path);
    }
    void TearDown() override {
        if (fd_ >= 0)
            close(fd_);
    }
    std::string contents() {
        std::string out;
        char buf[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    int fd_ = -1;
};

TEST_F(PwriteAll, WritesEverythingAtTheOffset) {
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    size_t written = 0;
    ASSERT_EQ(ostrel_pwrite_all(fd_, "head", 4, 0, nullptr), 4);
    ASSERT_EQ(ostrel_pwrite_all(fd_, big.data(), big.size(), 10, &written),
              static_cast<ssize_t>(big.size()));
    EXPECT_EQ(written, big.size());
    std::string got = contents();
    ASSERT_EQ(got.size(), 10 + big.size());
    EXPECT_EQ(got.substr(0, 4), "head");
    EXPECT_EQ(got.substr(4, 6), std::string(6, '\0')); /* the hole reads as zeros */
    EXPECT_EQ(got.substr(10), big);
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 0) << "the file offset moved";
    /* nothing to write is a success that touches nothing */
    EXPECT_EQ(ostrel_pwrite_all(fd_, nullptr, 0, 0, &written), 0);
    EXPECT_EQ(written, 0u);
}

/* A file size limit makes the kernel take what fits (a short write) and
 * refuse the rest with EFBIG: the same course as a disk that fills up. */
TEST_F(PwriteAll, ShortWriteThenFailureReportsWhatWentIn) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string data(4096, 'x');
    size_t written = 12345;
    errno = 0;
    ssize_t rc = ostrel_pwrite_all(fd_, data.data(), data.size(), 100, &written);
    int err = errno;
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(written, 900u);
    EXPECT_EQ(contents().size(), 1000u);
}

TEST(PwriteAllDevice, FullDeviceIsENOSPC) {
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full here";
    size_t written = 1;
    errno = 0;
    EXPECT_EQ(ostrel_pwrite_all(fd, "abc", 3, 0, &written), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(written, 0u);
    close(fd);
}

TEST(PwriteAllDevice, BadDescriptorIsEBADF) {
    errno = 0;
    EXPECT_EQ(ostrel_pwrite_all(-1, "abc", 3, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
