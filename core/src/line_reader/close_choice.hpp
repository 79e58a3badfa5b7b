// The one decision a ReadBufferBudget makes for itself: what to do for a paused reader that
// has waited its patience, which readers to close and whether it may pass the total.
// Waiting for room is the semaphore's; this only chooses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quillfern::line_reader::detail {

// What the budget knows of one reader whose buffer has grown.
struct ReaderState {
    using Clock = std::chrono::steady_clock;

    std::size_t held = 0;  // the bytes its buffer counts against the budget
    // Waiting on its own socket with an unfinished line; then `idle` is the time it has
    // been allowed to read since its line began or since it last received the budget's
    // progress bytes, so never the time it was paused or its line was being answered.
    bool waiting = false;
    Clock::duration idle{};
    bool closing = false;                  // chosen earlier; its bytes have not come back yet
    std::optional<std::uint64_t> place{};  // paused: its place in line, earlier first
    std::size_t wants = 0;                 // paused: the bytes it waits for
};

struct Choice {
    std::vector<std::size_t> close;  // indexes into the readers, in the order chosen
    // The stalled reader takes what it wants at once, past the total.
    bool overdraw = false;
};

// What to do when the paused reader `stalled` has waited its patience. It grows only once
// every paused reader before it has, so it needs what they all want, and what the budget is
// overdrawn by (`available` below zero), less the free bytes and those of readers already
// being closed. The readers closed are those waiting on their own socket with an unfinished
// line and no progress for `patience`, largest first (the longer idle of two alike), as
// many as that need takes (all of them when it takes more). One whose line is being
// answered or still arrives is never chosen, and neither is one whose socket is `readable`
// now: its bytes are there, it only has not been run yet. A paused reader is not idle: it
// is never chosen.
//
// When even that leaves the need unmet and nothing but paused readers (and readers being
// closed) hold the budget, no bytes can come back until one of them grows: then the first
// reader in line overdraws, taking what it wants past the total, so that it can finish its
// line. Only when the budget is not overdrawn already, and by at most one longest line
// (kReadBudgetOverdraftBytes) past the total.
Choice readers_to_close(std::span<const ReaderState> readers, std::size_t stalled, std::int64_t available,
                        ReaderState::Clock::duration patience, const std::function<bool(std::size_t)>& readable);

}  // namespace quillfern::line_reader::detail
