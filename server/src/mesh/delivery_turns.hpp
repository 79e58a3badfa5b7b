// Which peer with requests waiting takes the next delivery slot: the delivery queues' choice,
// kept apart from the deliveries themselves so that it can be told what happened and asked
// what comes next.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace quillfern::mesh {

// The turns of the peers (by address text) at a bounded number of delivery slots; a peer
// has at most one turn in flight.
//
// Shares. A peer is listed (an item of QUILLFERN_PEERS) or learned (named by reedHorn), and
// quick (every delivery of its last turn took under a second) or slow (one took longer, or
// it has had no turn yet). Learned peers never hold the last eighth of the slots (with 64,
// they hold at most 56): those are kept for the listed ones, so a gate the operator named
// never waits behind a crowd a sibling named. Slow peers never hold the last eighth of the
// slots either, nor slow learned ones the last eighth of the learned share (at most 49 of
// 64): those are kept for the quick, so a peer that answers, listed or learned, never
// waits behind a silent crowd.
//
// Order. Among the waiting peers whose share has room, the turn goes to the one that has
// used the least slot time: each turn is charged what it took, so a peer that answers in
// milliseconds goes before a crowd that takes most of a second per turn, however fast that
// crowd chooses to be. The charge is kept on a virtual clock, the charge of the turn last
// started: a peer comes to wait at its own charge or at that clock, whichever is later (a
// peer that was idle banks no credit), and a peer not known yet at that clock plus what a
// silent peer's turn costs. Equal charges go in the order the peers came to wait.
class DeliveryTurns {
public:
    using Duration = std::chrono::steady_clock::duration;

    // A delivery quicker than this (a peer that answers) makes its peer a quick one.
    static constexpr Duration kQuickDelivery = std::chrono::seconds(1);
    // What the turn of a peer not known yet is taken to cost: a silent peer's reply limit.
    static constexpr Duration kUnknownCharge = std::chrono::seconds(3);
    // Peers remembered between their turns; past this many the memory starts anew.
    static constexpr std::size_t kRememberedPeers = 4096;

    // `deliveries` slots in all (0 counts as 1).
    explicit DeliveryTurns(std::size_t deliveries);

    // `address`, with no turn in flight and not waiting yet, comes to wait for one; `listed`
    // says whether QUILLFERN_PEERS names it.
    void wait(const std::string& address, bool listed);
    // The waiting peer whose turn starts now; none while no waiting peer's share has room.
    std::optional<std::string> start();
    // The turn of `address` has ended after `took` in all, its slowest delivery after `slowest`.
    void ended(const std::string& address, Duration took, Duration slowest);

    std::size_t in_flight() const noexcept { return in_flight_.size(); }
    bool anyone_waiting() const noexcept;

private:
    enum Class : std::size_t { kListedQuick, kListedSlow, kLearnedQuick, kLearnedSlow, kClasses };
    struct Place {
        Duration charge;
        std::uint64_t order;
        std::string address;
        bool operator<(const Place& other) const noexcept {
            return charge != other.charge ? charge < other.charge : order < other.order;
        }
    };
    struct Running {
        Class of;
        Duration charge;  // at its start
    };
    struct Known {
        Duration charge;  // after its last turn
        bool quick;
    };

    bool has_room(Class of) const noexcept;

    std::size_t deliveries_;
    std::array<std::set<Place>, kClasses> waiting_;
    std::array<std::size_t, kClasses> running_{};
    std::unordered_map<std::string, Running> in_flight_;
    std::unordered_map<std::string, Known> known_;
    Duration clock_{};  // the charge of the turn last started
    std::uint64_t arrivals_ = 0;
};

}  // namespace quillfern::mesh
