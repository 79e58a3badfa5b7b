#include "quillfern/semaphore.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quillfern {
namespace {

using Units = AsyncSemaphore::Units;
using ::testing::ElementsAre;

TEST(SemaphoreTest, UnitsAreCountedOutAndGivenBack) {
    AsyncSemaphore semaphore(10);
    std::optional<Units> six = semaphore.try_acquire(6);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->count(), 6U);
    EXPECT_FALSE(semaphore.try_acquire(5));  // 4 free
    {
        Units over = semaphore.consume(7);  // overdraws
        EXPECT_EQ(semaphore.available(), -3);
        EXPECT_EQ(semaphore.held(), 13U);
        EXPECT_FALSE(semaphore.try_acquire(1));
    }
    EXPECT_EQ(semaphore.available(), 4);
    six->release(2);
    EXPECT_EQ(semaphore.available(), 6);
    std::optional<Units> two = semaphore.try_acquire(2);
    ASSERT_TRUE(two);
    six->absorb(std::move(*two));
    EXPECT_EQ(six->count(), 6U);
    EXPECT_EQ(two->count(), 0U);
    Units moved = std::move(*six);
    EXPECT_EQ(six->count(), 0U);
    EXPECT_EQ(semaphore.available(), 4);
    moved = Units();  // the assignment gives back what it held
    EXPECT_EQ(semaphore.available(), 10);
    EXPECT_EQ(semaphore.held(), 0U);
}

TEST(SemaphoreTest, ARequestForMoreThanTheTotalWaitsUntilEverythingIsFree) {
    AsyncSemaphore semaphore(4);
    std::optional<Units> one = semaphore.try_acquire(1);
    EXPECT_FALSE(semaphore.try_acquire(9));
    one.reset();
    std::optional<Units> all = semaphore.try_acquire(9);
    ASSERT_TRUE(all);
    EXPECT_EQ(semaphore.available(), -5);
}

// Coroutines on one context that each wait for units, keep what they got, and note the order.
struct Line {
    asio::io_context ctx;
    AsyncSemaphore semaphore;
    std::vector<std::string> served;
    std::vector<Units> kept;
    std::vector<std::error_code> refused;

    explicit Line(std::size_t total) : semaphore(total) {}

