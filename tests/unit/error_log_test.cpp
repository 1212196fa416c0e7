/*
 * The error log: the line format, level filtering by the server's
 * LogLevel, the errno text and the flag that suppresses it, the client
 * address of request entries, escaping of control characters, the size
 * bound, whole lines under concurrent writers, and opening the logs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/log.h"

namespace {

/* A zeroed server whose error log is a fresh temporary file. */
struct LogFile : ::testing::Test {
    // mkstemp overwrites the six X characters in place, so this has to be a writable array;
    // contents() and TearDown then use the finished name.
    char path[64] = "/tmp/ostrel_errlog_XXXXXX";
    int fd = -1;
    server_rec s;

    void SetUp() override {
        int tmp = mkstemp(path);
        ASSERT_GE(tmp, 0);
        // mkstemp creates the file and settles its name, but its descriptor does not append, so it
        // is given up for the one opened next.
        close(tmp);
        /* as the server opens its logs: appending */
        fd = open(path, O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        std::memset(&s, 0, sizeof s);
        s.error_log_fd = fd;
        // Debug is the highest level, so nothing is filtered out unless a test lowers this value.
        s.loglevel = OSTREL_LOG_DEBUG;
    }
    void TearDown() override {
        close(fd);
        unlink(path);
    }
    // Reads through a stream of its own, opened by name, so it neither depends on fd's position
    // nor moves it and may be called while fd is still in use.
    std::string contents() const {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // getline drops the newline and does not tell whether the last line had one, so tests that
    // care about the line end look at contents() instead.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::stringstream ss(contents());
        for (std::string l; std::getline(ss, l);)
            out.push_back(l);
        return out;
    }
};

// Matches a prefix such as "[Sun Nov 06 08:49:37 1994] ": the day has two digits, and the blank
// after the bracket is part of it.
const std::regex date_prefix(
    R"(^\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \d{4}\] )");

TEST_F(LogFile, LineFormat) {
    // The entry below does not carry OSTREL_LOG_NOERRNO, so an errno left over from the set-up
    // would be added to the line and break the exact match.
    errno = 0;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, &s, "hello %d", 42);
    std::string c = contents();
    EXPECT_TRUE(std::regex_search(
        c, std::regex(std::string(
               R"(^\[\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2} \d{4}\] \[error\] hello 42\n$)"))))
        << c;
}

// Levels run from 0 (emerg) to 7 (debug), and an entry is written when its level is not above the
// server's. A threshold of 3 therefore leaves four lines: emerg, alert, crit and error.
TEST_F(LogFile, LevelFiltering) {
    const char *names[] = {"emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"};
    for (int threshold = 0; threshold <= OSTREL_LOG_DEBUG; ++threshold) {
        // Empties the file between rounds. Because fd appends, the next entry starts at offset 0;
        // a plain descriptor would keep its old offset and leave a gap of zero bytes.
        ASSERT_EQ(0, ftruncate(fd, 0));
        s.loglevel = threshold;
        // The flag shares the integer with the level, so the logger has to mask it out before it
        // compares or names the level.
        for (int lvl = 0; lvl <= OSTREL_LOG_DEBUG; ++lvl)
            ostrel_log_error(OSTREL_LOG_MARK, lvl | OSTREL_LOG_NOERRNO, &s, "at %d", lvl);
        std::vector<std::string> got = lines();
        // Fatal on a mismatch, because the loop below indexes got up to threshold.
        ASSERT_EQ(static_cast<size_t>(threshold + 1), got.size()) << "threshold " << threshold;
        for (int lvl = 0; lvl <= threshold; ++lvl) {
            EXPECT_TRUE(std::regex_search(got[lvl], date_prefix)) << got[lvl];
            EXPECT_NE(std::string::npos, got[lvl].find(std::string("] [") + names[lvl] + "] at " +
                                                       std::to_string(lvl)))
                << got[lvl];
        }
    }
}

