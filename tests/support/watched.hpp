// Test support: what a thread of the tests' own (a fake's loop, the reader of a child's
// output) counts or keeps for a test to read and wait on: under a mutex, with a condition
// variable that each change notifies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quillfern::testing {

template <typename State>
class Watched {
public:
    // One field, copied under the lock.
    template <typename T>
    T get(T State::*field) const {
        std::lock_guard lock(mutex_);
        return state_.*field;
    }
    // What `read` makes of the state, under the lock.
    template <typename Read>
    auto read(Read read) const {
        std::lock_guard lock(mutex_);
        return read(state_);
    }
    // Changes the state under the lock, then wakes every waiter.
    template <typename Change>
    void change(Change change) {
        {
            std::lock_guard lock(mutex_);
            change(state_);
        }
        changed_.notify_all();
    }
    // Waits until `done(state)` holds; false when `timeout` passed first.
    template <typename Done>
    bool wait_until(Done done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(std::as_const(state_)); });
    }
    // Waits until the count `field` reaches `count`; false when `timeout` passed first.
    template <typename T>
    bool wait_until_reaches(T State::*field, T count, std::chrono::milliseconds timeout) {
        return wait_until([&](const State& state) { return state.*field >= count; }, timeout);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_{};
};

}  // namespace quillfern::testing
