/*
 * Unit tests of the scoreboard: the layout sized from the configuration,
 * thread slots handed out once per thread and never beyond the worker's
 * threads, texts that a reader never sees half-changed while their thread
 * writes them, and totals that keep what a replaced worker served.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_config.h"
#include "status/scoreboard_layout.h"

using namespace ostrel_status;

namespace {

// The sizes must be in ostrel_process_conf before the create call, which lays out the board from
// them. Each test calls this first and so works on a board of its own dimensions.
void make_board(int processes, int threads) {
    ostrel_process_conf.server_processes = processes;
    ostrel_process_conf.threads_per_child = threads;
    ASSERT_EQ(ostrel_scoreboard_create(), 0);
    ASSERT_NE(scoreboard(), nullptr);
}

TEST(Scoreboard, SizedFromTheConfiguration) {
    make_board(3, 5);
    scoreboard_header *h = scoreboard();
    EXPECT_EQ(h->magic, kScoreboardMagic);
    EXPECT_EQ(h->nworkers, 3u);
    EXPECT_EQ(h->nthreads, 5u);
    /* Slots of different threads never share a cache line. */
    EXPECT_EQ(sizeof(thread_slot) % 64, 0u);
    // A size that is a multiple of 64 is not enough by itself; the first slot must also start on a
    // 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(thread_slots(h, 2)) % 64, 0u);
    // The difference counts slots, not bytes: with five threads per worker, worker 1's slots begin
    // right after worker 0's five.
    EXPECT_EQ(thread_slots(h, 1) - thread_slots(h, 0), 5);
    EXPECT_EQ(worker_slots(h)[0].pid.load(), 0); /* no worker yet */
}

TEST(Scoreboard, ThreadSlotsOncePerThreadAndBounded) {
    make_board(2, 2);
    EXPECT_EQ(own_thread_slot(), nullptr) << "no slot before the worker starts";
    // The test process itself plays worker 1, so the pid recorded in the slot is its own.
    ostrel_scoreboard_worker_start(1, 2);
    ASSERT_NE(own_worker_slot(), nullptr);
    EXPECT_EQ(own_worker_slot()->pid.load(), static_cast<int32_t>(getpid()));
    EXPECT_EQ(own_worker_slot()->state.load(), static_cast<uint32_t>(WORKER_RUNNING));

    // Each thread is joined before the next starts, which fixes the order in which slots are given
    // out. The third gets none although the first two have ended, so a finished thread's slot is
    // not handed out again.
    std::vector<thread_slot *> got(3, nullptr);
    for (int i = 0; i < 3; ++i) {
        std::thread t([&got, i] {
            got[i] = own_thread_slot();
            EXPECT_EQ(own_thread_slot(), got[i]) << "the same slot again";
        });
        t.join();
    }
    thread_slot *base = thread_slots(scoreboard(), 1);
    EXPECT_EQ(got[0], base);
    EXPECT_EQ(got[1], base + 1);
    EXPECT_EQ(got[2], nullptr) << "a third thread of a two-thread worker gets none";
}

TEST(Scoreboard, TextsAreNeverSeenHalfWritten) {
    make_board(1, 1);
    thread_slot *t = thread_slots(scoreboard(), 0);
    // The two sets differ in letter and in length in each field, so a field taken from the other
    // set, or one with a leftover tail, matches neither.
    const std::string a_req(100, 'a'), a_cli(30, 'a'), a_vh(60, 'a');
    const std::string b_req(20, 'b'), b_cli(10, 'b'), b_vh(70, 'b');
    /* Longer than the fields: cut, still terminated. */
    const std::string long_req(500, 'a');
    write_thread_texts(t, long_req.c_str(), a_cli.c_str(), a_vh.c_str());
    char req[kRequestLen], cli[kClientLen], vh[kVhostLen];
    ASSERT_TRUE(read_thread_texts(t, req, cli, vh));
    EXPECT_EQ(std::string(req), std::string(kRequestLen - 1, 'a'));

    // Replaces the overlong text before the reading loop starts; it belongs to neither set and
    // would be counted as mixed.
    write_thread_texts(t, b_req.c_str(), b_cli.c_str(), b_vh.c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i & 1)
                write_thread_texts(t, a_req.c_str(), a_cli.c_str(), a_vh.c_str());
            else
                write_thread_texts(t, b_req.c_str(), b_cli.c_str(), b_vh.c_str());
        }
    });
    int consistent = 0, mixed = 0;
    std::string example;
    for (int i = 0; i < 200000; ++i) {
        if (!read_thread_texts(t, req, cli, vh))
            continue; /* the writer kept changing them: nothing shown */
        bool is_a =
            std::string(req) == a_req && std::string(cli) == a_cli && std::string(vh) == a_vh;
        bool is_b =
            std::string(req) == b_req && std::string(cli) == b_cli && std::string(vh) == b_vh;
        if (is_a || is_b) {
            ++consistent;
        } else if (mixed++ == 0) {
            example = std::string(req) + " / " + cli + " / " + vh;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0) << "mixed texts, such as " << example;
    // Without this the test would also pass if each read had given up and nothing had been
    // compared.
    EXPECT_GT(consistent, 0);
}

TEST(Scoreboard, TotalsKeepWhatAReplacedWorkerServed) {
    make_board(2, 2);
    ostrel_scoreboard_worker_start(0, 2);
    thread_slot *t = thread_slots(scoreboard(), 0);
    // Counters are stored directly in place of served requests: 7 + 3 requests and 700 + 300 bytes
    // must add up to 10 and 1000.
    t[0].requests = 7;
    t[0].bytes = 700;
    t[1].requests = 3;
    t[1].bytes = 300;
    worker_slots(scoreboard())[0].accepted = 4;
    board_totals before = totals_of(scoreboard());
    EXPECT_EQ(before.requests, 10u);
    EXPECT_EQ(before.bytes, 1000u);
    EXPECT_EQ(before.connections, 4u);

    // The worker is found by its pid, which worker_start recorded as this process's own.
    ostrel_scoreboard_worker_exited(getpid());
    EXPECT_EQ(worker_slots(scoreboard())[0].state.load(), static_cast<uint32_t>(WORKER_GONE));
    ostrel_scoreboard_worker_start(0, 2); /* the replacement */
    // The slot starts again from zero while the totals stay at 10, so the old counts must have
    // been moved elsewhere before the reset.
    EXPECT_EQ(t[0].requests.load(), 0u);
    board_totals after = totals_of(scoreboard());
    EXPECT_EQ(after.requests, 10u);
    EXPECT_EQ(after.bytes, 1000u);
    EXPECT_EQ(after.connections, 4u);

    /* A new generation starts with the totals of the one before. */
    ostrel_scoreboard_create();
    // The board is fetched afresh after the second create; t points into the earlier one and is no
    // longer used.
    EXPECT_EQ(totals_of(scoreboard()).requests, 10u);
}

} // namespace