TEST_F(LogFile, ErrnoText) {
    errno = ENOENT;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, &s, "open failed");
    EXPECT_EQ(ENOENT, errno) << "errno must survive logging";
    // Set afresh so that the flagged entry meets a non-zero errno even if the call before failed
    // to preserve it.
    errno = ENOENT;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, &s, "quiet");
    errno = 0;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, &s, "no error");
    std::vector<std::string> got = lines();
    ASSERT_EQ(3u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(std::string("open failed: ") + std::strerror(ENOENT)))
        << got[0];
    // The word must end the line: its position plus its 5 letters equals the line's length. If it
    // is missing, npos + 5 wraps around to 4, which is shorter than the date prefix, so the check
    // still fails.
    EXPECT_EQ(got[1].size(), got[1].find("quiet") + 5) << got[1];
    EXPECT_EQ(got[2].size(), got[2].find("no error") + 8) << got[2];
}

TEST_F(LogFile, RequestEntryAndReason) {
    conn_rec c;
    std::memset(&c, 0, sizeof c);
    char ip[] = "192.0.2.7";
    // The record only points at the local array, which outlives both calls below.
    c.remote_ip = ip;
    c.server = &s;
    request_rec r;
    std::memset(&r, 0, sizeof r);
    r.connection = &c;
    r.server = &s;
    errno = 0;
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_WARNING, &r, "odd %s", "request");
    // Logged at error level without the caller naming one. The address shows up twice, once in the
    // client field and once in the sentence itself.
    ostrel_log_reason("user not found", "/secret/", &r);
    std::vector<std::string> got = lines();
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(std::regex_search(
        got[0], std::regex(R"(\] \[warn\] \[client 192\.0\.2\.7\] odd request$)")))
        << got[0];
    EXPECT_TRUE(std::regex_search(
        got[1],
        std::regex(
            R"(\] \[error\] \[client 192\.0\.2\.7\] access to /secret/ failed for 192\.0\.2\.7, reason: user not found$)")))
        << got[1];
}

TEST_F(LogFile, ControlCharactersCannotForgeLines) {
    errno = 0;
    // Written raw, the CR LF would start a second line that looks like a genuine emerg entry.
    // Exactly one line must come out.
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, &s, "bad uri %s",
                     "/x\r\n[Sun Dec 20 19:32:06 2026] [emerg] forged\x1b[0m\ttab");
    std::vector<std::string> got = lines();
    ASSERT_EQ(1u, got.size());
    // The doubled backslashes stand for single ones in the log: a newline becomes the two
    // characters \n and the escape byte becomes \x1b. Brackets and blanks pass unchanged.
    EXPECT_NE(std::string::npos,
              got[0].find("/x\\r\\n[Sun Dec 20 19:32:06 2026] [emerg] forged\\x1b[0m\\ttab"))
        << got[0];
}

TEST_F(LogFile, LongMessagesAreCut) {
    std::string big(20000, 'a');
    errno = EACCES;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR, &s, "%s", big.c_str());
    /* escaping can grow a message: a bound on the escaped form too */
    std::string ctl(6000, '\n');
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, &s, "%s", ctl.c_str());
    std::string c = contents();
    std::vector<std::string> got = lines();
    ASSERT_EQ(2u, got.size());
    for (const std::string &l : got) {
        // The added 1 is the newline that lines() removed, so the bound covers the whole line as
        // stored.
        EXPECT_LE(l.size() + 1, 8192u);
        // A lower bound as well, so that a logger that drops most of a long message does not pass.
        EXPECT_GT(l.size(), 4000u);
    }
    EXPECT_EQ('\n', c.back());
    // Only the message may be shortened; room for the colon, the errno text and the newline has to
    // be kept back before the cut.
    EXPECT_NE(std::string::npos, got[0].find(std::string("aaa: ") + std::strerror(EACCES)))
        << "the errno text survives the cut";
}

