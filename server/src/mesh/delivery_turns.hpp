// Which peer with requests waiting takes the next delivery slot: the delivery queues' choice,
// kept apart from the deliveries themselves so that it can be told what happened and asked
// what comes next.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quillfern::mesh {

// The turns of the peers (by address text) at a bounded number of delivery slots. A peer
// whose deliveries of its last turn each took under a second is quick; the others (slow,
// or not known yet) have a line of their own and never hold the last eighth of the slots,
// which are kept for the quick ones. Within each line the peers take their turns in the order they came to
// wait, the quick line first. A peer has at most one turn in flight.
class DeliveryTurns {
public:
    using Duration = std::chrono::steady_clock::duration;

    // `deliveries` slots in all (0 counts as 1).
    explicit DeliveryTurns(std::size_t deliveries);

    // `address`, with no turn in flight and not waiting yet, comes to wait for one.
    void wait(const std::string& address);
    // The waiting peer whose turn starts now; none while every slot its line may use is taken.
    std::optional<std::string> start();
    // The turn of `address` has ended, its slowest delivery after `slowest`.
    void ended(const std::string& address, Duration slowest);

    std::size_t in_flight() const noexcept { return in_flight_.size(); }
    bool anyone_waiting() const noexcept { return !quick_line_.empty() || !slow_line_.empty(); }

private:
    std::size_t deliveries_;
    std::unordered_set<std::string> quick_;  // whose last delivery was quick
    std::deque<std::string> quick_line_;
    std::deque<std::string> slow_line_;
    std::unordered_map<std::string, bool> in_flight_;  // each peer in flight: from the slow line
    std::size_t slow_in_flight_ = 0;
};

}  // namespace quillfern::mesh
