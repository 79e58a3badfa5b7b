// One reader's part of a ReadBufferBudget: what the budget's choice knows of it, and how
// the budget reaches it to close it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "close_choice.hpp"
#include "quillfern/line_reader.hpp"

namespace quillfern::line_reader {

struct ReadBufferBudget::Holder : std::enable_shared_from_this<Holder> {
    Holder(ReadBufferBudget& budget, const asio::any_io_executor& executor)
        : budget(budget), executor(executor), wake(executor, Clock::time_point::max()) {}

    ReadBufferBudget& budget;
    const asio::any_io_executor executor;
    // Waited on by the reader while it waits on its socket; the budget wakes it, to close
    // it, by having it cancelled on the reader's own executor.
    asio::steady_timer wake;

    // Set, under the budget's mutex too, once the budget chose to close the reader; read
    // by the reader without the mutex at every read.
    std::atomic<bool> chosen{false};

    // Under the budget's mutex:
    detail::ReaderState state;  // `idle` as of `waiting_since`
    Clock::time_point waiting_since{};
    int socket = -1;    // while it waits on its socket, for a look at its readiness
    bool told = false;  // its close is the one told this patience
};

}  // namespace quillfern::line_reader