// Eight threads and a forked child append to one file at once. A line sent in several writes could
// be mixed with another writer's, so both the number of lines and the shape of each one are
// checked.
TEST_F(LogFile, ConcurrentWritersKeepWholeLines) {
    const int threads = 8, per_thread = 300;
    /* another process appending at the same time (forked before the
     * threads start, so the child has no locks held by vanished threads) */
    pid_t child = fork();
    if (child == 0) {
        std::string pad(700, 'z');
        for (int i = 0; i < per_thread; ++i)
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, &s,
                             "t%d i%d %s end", 99, i, pad.c_str());
        // _exit ends the child without returning into the test framework; otherwise it would go on
        // to run TearDown and the remaining tests a second time, and remove the file under the
        // parent.
        _exit(0);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Every thread pads with its own letter and length, from 100 times a to 450 times h,
            // while the child uses 700 times z. Mixed text thus shows up as a change of letter.
            std::string pad(100 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, &s,
                                 "t%d i%d %s end", t, i, pad.c_str());
        });
    for (auto &t : pool)
        t.join();
    int status = 0;
    // The child must be finished before the file is read, or some of its lines could be absent
    // from the count.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    std::vector<std::string> got = lines();
    // Nine writers with 300 entries each give 2700 lines; a lost or split entry changes the
    // number.
    ASSERT_EQ(static_cast<size_t>((threads + 1) * per_thread), got.size());
    // The back-reference demands that the padding repeats one single letter, so a line holding
    // parts of two writers fails even if its beginning and end look right.
    const std::regex whole(R"(^\[[^\]]+\] \[info\] t\d+ i\d+ ([a-z])\1* end$)");
    for (const std::string &l : got)
        ASSERT_TRUE(std::regex_match(l, whole)) << l.substr(0, 200);
}

TEST(LogStderr, NullServerMeansStandardErrorAtWarning) {
    char path[] = "/tmp/ostrel_stderr_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Keeps a second descriptor for the real standard error, since dup2 below replaces descriptor
    // 2 for the whole process.
    int saved = dup(2);
    dup2(fd, 2);
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO, nullptr, "shown");
    // Notice is less severe than warning, so without a server it is dropped.
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_NOTICE | OSTREL_LOG_NOERRNO, nullptr, "hidden");
    server_rec s;
    std::memset(&s, 0, sizeof s);
    // A server whose descriptor is -1 has no log of its own open, and its entries go to standard
    // error too.
    s.error_log_fd = -1;
    s.loglevel = OSTREL_LOG_ERR;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, &s, "minus one");
    // Put back before the checks, so that later output on descriptor 2 does not end up in the
    // temporary file.
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string c = ss.str();
    EXPECT_NE(std::string::npos, c.find("[warn] shown\n"));
    EXPECT_EQ(std::string::npos, c.find("hidden"));
    EXPECT_NE(std::string::npos, c.find("[error] minus one\n"));
    close(fd);
    unlink(path);
}

TEST(LogLevels, NamesAndNumbers) {
    const char *names[] = {"emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(names[i], ostrel_log_level_name(i));
        EXPECT_EQ(i, ostrel_log_level_from_name(names[i]));
    }
    // Names are matched without regard to case, and "warning" is accepted besides "warn", the form
    // the reverse lookup gives.
    EXPECT_EQ(OSTREL_LOG_WARNING, ostrel_log_level_from_name("WARN"));
    EXPECT_EQ(OSTREL_LOG_WARNING, ostrel_log_level_from_name("warning"));
    // Unknown names and null give -1 because 0 is already a valid level, emerg.
    EXPECT_EQ(-1, ostrel_log_level_from_name("loud"));
    EXPECT_EQ(-1, ostrel_log_level_from_name(nullptr));
    EXPECT_STREQ("error", ostrel_log_level_name(OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO));
}