    asio::awaitable<void> wait(std::string name, std::size_t count) {
        note(std::move(name), co_await semaphore.acquire(count));
    }
    // The same with patience: `stalled` is called each 5 ms the waiter waits in vain, and
    // answers whether it waits on.
    asio::awaitable<void> wait_patiently(std::string name, std::size_t count, std::function<bool()> stalled) {
        note(std::move(name), co_await semaphore.acquire(count, std::chrono::milliseconds(5), std::move(stalled)));
    }
    void note(std::string name, Expected<Units, std::error_code> units) {
        if (!units) {
            refused.push_back(units.error());
            return;
        }
        served.push_back(std::move(name));
        kept.push_back(std::move(*units));
    }
    void spawn(std::string name, std::size_t count) {
        asio::co_spawn(ctx, wait(std::move(name), count), asio::detached);
        settle();  // runs it until it waits
    }
    // The same, cancelled when `cancel` is emitted.
    void spawn_cancellable(std::string name, std::size_t count, asio::cancellation_signal& cancel) {
        asio::co_spawn(ctx, wait(std::move(name), count), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        settle();
    }
    // The same, waiting with patience.
    void spawn_patient(std::string name, std::size_t count, std::function<bool()> stalled) {
        asio::co_spawn(ctx, wait_patiently(std::move(name), count, std::move(stalled)), asio::detached);
        settle();
    }
    void settle() {
        ctx.poll();
        ctx.restart();
    }
};

TEST(SemaphoreTest, WaitersAreServedInTheOrderTheyCameAndNoneIsPassed) {
    Line line(4);
    Units all = *line.semaphore.try_acquire(4);
    line.spawn("a3", 3);
    line.spawn("b1", 1);
    line.spawn("c2", 2);
    EXPECT_EQ(line.semaphore.waiters(), 3U);
    all.release(1);
    line.settle();
    EXPECT_TRUE(line.served.empty());             // b1 would fit, but a3 came first
    EXPECT_FALSE(line.semaphore.try_acquire(1));  // nor does anyone pass the line at once
    all.release();
    line.settle();
    EXPECT_THAT(line.served, ElementsAre("a3", "b1"));
    line.kept.front().release();
    line.settle();
    EXPECT_THAT(line.served, ElementsAre("a3", "b1", "c2"));
    EXPECT_EQ(line.semaphore.waiters(), 0U);
}

TEST(SemaphoreTest, AConsumerThatOverdrewHoldsTheLineUntilItGivesBack) {
    Line line(4);
    Units over = line.semaphore.consume(6);
    line.spawn("a1", 1);
    over.release(2);  // none free yet
    line.settle();
    EXPECT_TRUE(line.served.empty());
    over.release(1);
    line.settle();
    EXPECT_THAT(line.served, ElementsAre("a1"));
}

TEST(SemaphoreTest, ACancelledWaiterLeavesTheLineAndWhoeverStoodBehindIsServed) {
    Line line(4);
    Units three = *line.semaphore.try_acquire(3);
    asio::cancellation_signal cancel;
    line.spawn_cancellable("big", 4, cancel);
    line.spawn("small", 1);
    EXPECT_TRUE(line.served.empty());  // one is free, but "big" stands first
    cancel.emit(asio::cancellation_type::terminal);
    line.settle();
    EXPECT_THAT(line.refused, ElementsAre(std::error_code(asio::error::operation_aborted)));
    EXPECT_THAT(line.served, ElementsAre("small"));
    EXPECT_EQ(line.semaphore.waiters(), 0U);
    three.release();
    line.kept.clear();
    EXPECT_EQ(line.semaphore.available(), 4);
}

TEST(SemaphoreTest, UnitsHandedToAWaiterThatIsCancelledMeanwhileGoToTheNext) {
    Line line(1);
    Units one = *line.semaphore.try_acquire(1);
    asio::cancellation_signal cancel;
    line.spawn_cancellable("first", 1, cancel);
    line.spawn("second", 1);
    // The unit reaches "first" and its cancellation comes before it runs again: whichever
    // way the race goes, the unit ends with "second" once "first" has let go of it.
    one.release();
    cancel.emit(asio::cancellation_type::terminal);
    line.settle();
    ASSERT_EQ(line.served.size() + line.refused.size(), 1U);
    if (!line.served.empty()) line.kept.clear();  // "first" got it and gives it back
    line.settle();
    EXPECT_EQ(line.served.back(), "second");
}

TEST(SemaphoreTest, AWaiterWhoseContextIsDestroyedLeavesTheLine) {
    AsyncSemaphore semaphore(1);
    Units one = *semaphore.try_acquire(1);
    {
        asio::io_context ctx;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { (void)co_await semaphore.acquire(1); }, asio::detached);
        ctx.poll();
        EXPECT_EQ(semaphore.waiters(), 1U);
    }
    EXPECT_EQ(semaphore.waiters(), 0U);
    one.release();
    EXPECT_EQ(semaphore.available(), 1);
}

TEST(SemaphoreTest, AStalledWaiterIsToldEachPatienceAndKeepsItsPlace) {
    Line line(2);
    std::optional<Units> hog = line.semaphore.try_acquire(2);
    int stalls = 0;
    line.spawn_patient("patient", 2, [&] {
        // The owner makes room on the second stall, as a budget closing a reader would.
        if (++stalls == 2) hog.reset();
        return true;
    });
    // One arriving later, with no patience, stays behind it.
    line.spawn("later", 1);
    while (line.served.empty() && line.ctx.run_one() > 0) {}
    EXPECT_EQ(stalls, 2);
    EXPECT_THAT(line.served, ElementsAre("patient"));
    line.kept.clear();
    line.settle();
    EXPECT_THAT(line.served, ElementsAre("patient", "later"));
}

