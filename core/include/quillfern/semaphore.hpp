// The one way this process bounds what many connections share: an asynchronous counting
// semaphore. Every process-wide budget (read buffers, thornKit checks, finished binary
// replies, batches taken in) counts its units here and parks its waiters here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>

#include "quillfern/expected.hpp"

namespace quillfern {

// A count of units shared by coroutines on any threads and executors.
//
// - Waiters are served first come, first served: a waiter is never passed by a later one,
//   not even by one that asks for fewer units than are free (nor by try_acquire).
// - Each waiter is woken on its own executor, whatever thread gave the units back; the
//   executor may be run by one thread or many.
// - Units are held by `Units` values, which give them back when they go.
// - `consume` takes units at once even past the total: the count of free units may go
//   below zero, and waiters then wait until enough has come back.
// - A request for more than the total is served once every unit is free, and overdraws.
// - A waiter that is cancelled through its coroutine's cancellation slot (a `||` with a
//   timer, say) leaves the line; units that reached it meanwhile go to the next in line.
//   So does a waiter whose coroutine is destroyed (its executor's context shut down), and
//   a patient waiter that gives up when told it has stalled.
//
// The semaphore must outlive every Units value and every waiter.
class AsyncSemaphore {
public:
    using Clock = std::chrono::steady_clock;

    // Units of one semaphore; given back when the value goes. Empty after a move.
    class Units {
    public:
        Units() noexcept = default;
        Units(Units&& other) noexcept;
        Units& operator=(Units&& other) noexcept;
        Units(const Units&) = delete;
        Units& operator=(const Units&) = delete;
        ~Units() { release(); }

        std::size_t count() const noexcept { return count_; }
        // Gives back `count` of them (at most all held).
        void release(std::size_t count) noexcept;
        void release() noexcept { release(count_); }
        // Takes over `other`'s units, which must be of the same semaphore (or none).
        void absorb(Units&& other) noexcept;

    private:
        friend class AsyncSemaphore;
        Units(AsyncSemaphore* semaphore, std::size_t count) noexcept : semaphore_(semaphore), count_(count) {}

        AsyncSemaphore* semaphore_ = nullptr;
        std::size_t count_ = 0;
    };

    explicit AsyncSemaphore(std::size_t total) noexcept;
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
    ~AsyncSemaphore();

    // `count` units at once, or none when fewer are free or anyone waits. Never waits.
    std::optional<Units> try_acquire(std::size_t count);
    // `count` units at once, however many are free. Never waits.
    Units consume(std::size_t count);
    // `count` units, waiting for them in line. The error is asio's operation_aborted when
    // the wait was cancelled.
    asio::awaitable<Expected<Units, std::error_code>> acquire(std::size_t count);
    // The same; each time the waiter has waited `patience` more without its units,
    // `stalled` is called on the waiter's executor. While it gives true the waiter keeps
    // its place; once it gives false the waiter leaves the line (units that reach it
    // meanwhile go to the next in line) and the error is asio's timed_out.
    asio::awaitable<Expected<Units, std::error_code>> acquire(std::size_t count, Clock::duration patience,
                                                              std::function<bool()> stalled);

    std::size_t total() const noexcept { return total_; }
    // Units free now: below zero after `consume` overdrew.
    std::int64_t available() const;
    // Units held now (may pass the total after `consume`).
    std::size_t held() const;
    std::size_t waiters() const;

private:
    struct Waiter;
    class Turn;
    template <class Token>
    auto wait_for_turn(Waiter& waiter, Clock::time_point until, Token&& token);

    // Under the mutex, all three.
    bool fits(std::size_t count) const noexcept;
    void link(Waiter& waiter) noexcept;
    void unlink(Waiter& waiter) noexcept;
    // Under the mutex: hands free units to the waiters at the head of the line.
    void serve_line() noexcept;
    void give_back(std::size_t count) noexcept;

    const std::size_t total_;
    mutable std::mutex mutex_;
    std::int64_t available_;        // under mutex_
    Waiter* head_ = nullptr;        // under mutex_: the line, oldest first
    Waiter* tail_ = nullptr;        // under mutex_
    std::size_t waiter_count_ = 0;  // under mutex_
};

}  // namespace quillfern
