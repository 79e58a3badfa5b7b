// The pool for big lines: work runs on a thread of its own, the caller resumes on its own
// thread, failures reach the caller, and lines past the text budget wait their turn.
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quillfern/runtime.hpp"

namespace quillfern::runtime {
namespace {

asio::awaitable<void> hop(std::thread::id& worked_on, std::thread::id& resumed_on) {
    co_await offload_line_work(10, [&] { worked_on = std::this_thread::get_id(); });
    resumed_on = std::this_thread::get_id();
}

asio::awaitable<void> fail_in_pool(bool& reached_caller) {
    try {
        co_await offload_line_work(10, [] { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
        reached_caller = true;
    }
}

TEST(LinePoolTest, WorkRunsOnThePoolAndTheCallerResumesOnItsThread) {
    asio::io_context io;
    std::thread::id worked_on, resumed_on;
    bool reached_caller = false;
    asio::co_spawn(io, hop(worked_on, resumed_on), asio::detached);
    asio::co_spawn(io, fail_in_pool(reached_caller), asio::detached);
    io.run();
    EXPECT_NE(worked_on, std::thread::id());
    EXPECT_NE(worked_on, std::this_thread::get_id());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_TRUE(reached_caller);
}

// Big lines read on the pool, each noting its name once read, after `then` (if any) returns.
struct ReadLines {
    std::mutex mutex;
    std::vector<std::string> read;

    asio::awaitable<void> line(std::string name, std::size_t bytes, std::function<void()> then) {
        co_await offload_line_work(bytes, [this, &name, &then] {
            if (then) then();
            std::lock_guard lock(mutex);
            read.push_back(name);
        });
    }
    std::vector<std::string> so_far() {
        std::lock_guard lock(mutex);
        return read;
    }
};

// A line holding the whole budget keeps the next ones waiting; they are read in the order
// they came, each once the text before it leaves room.
TEST(LinePoolTest, LinesPastTheBudgetAreReadInTheOrderTheyCame) {
    asio::io_context io;
    ReadLines lines;
    std::promise<void> first_started;
    std::promise<void> first_may_end;
    asio::co_spawn(io,
                   lines.line("whole", kLineParseBudgetBytes,
                              [&] {
                                  first_started.set_value();
                                  first_may_end.get_future().wait();
                              }),
                   asio::detached);
    io.poll();
    first_started.get_future().wait();
    constexpr std::size_t kMost = kLineParseBudgetBytes / 4 * 3;  // two of them never fit at once
    asio::co_spawn(io, lines.line("second", kMost, {}), asio::detached);
    asio::co_spawn(io, lines.line("third", kMost, {}), asio::detached);
    io.poll();
    EXPECT_TRUE(lines.so_far().empty());
    first_may_end.set_value();
    io.restart();
    io.run();
    EXPECT_EQ(lines.so_far(), (std::vector<std::string>{"whole", "second", "third"}));
}

}  // namespace
}  // namespace quillfern::runtime
