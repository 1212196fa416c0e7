/*
 * Unit tests of the memory pools: allocation and alignment, the string
 * builders, sub-pool lifetime, and the order and once-only rule of cleanups
 * under clear, destroy, kill, run and cleanup_for_exec.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/pool.h"

namespace {

/* A pool that dies with the test. */
struct PoolTest : ::testing::Test {
    pool *p = nullptr;
    void SetUp() override { p = ostrel_pool_create_sub(ostrel_pool_root()); }
    void TearDown() override { ostrel_pool_destroy(p); }
};

/* Records the order in which cleanups ran. */
struct Trace {
    std::string log;
};
// The data of one cleanup. Marks and their Trace live on the test's stack while TearDown destroys
// p later, so a test must run or kill these cleanups before it returns.
struct Mark {
    Trace *trace;
    char name;
};
void record(void *data) {
    Mark *m = static_cast<Mark *>(data);
    m->trace->log += m->name;
}

// Size 0 must give a usable pointer too. The 20 rounds of 11 sizes make 220 blocks, fewer than
// 256, so each block gets a byte value of its own and any overlap shows.
TEST_F(PoolTest, AllocationsAreAlignedDistinctAndWritable) {
    /* Sizes across the arena boundary and the large-allocation limit. */
    const size_t sizes[] = {0, 1, 7, 16, 33, 1000, 2047, 2048, 5000, 9000, 100000};
    std::vector<std::pair<char *, size_t>> got;
    for (int round = 0; round < 20; ++round) {
        for (size_t n : sizes) {
            char *m = static_cast<char *>(ostrel_palloc(p, n));
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u) << n;
            // The fill value is the block's index in got, so this has to come before the
            // emplace_back that changes the size.
            std::memset(m, static_cast<int>(got.size() & 0xff), n);
            got.emplace_back(m, n);
        }
    }
    /* Nothing overlapped: every block still holds its own byte. */
    for (size_t i = 0; i < got.size(); ++i)
        for (size_t j = 0; j < got[i].second; ++j)
            ASSERT_EQ(static_cast<unsigned char>(got[i].first[j]), i & 0xff) << i;
    char *z = static_cast<char *>(ostrel_pcalloc(p, 300));
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(z[i], 0);
}

TEST_F(PoolTest, StringBuilders) {
    EXPECT_EQ(ostrel_pstrdup(p, nullptr), nullptr);
    EXPECT_STREQ(ostrel_pstrdup(p, "abc"), "abc");
    EXPECT_STREQ(ostrel_pstrndup(p, "abcdef", 3), "abc");
    EXPECT_STREQ(ostrel_pstrndup(p, "ab", 10), "ab");
    // The argument list ends at the first null pointer, while an empty string in it merely adds
    // nothing.
    EXPECT_STREQ(ostrel_pstrcat(p, "a", "", "bc", "d", nullptr), "abcd");
    EXPECT_STREQ(ostrel_pstrcat(p, nullptr), "");
    EXPECT_STREQ(ostrel_pstrcat(p, "x", nullptr, "ignored", nullptr), "x");
    EXPECT_STREQ(ostrel_psprintf(p, "%s=%d", "n", 42), "n=42");

    /* A result larger than any arena, and many results filling arenas. */
    std::string big(20000, 'q');
    EXPECT_EQ(std::string(ostrel_psprintf(p, "<%s>", big.c_str())), "<" + big + ">");
    // The pointers are kept and compared after all 2000 results exist, so a later result written
    // over an earlier one is noticed.
    std::vector<char *> outs;
    for (int i = 0; i < 2000; ++i)
        outs.push_back(ostrel_psprintf(p, "item-%d-%s", i, "xxxxxxxxxxxxxxxxxxxx"));
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(std::string(outs[i]), "item-" + std::to_string(i) + "-xxxxxxxxxxxxxxxxxxxx");
}

