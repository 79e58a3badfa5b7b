// The one decision a ReadBufferBudget makes for itself: which readers to close so that a
// paused reader can grow. Waiting for room is the semaphore's; this only chooses.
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

// The readers to close, as indexes into `readers`, when the paused reader `stalled` has
// waited its patience: it grows only once every paused reader before it has, so it needs
// what they all want, less the free bytes (`available`) and those of readers already
// being closed. The readers closed are those waiting on their own socket with an
// unfinished line and no progress for `patience`, largest first, as many as that need
// takes (all of them when it takes more). One whose line is being answered or still
// arrives is never chosen, and neither is one whose socket is `readable` now: its bytes
// are there, it only has not been run yet. A paused reader is not idle either: it is
// chosen only when all the readers that are not paused together hold less than the need,
// so that nothing but paused readers could ever give it; then the paused readers behind
// the stalled one in line give theirs, largest first (the latest of two alike), as many as
// the rest of the need takes.
std::vector<std::size_t> readers_to_close(std::span<const ReaderState> readers, std::size_t stalled,
                                          std::int64_t available, ReaderState::Clock::duration patience,
                                          const std::function<bool(std::size_t)>& readable);

}  // namespace quillfern::line_reader::detail
