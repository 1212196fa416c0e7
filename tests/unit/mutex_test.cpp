/*
 * Unit tests of the recursive mutex: levels for the holder, one level per
 * release, refusal of a release by a thread that does not hold it, and
 * exclusion of a second thread until every level is released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ostrel/lock.h"

namespace {

struct MutexTest : ::testing::Test {
    ostrel_mutex *m = nullptr;
    void SetUp() override {
        m = ostrel_create_mutex("test");
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override { ostrel_destroy_mutex(m); }
};

TEST_F(MutexTest, LevelsForTheHolder) {
    /* Each step: acquire (+1) or release (-1), and the result and depth after it. */
    const struct {
        int step;
        int result;
        int depth;
    } steps[] = {{-1, -1, 0}, {+1, 0, 1}, {+1, 0, 2}, {+1, 0, 3}, {-1, 0, 2},
                 {-1, 0, 1},  {+1, 0, 2}, {-1, 0, 1}, {-1, 0, 0}, {-1, -1, 0}};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        int r = steps[i].step > 0 ? ostrel_acquire_mutex(m) : ostrel_release_mutex(m);
        EXPECT_EQ(r, steps[i].result) << "step " << i;
        EXPECT_EQ(ostrel_mutex_depth(m), steps[i].depth) << "step " << i;
    }
}

TEST_F(MutexTest, SecondThreadWaitsForEveryLevel) {
    ASSERT_EQ(ostrel_acquire_mutex(m), 0);
    ASSERT_EQ(ostrel_acquire_mutex(m), 0);

    /* A non-holder sees depth 0 and cannot release; nothing changes. */
    int other_depth = -1, other_release = 0;
    std::thread([&] {
        other_depth = ostrel_mutex_depth(m);
        other_release = ostrel_release_mutex(m);
    }).join();
    EXPECT_EQ(other_depth, 0);
    EXPECT_EQ(other_release, -1);
    EXPECT_EQ(ostrel_mutex_depth(m), 2);

    std::atomic<bool> acquired{false};
    std::atomic<int> depth_in_thread{-1};
    std::thread waiter([&] {
        ostrel_acquire_mutex(m);
        acquired = true;
        depth_in_thread = ostrel_mutex_depth(m);
        ostrel_release_mutex(m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load()) << "taken while held at two levels";
    ASSERT_EQ(ostrel_release_mutex(m), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load()) << "taken while held at one level";
    ASSERT_EQ(ostrel_release_mutex(m), 0);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(depth_in_thread.load(), 1);
    EXPECT_EQ(ostrel_mutex_depth(m), 0);
}

TEST_F(MutexTest, MutualExclusionUnderContention) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ostrel_acquire_mutex(m);
                ostrel_acquire_mutex(m);
                long v = counter;
                ostrel_release_mutex(m);
                counter = v + 1;
                ostrel_release_mutex(m);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(counter, 80000);
}

} // namespace