TEST(SemaphoreTest, AStalledWaiterThatGivesUpLeavesTheLineAndWhoeverStoodBehindIsServed) {
    Line line(4);
    Units three = *line.semaphore.try_acquire(3);
    int stalls = 0;
    line.spawn_patient("patient", 4, [&] {
        // Told twice that it stalled, it gives up the second time, as a budget that lets
        // its waiter pass the total instead would. (Kept waiting, it would be let in at
        // its third stall, for the test to end.)
        if (++stalls == 3) three.release();
        return stalls < 2;
    });
    // One unit is free, but the patient waiter stands first until it leaves.
    line.spawn("behind", 1);
    EXPECT_TRUE(line.served.empty());
    line.ctx.run();
    EXPECT_EQ(stalls, 2);
    EXPECT_THAT(line.refused, ElementsAre(std::error_code(asio::error::timed_out)));
    EXPECT_THAT(line.served, ElementsAre("behind"));
    EXPECT_EQ(line.semaphore.waiters(), 0U);
    three.release();
    line.kept.clear();
    EXPECT_EQ(line.semaphore.available(), 4);
}

// Contexts, each run by `threads_per_context` threads, with coroutines that take and give back
// units of one semaphore.
struct Crowd {
    static constexpr std::size_t kTotal = 5;
    bool overdrawn = false;     // the units held passed the total
    bool wrong_thread = false;  // a coroutine of a one-thread context resumed on another thread
    int finished = 0;
    std::int64_t available_after = 0;
    std::size_t waiters_after = 0;
};

Crowd run_crowd(int contexts_count, int threads_per_context) {
    constexpr int kTasksPerContext = 40;
    constexpr int kRounds = 150;
    AsyncSemaphore semaphore(Crowd::kTotal);
    std::atomic<std::int64_t> in_use{0};
    std::atomic<bool> overdrawn{false};
    std::atomic<bool> wrong_thread{false};
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int c = 0; c < contexts_count; ++c)
        contexts.push_back(std::make_unique<asio::io_context>(threads_per_context));
    for (auto& ctx : contexts) {
        for (int task = 0; task < kTasksPerContext; ++task) {
            asio::co_spawn(
                *ctx,
                [&, task]() -> asio::awaitable<void> {
                    const std::thread::id home = std::this_thread::get_id();
                    for (int round = 0; round < kRounds; ++round) {
                        const auto count = static_cast<std::int64_t>(1 + (task + round) % 3);
                        auto units = co_await semaphore.acquire(static_cast<std::size_t>(count));
                        if (!units) co_return;
                        if (threads_per_context == 1 && std::this_thread::get_id() != home) wrong_thread = true;
                        if (in_use.fetch_add(count) + count > static_cast<std::int64_t>(Crowd::kTotal))
                            overdrawn = true;
                        if (round % 7 == 0)
                            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        in_use.fetch_sub(count);
                    }
                    ++finished;
                },
                asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (auto& ctx : contexts) {
        for (int t = 0; t < threads_per_context; ++t) threads.emplace_back([&ctx] { ctx->run(); });
    }
    for (auto& thread : threads) thread.join();
    Crowd crowd;
    crowd.overdrawn = overdrawn;
    crowd.wrong_thread = wrong_thread;
    crowd.finished = finished / kTasksPerContext;  // in contexts whose every task ended
    crowd.available_after = semaphore.available();
    crowd.waiters_after = semaphore.waiters();
    return crowd;
}

// The units held never pass the total, every coroutine ends (no wake-up is lost), and a
// coroutine of a context run by one thread is always woken on that thread.
TEST(SemaphoreTest, ManyThreadsNeverHoldMoreThanTheTotalAndEveryWaiterIsWokenOnItsOwnExecutor) {
    struct Case {
        int contexts;
        int threads_per_context;
    };
    for (const Case c : {Case{6, 1}, Case{3, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.contexts << " contexts of " << c.threads_per_context << " threads");
        const Crowd crowd = run_crowd(c.contexts, c.threads_per_context);
        EXPECT_EQ(crowd.finished, c.contexts);
        EXPECT_FALSE(crowd.overdrawn);
        EXPECT_FALSE(crowd.wrong_thread);
        EXPECT_EQ(crowd.available_after, static_cast<std::int64_t>(Crowd::kTotal));
        EXPECT_EQ(crowd.waiters_after, 0U);
    }
}

}  // namespace
}  // namespace quillfern
