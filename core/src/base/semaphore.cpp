// The semaphore's line of waiters and the hand-over of units to them.
#include "quillfern/semaphore.hpp"

#include <cassert>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillfern {

// One coroutine waiting in line. Only that coroutine waits on its timer; every other touch
// of the timer (setting it, cancelling it to hand the waiter its units) is made under the
// semaphore's mutex. So a thread that gives units back wakes the waiter directly, and the
// wake-up runs on the waiter's own executor, as the completion of its timer's wait.
struct AsyncSemaphore::Waiter {
    Waiter(const asio::any_io_executor& executor, std::size_t count) : timer(executor), count(count) {}

    asio::steady_timer timer;
    const std::size_t count;
    Waiter* prev = nullptr;  // under the mutex, as are the rest
    Waiter* next = nullptr;
    bool queued = false;
    bool granted = false;  // its units are counted out to it and not taken yet
};

// A waiter's place in line, for as long as its coroutine waits: however the coroutine
// ends, its place goes and units handed to it and not taken go to the next in line.
class AsyncSemaphore::Turn {
public:
    Turn(AsyncSemaphore& semaphore, Waiter& waiter) noexcept : semaphore_(semaphore), waiter_(waiter) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    ~Turn() {
        std::lock_guard lock(semaphore_.mutex_);
        if (waiter_.queued) semaphore_.unlink(waiter_);
        if (waiter_.granted) {
            waiter_.granted = false;
            semaphore_.available_ += static_cast<std::int64_t>(waiter_.count);
        }
        // Whoever stood behind may be served now, also when this waiter only left.
        semaphore_.serve_line();
    }

    // Whether the units were handed over; they are taken when they were.
    bool take() noexcept {
        std::lock_guard lock(semaphore_.mutex_);
        return std::exchange(waiter_.granted, false);
    }

private:
    AsyncSemaphore& semaphore_;
    Waiter& waiter_;
};

AsyncSemaphore::Units::Units(Units&& other) noexcept
    : semaphore_(other.semaphore_), count_(std::exchange(other.count_, 0)) {}

AsyncSemaphore::Units& AsyncSemaphore::Units::operator=(Units&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = other.semaphore_;
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void AsyncSemaphore::Units::release(std::size_t count) noexcept {
    assert(count <= count_);
    if (count == 0) return;
    count_ -= count;
    semaphore_->give_back(count);
}

void AsyncSemaphore::Units::absorb(Units&& other) noexcept {
    if (other.count_ == 0) return;
    if (count_ == 0) semaphore_ = other.semaphore_;
    assert(semaphore_ == other.semaphore_);
    count_ += std::exchange(other.count_, 0);
}

AsyncSemaphore::AsyncSemaphore(std::size_t total) noexcept
    : total_(total), available_(static_cast<std::int64_t>(total)) {}

AsyncSemaphore::~AsyncSemaphore() { assert(head_ == nullptr); }

bool AsyncSemaphore::fits(std::size_t count) const noexcept {
    const auto total = static_cast<std::int64_t>(total_);
    if (count > total_) return available_ == total;
    return available_ >= static_cast<std::int64_t>(count);
}

void AsyncSemaphore::link(Waiter& waiter) noexcept {
    waiter.prev = tail_;
    waiter.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &waiter;
    tail_ = &waiter;
    waiter.queued = true;
    ++waiter_count_;
}

void AsyncSemaphore::unlink(Waiter& waiter) noexcept {
    (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
    waiter.prev = waiter.next = nullptr;
    waiter.queued = false;
    --waiter_count_;
}

void AsyncSemaphore::serve_line() noexcept {
    while (head_ != nullptr && fits(head_->count)) {
        Waiter& waiter = *head_;
        unlink(waiter);
        available_ -= static_cast<std::int64_t>(waiter.count);
        waiter.granted = true;
        // Completes the waiter's wait, if it is waiting now, on its own executor; if it is
        // between two waits, it finds `granted` before it waits again.
        waiter.timer.cancel();
    }
}

void AsyncSemaphore::give_back(std::size_t count) noexcept {
    std::lock_guard lock(mutex_);
    available_ += static_cast<std::int64_t>(count);
    serve_line();
}

std::optional<AsyncSemaphore::Units> AsyncSemaphore::try_acquire(std::size_t count) {
    std::lock_guard lock(mutex_);
    if (head_ != nullptr || !fits(count)) return std::nullopt;
    available_ -= static_cast<std::int64_t>(count);
    return Units(this, count);
}

AsyncSemaphore::Units AsyncSemaphore::consume(std::size_t count) {
    std::lock_guard lock(mutex_);
    available_ -= static_cast<std::int64_t>(count);
    return Units(this, count);
}

template <class Token>
auto AsyncSemaphore::wait_for_turn(Waiter& waiter, Clock::time_point until, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, &waiter, until](auto handler) {
            std::lock_guard lock(mutex_);
            if (waiter.granted) {
                // Served between two waits: completes at once, though never inside this call.
                const auto executor = asio::get_associated_executor(handler, waiter.timer.get_executor());
                asio::post(executor,
                           [handler = std::move(handler)]() mutable { std::move(handler)(std::error_code{}); });
                return;
            }
            waiter.timer.expires_at(until);
            waiter.timer.async_wait(std::move(handler));
        },
        token);
}

asio::awaitable<Expected<AsyncSemaphore::Units, std::error_code>> AsyncSemaphore::acquire(std::size_t count) {
    co_return co_await acquire(count, Clock::duration::zero(), {});
}

asio::awaitable<Expected<AsyncSemaphore::Units, std::error_code>> AsyncSemaphore::acquire(
    std::size_t count, Clock::duration patience, std::function<bool()> stalled) {
    if (std::optional<Units> now = try_acquire(count)) co_return std::move(*now);
    Waiter waiter(co_await asio::this_coro::executor, count);
    Turn turn(*this, waiter);
    {
        std::lock_guard lock(mutex_);
        // Room may have come back since the first look; the line is kept all the same.
        link(waiter);
        serve_line();
    }
    const bool patient = patience > Clock::duration::zero() && stalled;
    for (;;) {
        const Clock::time_point until = patient ? Clock::now() + patience : Clock::time_point::max();
        std::error_code ec;
        bool cancelled = false;
        try {
            co_await wait_for_turn(waiter, until, asio::redirect_error(asio::use_awaitable, ec));
        } catch (const asio::system_error& error) {
            // A coroutine cancelled before this wait began is refused the wait itself.
            if (error.code() != asio::error::operation_aborted) throw;
            cancelled = true;
        }
        if (turn.take()) co_return Units(this, count);
        if (cancelled || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return unexpected(std::error_code(asio::error::operation_aborted));
        }
        // Its place goes with the turn; units handed over from here on go to the next.
        if (!ec && patient && !stalled()) co_return unexpected(std::error_code(asio::error::timed_out));
    }
}

std::int64_t AsyncSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t AsyncSemaphore::held() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(static_cast<std::int64_t>(total_) - available_);
}

std::size_t AsyncSemaphore::waiters() const {
    std::lock_guard lock(mutex_);
    return waiter_count_;
}

}  // namespace quillfern
