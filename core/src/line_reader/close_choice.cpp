#include "close_choice.hpp"

#include <algorithm>

namespace quillfern::line_reader::detail {

std::vector<std::size_t> readers_to_close(std::span<const ReaderState> readers, std::size_t stalled,
                                          std::int64_t available, ReaderState::Clock::duration patience,
                                          const std::function<bool(std::size_t)>& readable) {
    const ReaderState& paused = readers[stalled];
    if (!paused.place) return {};
    std::size_t need = 0;
    std::size_t coming = available > 0 ? static_cast<std::size_t>(available) : 0;
    std::size_t in_use = 0;  // held by readers that are not paused: it comes back in time
    std::vector<std::size_t> idle;
    std::vector<std::size_t> behind;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const ReaderState& reader = readers[i];
        if (reader.place && *reader.place <= *paused.place) need += reader.wants;
        if (reader.closing) {
            coming += reader.held;
        } else if (reader.place) {
            if (*reader.place > *paused.place && reader.held > 0) behind.push_back(i);
        } else {
            in_use += reader.held;
            if (reader.waiting && reader.held > 0 && reader.idle >= patience) idle.push_back(i);
        }
    }
    if (coming >= need) return {};
    std::sort(idle.begin(), idle.end(), [&](std::size_t a, std::size_t b) {
        if (readers[a].held != readers[b].held) return readers[a].held > readers[b].held;
        return readers[a].idle > readers[b].idle;
    });
    std::vector<std::size_t> chosen;
    for (const std::size_t i : idle) {
        if (readable(i)) continue;
        chosen.push_back(i);
        coming += readers[i].held;
        if (coming >= need) return chosen;
    }
    // Only when the bytes of every reader that is not paused could never make up the need
    // do paused readers give theirs: those behind in line, largest first (the latest of
    // two alike). Otherwise the lines being read or answered end in time.
    std::size_t in_time = coming;
    for (const std::size_t i : chosen) in_time -= readers[i].held;
    if (in_time + in_use >= need) return chosen;
    std::sort(behind.begin(), behind.end(), [&](std::size_t a, std::size_t b) {
        if (readers[a].held != readers[b].held) return readers[a].held > readers[b].held;
        return *readers[a].place > *readers[b].place;
    });
    for (const std::size_t i : behind) {
        if (in_time + in_use >= need) break;
        chosen.push_back(i);
        in_time += readers[i].held;
    }
    return chosen;
}

}  // namespace quillfern::line_reader::detail
