// The turns of the peers at the delivery slots.
#include "delivery_turns.hpp"

#include <algorithm>
#include <utility>

namespace quillfern::mesh {

namespace {

// A delivery quicker than this (a peer that answers) makes its peer a quick one; a
// slower one (a peer that holds its reply to the 3 s limit, reads slowly, or is reached
// only through a relay that does) makes it slow again.
constexpr auto kQuickDelivery = std::chrono::seconds(1);
// Quick peers remembered between their deliveries; past this many the memory starts anew.
constexpr std::size_t kRememberedQuickPeers = 4096;

// Slots kept for quick peers: an eighth of them (none when there are fewer than eight), so
// that a peer that answers never waits behind a crowd of slow or unknown ones for more than
// a delivery.
std::size_t kept_for_quick_peers(std::size_t deliveries) noexcept { return deliveries / 8; }

}  // namespace

DeliveryTurns::DeliveryTurns(std::size_t deliveries) : deliveries_(std::max<std::size_t>(deliveries, 1)) {}

void DeliveryTurns::wait(const std::string& address) {
    (quick_.contains(address) ? quick_line_ : slow_line_).push_back(address);
}

std::optional<std::string> DeliveryTurns::start() {
    if (in_flight_.size() >= deliveries_) return std::nullopt;
    std::deque<std::string>* line = nullptr;
    if (!quick_line_.empty()) {
        line = &quick_line_;
    } else if (!slow_line_.empty() && slow_in_flight_ < deliveries_ - kept_for_quick_peers(deliveries_)) {
        line = &slow_line_;
    } else {
        return std::nullopt;
    }
    std::string address = std::move(line->front());
    line->pop_front();
    const bool slow = line == &slow_line_;
    if (slow) ++slow_in_flight_;
    in_flight_.emplace(address, slow);
    return address;
}

void DeliveryTurns::ended(const std::string& address, Duration slowest) {
    auto running = in_flight_.find(address);
    if (running == in_flight_.end()) return;
    if (running->second) --slow_in_flight_;
    in_flight_.erase(running);
    if (slowest >= kQuickDelivery) {
        quick_.erase(address);
        return;
    }
    if (quick_.size() == kRememberedQuickPeers) quick_.clear();
    quick_.insert(address);
}

}  // namespace quillfern::mesh
