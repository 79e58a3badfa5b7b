// The process-wide bound on thornKit checks, inside the mesh: how many checks are in flight
// at once, and the look for thornKit's socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <asio/awaitable.hpp>

#include "quillfern/mesh.hpp"
#include "quillfern/semaphore.hpp"

namespace quillfern::mesh {

// thornKit checks in flight at once, over every connection: each holds a descriptor, and a
// thornKit that never answers holds it 500 ms.
inline constexpr std::size_t kMaxThornkitChecks = 32;

// The server's checks in flight, kMaxThornkitChecks units shared by every thread. An entry
// takes one for its check and gives it back after it; entries that wait get them in the
// order they came to wait, each woken on its own executor. A batch has at most one entry
// waiting, so the line is at most one entry for each batch being taken in.
AsyncSemaphore& thornkit_checks();

// Whether thornKit's socket is there, looked at once and then again at most once a second.
// Asked once per entry, it reads the clock only every 64th time.
class ThornkitLookup {
public:
    bool present();

private:
    std::optional<std::chrono::steady_clock::time_point> looked_;
    bool present_ = false;
    unsigned asked_ = 0;  // since the clock was last read
};

// The same under `checks` (tests make bounds of their own).
asio::awaitable<std::optional<json::Value>> take_in_spread(SpreadBatchText batch, gossip::GossipStore& store,
                                                           BatchSender sender, AsyncSemaphore& checks,
                                                           ReadAside read_aside = {});

}  // namespace quillfern::mesh
