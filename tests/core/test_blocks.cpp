// The size classes of the core's small blocks: reuse, sizes, large requests, and blocks taken and
// given back on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "value/blocks.h"
#include "value/value.h"

namespace blocks = kiv::blocks;

namespace {

// Sizes no other test of this process asks for, so that each class's free list starts empty.
constexpr size_t kOdd = 488, kOddOther = 472;

TEST(Blocks, AGivenBlockServesTheNextRequestOfItsClass) {
    if (!blocks::pooled()) GTEST_SKIP() << "this build hands every request to malloc";
    void *a = blocks::take(kOdd - 5);
    std::memset(a, 0xAB, kOdd);  // the whole class size is the caller's
    EXPECT_EQ(blocks::usable(kOdd - 5), kOdd);
    size_t idle = blocks::idle_bytes();
    blocks::give(a, kOdd);  // any size between the request and its usable size
    EXPECT_EQ(blocks::idle_bytes(), idle + kOdd);
    void *other = blocks::take(kOddOther);
    EXPECT_NE(other, a) << "another class never gets the block";
    idle = blocks::idle_bytes();
    void *again = blocks::take(kOdd - 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(blocks::idle_bytes(), idle - kOdd);
    blocks::give(again, kOdd - 1);
    blocks::give(other, kOddOther);
}

TEST(Blocks, EveryBlockIsAlignedAndLargeRequestsAreServed) {
    struct Case {
        size_t n;
        size_t usable;  // in a pooled build
    };
    for (Case c : {Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{24, 24}, Case{blocks::kMaxPooled, blocks::kMaxPooled},
                   Case{blocks::kMaxPooled + 1, blocks::kMaxPooled + 1}, Case{1 << 20, 1 << 20}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(blocks::usable(c.n), blocks::pooled() ? c.usable : c.n);
        std::vector<void *> held;
        for (int i = 0; i < 3; ++i) {
            auto *p = static_cast<unsigned char *>(blocks::take(c.n));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % blocks::kGrain, 0u);
            std::memset(p, i + 1, blocks::usable(c.n));
            held.push_back(p);
        }
        for (int i = 0; i < 3; ++i) {
            auto *p = static_cast<unsigned char *>(held[size_t(i)]);
            EXPECT_EQ(p[0], i + 1);
            EXPECT_EQ(p[blocks::usable(c.n) - 1], i + 1) << "no two live blocks overlap";
        }
        size_t idle = blocks::idle_bytes();
        for (void *p : held) blocks::give(p, c.n);
        if (c.n > blocks::kMaxPooled) {
            EXPECT_EQ(blocks::idle_bytes(), idle) << "large blocks go back to malloc";
        }
    }
}

// Each thread takes blocks of mixed sizes and stamps them; half of them it hands to the next thread,
// which checks the stamps and gives them back, so blocks are freed on another thread than took them.
// A block handed out twice while live shows as an overwritten stamp or a repeated address.
TEST(Blocks, ThreadsTakeAndGiveBackWithoutLosingOrDoublingABlock) {
    constexpr int kThreads = 6, kRounds = 40, kPerRound = 200;
    struct Mailbox {
        std::mutex lock;
        std::vector<std::pair<uint64_t *, size_t>> blocks;
    };
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<int> bad{0};
    std::mutex seen_lock;
    std::set<void *> live;
    auto stamp = [](int t, int r, int i) { return uint64_t(t) << 40 | uint64_t(r) << 20 | uint64_t(i); };
    auto check_and_give = [&](uint64_t *p, size_t n) {
        for (size_t w = 1; w < n / 8; ++w)
            if (p[w] != p[0]) ++bad;
        {
            std::lock_guard<std::mutex> g(seen_lock);
            if (live.erase(p) != 1) ++bad;
        }
        blocks::give(p, n);
    };
    auto work = [&](int t) {
        for (int r = 0; r < kRounds; ++r) {
            std::vector<std::pair<uint64_t *, size_t>> mine;
            for (int i = 0; i < kPerRound; ++i) {
                size_t n = 8 * size_t(1 + (t * 7 + i) % 12);
                auto *p = static_cast<uint64_t *>(blocks::take(n));
                for (size_t w = 0; w < n / 8; ++w) p[w] = stamp(t, r, i);
                {
                    std::lock_guard<std::mutex> g(seen_lock);
                    if (!live.insert(p).second) ++bad;
                }
                mine.push_back({p, n});
            }
            std::vector<std::pair<uint64_t *, size_t>> passed(mine.begin() + kPerRound / 2, mine.end());
            mine.resize(kPerRound / 2);
            {
                Mailbox &next = boxes[size_t((t + 1) % kThreads)];
                std::lock_guard<std::mutex> g(next.lock);
                next.blocks.insert(next.blocks.end(), passed.begin(), passed.end());
            }
            std::vector<std::pair<uint64_t *, size_t>> received;
            {
                std::lock_guard<std::mutex> g(boxes[size_t(t)].lock);
                received.swap(boxes[size_t(t)].blocks);
            }
            for (auto [p, n] : received) check_and_give(p, n);
            for (auto [p, n] : mine) check_and_give(p, n);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto &th : threads) th.join();
    for (Mailbox &b : boxes)
        for (auto [p, n] : b.blocks) check_and_give(p, n);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(live.empty());
}

// The server starts by forking while other threads make and drop elements; a child that inherited
// a class's lock from a thread it does not have would hang on its first block of that class.
TEST(Blocks, AChildForkedWhileAnotherThreadTakesBlocksCanTakeThemToo) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load(std::memory_order_relaxed)) blocks::give(blocks::take(64), 64);
    });
    int hung = 0, failed = 0;
    for (int i = 0; i < 40; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            blocks::give(blocks::take(64), 64);
            _exit(0);
        }
        int status = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done == 0) {
            ++hung;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST(Blocks, DictionariesAndTextsFreedOnAnotherThreadAreReused) {
    // The containers and long texts of the tree take their blocks here; a tree built on one thread
    // and dropped on another gives them back to the classes they came from.
    std::vector<kiv::Value> made;
    for (int i = 0; i < 1000; ++i) {
        kiv::Value d = kiv::Value::dict();
        d.as_dict().set("begin", kiv::Value(i));
        d.as_dict().set("a longer key than inline", kiv::Value(std::string(40, char('a' + i % 26))));
        made.push_back(std::move(d));
    }
    std::thread([&] { made.clear(); }).join();
    size_t idle = blocks::idle_bytes();
    for (int i = 0; i < 1000; ++i) {
        kiv::Value d = kiv::Value::dict();
        d.as_dict().set("begin", kiv::Value(i));
        made.push_back(std::move(d));
    }
    if (blocks::pooled()) {
        EXPECT_LT(blocks::idle_bytes(), idle) << "the new dictionaries took given-back blocks";
    }
    EXPECT_EQ(made[999].as_dict().find("begin")->as_int(), 999);
}

}  // namespace
