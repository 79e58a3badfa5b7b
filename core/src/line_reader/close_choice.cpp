/*
 * Makes the choice described in close_choice.hpp in two passes. The first sums what the stalled
 * reader needs and what is already coming back, and notes whether a paused reader stands earlier
 * and whether a reader outside the idle set holds bytes. The second closes idle readers, largest
 * first, until the need is met; only when it never is can overdraw be set.
 */
#include "close_choice.hpp"

#include <algorithm>

#include "quillfern/line_reader.hpp"

namespace quillfern::line_reader::detail {

Choice readers_to_close(std::span<const ReaderState> readers, std::size_t stalled, std::int64_t available,
                        ReaderState::Clock::duration patience, const std::function<bool(std::size_t)>& readable) {
    const ReaderState& paused = readers[stalled];
    // A stalled reader with no place is not paused, so nothing is chosen.
    if (!paused.place) return {};
    // available -300 starts the need at 300; available 500 starts coming at 500.
    std::size_t need = available < 0 ? static_cast<std::size_t>(-available) : 0;
    std::size_t coming = available > 0 ? static_cast<std::size_t>(available) : 0;
    bool first = true;        // no paused reader stands before the stalled one
    bool only_paused = true;  // every byte is held by a paused reader or one being closed
    std::vector<std::size_t> idle;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const ReaderState& reader = readers[i];
        if (reader.place && *reader.place <= *paused.place) need += reader.wants;
        if (reader.place && *reader.place < *paused.place) first = false;
        if (reader.closing) {
            coming += reader.held;
        } else if (!reader.place && reader.held > 0) {
            if (reader.waiting && reader.idle >= patience) {
                idle.push_back(i);
            } else {
                only_paused = false;  // its line is answered or still arrives: its bytes come back in time
            }
        }
    }
    if (coming >= need) return {};
    std::sort(idle.begin(), idle.end(), [&](std::size_t a, std::size_t b) {
        if (readers[a].held != readers[b].held) return readers[a].held > readers[b].held;
        return readers[a].idle > readers[b].idle;
    });
    Choice choice;
    for (const std::size_t i : idle) {
        // Skipped, and because its bytes can come back, overdraw is ruled out.
        if (readable(i)) {
            only_paused = false;
            continue;
        }
        choice.close.push_back(i);
        coming += readers[i].held;
        if (coming >= need) return choice;
    }
    choice.overdraw = only_paused && first && available >= 0 &&
                      paused.wants <= static_cast<std::size_t>(available) + kReadBudgetOverdraftBytes;
    return choice;
}

}  // namespace quillfern::line_reader::detail