/* Opening: the main server and a virtual host with their own files, one
 * without (sharing the main descriptor), closing with the pool. */
TEST(OpenLogs, OwnAndSharedFiles) {
    char dir[] = "/tmp/ostrel_logs_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string main_log = std::string(dir) + "/error_log";
    std::string vhost_log = std::string(dir) + "/vhost_log";
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());

    server_rec main_s, v1, v2;
    std::memset(&main_s, 0, sizeof main_s);
    std::memset(&v1, 0, sizeof v1);
    std::memset(&v2, 0, sizeof v2);
    main_s.next = &v1;
    // v2.next stays null from the memset and ends the chain that ostrel_open_logs follows from the
    // main server.
    v1.next = &v2;
    main_s.error_fname = ostrel_pstrdup(p, main_log.c_str());
    v1.error_fname = ostrel_pstrdup(p, vhost_log.c_str());
    v2.error_fname = nullptr;
    main_s.loglevel = v1.loglevel = v2.loglevel = OSTREL_LOG_DEBUG;
    // Zero would be a valid descriptor, so -1 marks the logs as not yet open.
    main_s.error_log_fd = v1.error_log_fd = v2.error_log_fd = -1;

    // A null result means success; otherwise it is the error text, as the Failures test shows.
    ASSERT_EQ(nullptr, ostrel_open_logs(&main_s, p));
    EXPECT_GT(main_s.error_log_fd, 2);
    EXPECT_GT(v1.error_log_fd, 2);
    EXPECT_NE(main_s.error_log_fd, v1.error_log_fd);
    // With no file name of its own, v2 gets the main server's descriptor number, not a duplicate,
    // so both become invalid when that one is closed.
    EXPECT_EQ(main_s.error_log_fd, v2.error_log_fd);

    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, &main_s, "to main");
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, &v1, "to vhost");
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, &v2, "shared");
    int main_fd = main_s.error_log_fd;
    // The pool owns the descriptors as well as the file names, so none of the three servers may be
    // logged to after this.
    ostrel_pool_destroy(p);
    EXPECT_EQ(-1, fcntl(main_fd, F_GETFD)) << "descriptor closed with the pool";

    auto read = [](const std::string &f) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    std::string m = read(main_log), v = read(vhost_log);
    EXPECT_NE(std::string::npos, m.find("[error] to main\n"));
    EXPECT_NE(std::string::npos, m.find("[error] shared\n"));
    EXPECT_EQ(std::string::npos, m.find("to vhost"));
    EXPECT_NE(std::string::npos, v.find("[error] to vhost\n"));
    unlink(main_log.c_str());
    unlink(vhost_log.c_str());
    // rmdir only removes an empty directory, hence both files go first.
    rmdir(dir);
}

TEST(OpenLogs, Failures) {
    pool *p = ostrel_pool_create_sub(ostrel_pool_root());
    server_rec s;
    std::memset(&s, 0, sizeof s);
    s.error_log_fd = -1;
    s.error_fname = ostrel_pstrdup(p, "/nonexistent-dir-ostrel/error_log");
    const char *err = ostrel_open_logs(&s, p);
    ASSERT_NE(nullptr, err);
    // The text must carry both the path and the system's reason, here from a parent directory that
    // does not exist.
    EXPECT_STREQ("could not open error log file /nonexistent-dir-ostrel/error_log: "
                 "No such file or directory",
                 err);
    // Pipes and syslog are refused with a message quoting the setting, rather than opened as files
    // with such names.
    for (const char *unsupported : {"|/usr/bin/logger", "syslog", "syslog:local7"}) {
        s.error_fname = ostrel_pstrdup(p, unsupported);
        err = ostrel_open_logs(&s, p);
        ASSERT_NE(nullptr, err) << unsupported;
        EXPECT_NE(nullptr, std::strstr(err, unsupported)) << err;
    }
    ostrel_pool_destroy(p);
}

} // namespace
