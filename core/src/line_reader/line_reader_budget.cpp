// The budget of the bytes that grown read buffers hold across the process: the semaphore
// they are counted in, and the choice of the readers to close when a paused reader's
// patience runs out.
#include <poll.h>

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "close_choice.hpp"
#include "line_reader_holder.hpp"
#include "quillfern/line_reader.hpp"

namespace quillfern::line_reader {

namespace {

// Whether bytes (or the peer's end) wait in the socket now.
bool readable(int socket) noexcept {
    pollfd look{socket, POLLIN, 0};
    return ::poll(&look, 1, 0) > 0 && (look.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

ReadBufferBudget::ReadBufferBudget(std::size_t total, Clock::duration patience, std::size_t progress_bytes) noexcept
    : semaphore_(total), patience_(patience), progress_bytes_(progress_bytes) {}

ReadBufferBudget::~ReadBufferBudget() = default;

ReadBufferBudget& ReadBufferBudget::process() {
    static ReadBufferBudget budget(kReadBufferBudgetBytes);
    return budget;
}

std::size_t ReadBufferBudget::waiting_readers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(holders_.begin(), holders_.end(), [](const Holder* holder) { return holder->state.waiting; }));
}

std::size_t ReadBufferBudget::stalls() const {
    std::lock_guard lock(mutex_);
    return stalls_;
}

std::size_t ReadBufferBudget::closed_readers() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void ReadBufferBudget::join(Holder& holder) {
    std::lock_guard lock(mutex_);
    holders_.push_back(&holder);
}

void ReadBufferBudget::leave(Holder& holder) {
    std::lock_guard lock(mutex_);
    holders_.erase(std::find(holders_.begin(), holders_.end(), &holder));
    if (overdraft_ == &holder) overdraft_ = nullptr;
}

void ReadBufferBudget::set_held(Holder& holder, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    holder.state.held = bytes;
}

void ReadBufferBudget::set_waiting(Holder& holder, int socket, Clock::duration idle) {
    std::lock_guard lock(mutex_);
    holder.state.waiting = true;
    holder.state.idle = idle;
    holder.waiting_since = Clock::now();
    holder.socket = socket;
}

void ReadBufferBudget::set_not_waiting(Holder& holder) {
    std::lock_guard lock(mutex_);
    holder.state.waiting = false;
    holder.socket = -1;
}

void ReadBufferBudget::set_paused(Holder& holder, std::size_t wants) {
    std::lock_guard lock(mutex_);
    holder.state.place = next_place_++;
    holder.state.wants = wants;
}

void ReadBufferBudget::set_unpaused(Holder& holder) {
    std::lock_guard lock(mutex_);
    holder.state.place.reset();
    holder.state.wants = 0;
}

bool ReadBufferBudget::closing(const Holder& holder) noexcept { return holder.chosen.load(); }

bool ReadBufferBudget::take_report(Holder& holder) {
    std::lock_guard lock(mutex_);
    return std::exchange(holder.told, false);
}

std::optional<AsyncSemaphore::Units> ReadBufferBudget::take(Holder* holder, std::size_t bytes) {
    if (std::optional<AsyncSemaphore::Units> free = semaphore_.try_acquire(bytes)) return free;
    if (holder == nullptr) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Nobody else takes anything while the semaphore is overdrawn: the reader that holds
    // the overdraft grows on past the total, within its bound, until its line is read.
    const std::int64_t available = semaphore_.available();
    if (overdraft_ != holder || available >= 0) return std::nullopt;
    if (static_cast<std::size_t>(-available) + bytes > kReadBudgetOverdraftBytes) return std::nullopt;
    return semaphore_.consume(bytes);
}

std::optional<AsyncSemaphore::Units> ReadBufferBudget::stalled(Holder& holder) {
    std::vector<std::pair<asio::any_io_executor, std::weak_ptr<Holder>>> chosen;
    std::optional<AsyncSemaphore::Units> overdraft;
    {
        std::lock_guard lock(mutex_);
        ++stalls_;
        const Clock::time_point now = Clock::now();
        std::vector<detail::ReaderState> states;
        states.reserve(holders_.size());
        std::size_t stalled_at = 0;
        for (std::size_t i = 0; i < holders_.size(); ++i) {
            const Holder& other = *holders_[i];
            if (&other == &holder) stalled_at = i;
            states.push_back(other.state);
            if (other.state.waiting) states.back().idle += now - other.waiting_since;
        }
        const auto choice = detail::readers_to_close(states, stalled_at, semaphore_.available(), patience_,
                                                     [&](std::size_t i) { return readable(holders_[i]->socket); });
        for (const std::size_t i : choice.close) {
            Holder& victim = *holders_[i];
            victim.state.closing = true;
            victim.chosen = true;
            ++closed_;
            // One close told a patience: a crowd of them would fill the log.
            if (!last_report_ || now - *last_report_ >= patience_) {
                victim.told = true;
                last_report_ = now;
            }
            chosen.emplace_back(victim.executor, victim.weak_from_this());
        }
        if (choice.overdraw) {
            overdraft_ = &holder;
            overdraft = semaphore_.consume(holder.state.wants);
        }
    }
    for (auto& [executor, victim] : chosen) {
        // The timer belongs to the victim's thread: it is cancelled there, if the reader is still there.
        asio::post(executor, [victim = std::move(victim)] {
            if (auto alive = victim.lock()) alive->wake.cancel();
        });
    }
    return overdraft;
}

}  // namespace quillfern::line_reader