TEST_F(PoolTest, CleanupsRunLastFirstAndOnce) {
    Trace t;
    Mark a{&t, 'a'}, b{&t, 'b'}, c{&t, 'c'};
    ostrel_register_cleanup(p, &a, record, ostrel_null_cleanup);
    ostrel_register_cleanup(p, &b, record, ostrel_null_cleanup);
    ostrel_register_cleanup(p, &c, record, ostrel_null_cleanup);
    ostrel_pool_clear(p);
    EXPECT_EQ(t.log, "cba");
    ostrel_pool_clear(p);
    EXPECT_EQ(t.log, "cba") << "a clear must not run them again";

    /* The pool stays usable after clear. */
    EXPECT_STREQ(ostrel_pstrdup(p, "still"), "still");
    // The first clear used up the old entries. Registering a once more adds a single run, so "cba"
    // becomes "cbaa".
    ostrel_register_cleanup(p, &a, record, ostrel_null_cleanup);
    ostrel_pool_clear(p);
    EXPECT_EQ(t.log, "cbaa");
}

TEST_F(PoolTest, KillAndRunCleanup) {
    struct Case {
        const char *name;
        void (*act)(pool *, void *, ostrel_cleanup_fn);
        const char *after_act;
        const char *after_clear;
    };
    // Kill removes b without running it, so the clear logs "ca". Run logs "b" at once and removes
    // it, so the clear brings the log to "bca".
    const Case cases[] = {
        {"kill", ostrel_kill_cleanup, "", "ca"},
        {"run", ostrel_run_cleanup, "b", "bca"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        pool *q = ostrel_pool_create_sub(p);
        Trace t;
        Mark a{&t, 'a'}, b{&t, 'b'}, c{&t, 'c'};
        ostrel_register_cleanup(q, &a, record, nullptr);
        ostrel_register_cleanup(q, &b, record, nullptr);
        ostrel_register_cleanup(q, &c, record, nullptr);
        // The entry is named by its data and function together; a and c share the function with b
        // and must stay registered.
        k.act(q, &b, record);
        EXPECT_EQ(t.log, k.after_act);
        ostrel_kill_cleanup(q, &b, record); /* already gone: no effect */
        ostrel_pool_clear(q);
        EXPECT_EQ(t.log, k.after_clear);
        ostrel_pool_destroy(q);
        EXPECT_EQ(t.log, k.after_clear);
    }
}

/* A cleanup that registers another cleanup, and allocates, while it runs. */
struct Chain {
    // The pool being cleared, which the cleanup goes on using.
    pool *p;
    Trace *trace;
    Mark later;
};
void chain_cleanup(void *data) {
    Chain *c = static_cast<Chain *>(data);
    c->trace->log += 'x';
    char *s = ostrel_pstrdup(c->p, "allocated during clear");
    // A failed allocation adds '!' to the log, so the comparison in the test catches it.
    c->trace->log += (s && s[0] == 'a') ? "" : "!";
    ostrel_register_cleanup(c->p, &c->later, record, nullptr);
}

// The chain was registered last and runs first, giving 'x'. The cleanup it adds is then the newest
// and runs before the older 'f', hence "xyf".
TEST_F(PoolTest, CleanupRegisteredDuringClearStillRuns) {
    Trace t;
    Chain chain{p, &t, Mark{&t, 'y'}};
    Mark first{&t, 'f'};
    ostrel_register_cleanup(p, &first, record, nullptr);
    ostrel_register_cleanup(p, &chain, chain_cleanup, nullptr);
    ostrel_pool_clear(p);
    EXPECT_EQ(t.log, "xyf");
    ostrel_pool_clear(p);
    EXPECT_EQ(t.log, "xyf");
}

TEST_F(PoolTest, SubPoolsDieWithTheirParent) {
    Trace t;
    Mark top{&t, 'p'}, s1{&t, '1'}, s2{&t, '2'}, g{&t, 'g'};
    // Clear and destroy must treat the sub-pools alike, so the same tree is built for both.
    for (void (*finish)(pool *) : {ostrel_pool_clear, ostrel_pool_destroy}) {
        t.log.clear();
        pool *parent = ostrel_pool_create_sub(p);
        pool *a = ostrel_pool_create_sub(parent);
        pool *b = ostrel_pool_create_sub(parent);
        pool *grand = ostrel_pool_create_sub(a);
        ostrel_register_cleanup(parent, &top, record, nullptr);
        ostrel_register_cleanup(a, &s1, record, nullptr);
        ostrel_register_cleanup(b, &s2, record, nullptr);
        ostrel_register_cleanup(grand, &g, record, nullptr);
        ostrel_palloc(grand, 50000);
        // The 50000 bytes were taken two levels down, so a pool's byte count includes its
        // descendants.
        EXPECT_GE(ostrel_pool_bytes(parent), 50000u);
        finish(parent);
        /* The parent's own cleanups, then every sub-pool, each once. */
        ASSERT_EQ(t.log.size(), 4u);
        EXPECT_EQ(t.log[0], 'p');
        // The order between the two siblings is left open; just their presence is checked.
        EXPECT_NE(t.log.find('1'), std::string::npos);
        EXPECT_NE(t.log.find('2'), std::string::npos);
        EXPECT_LT(t.log.find('1'), t.log.find('g'))
            << "a pool's cleanups run before its sub-pools die";
        // After a destroy the parent pointer is dead, so these checks are for clear alone, which
        // leaves the pool to be destroyed here.
        if (finish == ostrel_pool_clear) {
            EXPECT_EQ(ostrel_pool_bytes(parent), 0u);
            ostrel_pool_destroy(parent);
            EXPECT_EQ(t.log.size(), 4u);
        }
    }
    /* Destroying a sub-pool on its own leaves its siblings alone. */
    t.log.clear();
    pool *a = ostrel_pool_create_sub(p);
    pool *b = ostrel_pool_create_sub(p);
    ostrel_register_cleanup(a, &s1, record, nullptr);
    ostrel_register_cleanup(b, &s2, record, nullptr);
    ostrel_pool_destroy(a);
    EXPECT_EQ(t.log, "1");
    ostrel_pool_clear(p);
    EXPECT_EQ(t.log, "12");
}

// The threads share just the parent; each sub-pool is used by the thread that made it.
TEST_F(PoolTest, SubPoolsOfASharedParentFromManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this] {
            for (int j = 0; j < 2000; ++j) {
                pool *s = ostrel_pool_create_sub(p);
                ostrel_pstrdup(s, "request");
                if (j % 2)
                    ostrel_pool_destroy(s);
            }
        });
    for (auto &th : threads)
        th.join();
    // Each thread leaves its 1000 even-numbered sub-pools. "request" needs 8 bytes with its NUL
    // and counts as 16, so the total is 8 * 1000 * 16 = 128000.
    EXPECT_EQ(ostrel_pool_bytes(p), 8u * 1000u * 16u);
    ostrel_pool_clear(p);
    EXPECT_EQ(ostrel_pool_bytes(p), 0u);
}

