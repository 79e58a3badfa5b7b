// The turns of the peers at the delivery slots: shares by class, order by slot time used.
#include "delivery_turns.hpp"

#include <algorithm>
#include <utility>

namespace quillfern::mesh {

namespace {

// Of `slots`, what the class that may take them leaves to the one it keeps them for.
std::size_t kept_of(std::size_t slots) noexcept { return slots / 8; }

}  // namespace

// A limit of 0 is raised to 1, so start() can always let one delivery run.
DeliveryTurns::DeliveryTurns(std::size_t deliveries) : deliveries_(std::max<std::size_t>(deliveries, 1)) {}

bool DeliveryTurns::anyone_waiting() const noexcept {
    return std::any_of(waiting_.begin(), waiting_.end(), [](const auto& line) { return !line.empty(); });
}

void DeliveryTurns::wait(const std::string& address, bool listed) {
    auto known = known_.find(address);
    const bool quick = known != known_.end() && known->second.quick;
    // A known peer keeps its charge but never below the clock, so one idle for long can't jump
    // ahead of the rest; an unknown peer starts kUnknownCharge past the clock.
    const Duration charge = known != known_.end() ? std::max(clock_, known->second.charge) : clock_ + kUnknownCharge;
    const Class of = listed ? (quick ? kListedQuick : kListedSlow) : (quick ? kLearnedQuick : kLearnedSlow);
    // The arrival number keeps places distinct in the set when charges tie.
    waiting_[of].insert(Place{charge, arrivals_++, address});
}

bool DeliveryTurns::has_room(Class of) const noexcept {
    // Learned peers, and slow ones, may each hold this many; slow learned ones an eighth less.
    const std::size_t share = deliveries_ - kept_of(deliveries_);
    const std::size_t learned = running_[kLearnedQuick] + running_[kLearnedSlow];
    const std::size_t slow = running_[kListedSlow] + running_[kLearnedSlow];
    // With 16 deliveries, kept_of gives 2 and share 14: learned ones and slow ones may each hold
    // 14 slots, slow learned ones 13, and listed quick ones are bounded only by the total checked
    // in start().
    switch (of) {
        case kListedQuick: return true;
        case kListedSlow: return slow < share;
        case kLearnedQuick: return learned < share;
        case kLearnedSlow: return learned < share && slow < share && running_[kLearnedSlow] < share - kept_of(share);
        case kClasses: break;
    }
    return false;
}

std::optional<std::string> DeliveryTurns::start() {
    if (in_flight_.size() >= deliveries_) return std::nullopt;
    std::set<Place>* next = nullptr;
    Class of = kClasses;
    for (std::size_t c = 0; c < kClasses; ++c) {
        std::set<Place>& line = waiting_[c];
        if (line.empty() || !has_room(static_cast<Class>(c))) continue;
        // Among the classes with room, the line whose front place orders least goes first, so a
        // lower charge runs sooner.
        if (next == nullptr || *line.begin() < *next->begin()) {
            next = &line;
            of = static_cast<Class>(c);
        }
    }
    if (next == nullptr) return std::nullopt;
    Place place = std::move(next->extract(next->begin()).value());
    // The clock moves up to the started place's charge, and later wait() calls charge from there.
    clock_ = std::max(clock_, place.charge);
    ++running_[of];
    in_flight_.emplace(place.address, Running{of, place.charge});
    return std::move(place.address);
}

void DeliveryTurns::ended(const std::string& address, Duration took, Duration slowest) {
    auto running = in_flight_.find(address);
    if (running == in_flight_.end()) return;
    --running_[running->second.of];
    // The next charge adds this turn's time; the peer counts as quick only if its slowest delivery
    // came in under kQuickDelivery.
    const Known known{running->second.charge + took, slowest < kQuickDelivery};
    in_flight_.erase(running);
    // A full memory is emptied whole before a new address goes in, so the forgotten peers are
    // charged as unknown again.
    if (known_.size() >= kRememberedPeers && !known_.contains(address)) known_.clear();
    known_.insert_or_assign(address, known);
}

}  // namespace quillfern::mesh