void write_marker(void *data) {
    int fd = *static_cast<int *>(data);
    (void)!write(fd, "c", 1);
}

TEST_F(PoolTest, CleanupForExecRunsChildCleanupsOfEveryPool) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Without a parent this pool hangs under no other, yet its child cleanup must run too. The
    // test has to destroy it itself, since TearDown won't reach it.
    pool *standalone = ostrel_pool_create_sub(nullptr);
    pool *deep = ostrel_pool_create_sub(ostrel_pool_create_sub(p));
    // The plain cleanup does nothing, so destroying the pools in the parent process writes nothing
    // to the pipe.
    ostrel_register_cleanup(standalone, &fds[1], ostrel_null_cleanup, write_marker);
    ostrel_register_cleanup(deep, &fds[1], ostrel_null_cleanup, write_marker);
    ostrel_register_cleanup(p, &fds[1], ostrel_null_cleanup, write_marker);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ostrel_cleanup_for_exec();
        ostrel_cleanup_for_exec(); /* each runs once */
        // _exit leaves out exit handlers and stdio flushing, so the child does not finish the test
        // program a second time.
        _exit(0);
    }
    // The parent's write end must be closed, or the read loop below would never see the end of the
    // pipe.
    close(fds[1]);
    int status = 0;
    // Waiting before reading cannot block the child, as its few bytes fit in the pipe.
    waitpid(pid, &status, 0);
    std::string got;
    char buf[16];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(got, "ccc");
    ostrel_pool_destroy(standalone);
}

} // namespace
