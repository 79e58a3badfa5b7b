// The delivery queues' choice of the next peer: shares of the slots by class (listed or
// learned, quick or slow) and the order of slot time used, told each turn's cost.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery_turns.hpp"

namespace quillfern::mesh {
namespace {

using namespace std::chrono_literals;
using Duration = DeliveryTurns::Duration;

// ---- Order -------------------------------------------------------------------------------------

// One step of a script: a peer comes to wait, a turn is expected to start (none: nobody
// fits), or a turn ends after `took` in all, its slowest delivery after `slowest`.
struct Step {
    enum class Kind { Wait, Start, End } kind;
    std::string peer;  // empty for a Start that expects none
    bool listed = false;
    Duration took{};
    Duration slowest{};
};
Step wait_learned(std::string peer) { return {Step::Kind::Wait, std::move(peer), false}; }
Step wait_listed(std::string peer) { return {Step::Kind::Wait, std::move(peer), true}; }
Step starts(std::string peer = {}) { return {Step::Kind::Start, std::move(peer)}; }
Step ends(std::string peer, Duration took, std::optional<Duration> slowest = std::nullopt) {
    return {Step::Kind::End, std::move(peer), false, took, slowest.value_or(took)};
}

struct OrderCase {
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::size_t deliveries;
    std::vector<Step> steps;
};

class TurnOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TurnOrder, FollowsTheSlotTimeEachPeerUsed) {
    DeliveryTurns turns(GetParam().deliveries);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        switch (step.kind) {
            case Step::Kind::Wait: turns.wait(step.peer, step.listed); break;
            case Step::Kind::Start: EXPECT_EQ(turns.start().value_or(""), step.peer) << "step " << i; break;
            case Step::Kind::End: turns.ended(step.peer, step.took, step.slowest); break;
        }
    }
}

// `peer` alone: it waits, its turn starts and ends after `took`.
std::vector<Step> alone(const std::string& peer, Duration took) {
    return {wait_learned(peer), starts(peer), ends(peer, took)};
}
std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnOrder,
    ::testing::Values(
        OrderCase{"PeersNotKnownYetGoInTheOrderTheyCame",
                  1,
                  {wait_learned("a"), wait_listed("b"), wait_learned("c"), starts("a"), ends("a", 5ms), starts("b"),
                   ends("b", 5ms), starts("c"), ends("c", 5ms), starts()}},
        // A name never seen before counts as a silent peer's turn: a stream of new names
        // (a sibling that names others at every sweep) goes after a peer known to answer.
        OrderCase{"ANewPeerGoesAfterOneKnownToAnswer",
                  1,
                  {wait_learned("g"), starts("g"), ends("g", 5ms), wait_learned("new"), wait_learned("g"), starts("g"),
                   ends("g", 5ms), starts("new")}},
        OrderCase{"NeverMoreThanTheSlots",
                  2,
                  {wait_learned("a"), wait_learned("b"), wait_learned("c"), starts("a"), starts("b"), starts(),
                   ends("b", 5ms), starts("c"), starts()}},
        // a took 900 ms and b 5 ms: b goes before a, again and again, while its slot time
        // stays below a's.
        OrderCase{"APeerThatAnswersGoesBeforeACostlyOne",
                  1,
                  {wait_learned("a"), wait_learned("b"), starts("a"), ends("a", 900ms), starts("b"), ends("b", 5ms),
                   wait_learned("a"), wait_learned("b"), starts("b"), ends("b", 5ms), wait_learned("b"), starts("b"),
                   ends("b", 5ms), wait_learned("b"), starts("b")}},
        // A crowd that answers just under the bar of a quick peer is as quick as the good
        // peer, and still goes after it.
        OrderCase{"AQuickCrowdGoesAfterAPeerThatAnswersAtOnce",
                  2,
                  {wait_learned("c1"), wait_learned("c2"), wait_learned("c3"), wait_learned("g"), starts("c1"),
                   starts("c2"), ends("c1", 990ms), ends("c2", 990ms), starts("c3"), starts("g"), ends("g", 5ms),
                   wait_learned("c1"), wait_learned("c2"), wait_learned("g"), starts("g")}},
        // Each delivery of a's turn was quick, but the turn as a whole took 1.2 s: that is
        // what a is charged, so b (900 ms) goes first.
        OrderCase{"ATurnIsChargedWhatItTookInAll",
                  1,
                  {wait_learned("a"), wait_learned("b"), starts("a"), ends("a", 1200ms, 300ms), starts("b"),
                   ends("b", 900ms), wait_learned("a"), wait_learned("b"), starts("b")}},
        OrderCase{"EqualChargesGoInTheOrderTheyCame",
                  1,
                  {wait_learned("a"), wait_learned("b"), starts("a"), ends("a", 1s), starts("b"), ends("b", 1s),
                   wait_learned("b"), wait_learned("a"), starts("b"), ends("b", 1s), starts("a")}},
        // b used a second early on, then kept away while a took four turns alone: b comes
        // back at the charge of the turn last started, not at its own old one, so it takes
        // one turn before a's next rather than five in a row.
        OrderCase{
            "APeerBackFromIdleBanksNoCredit", 1,
            then(then({wait_learned("a"), wait_learned("b"), starts("a"), ends("a", 1s), starts("b"), ends("b", 1s)},
                      then(then(alone("a", 1s), alone("a", 1s)), then(alone("a", 1s), alone("a", 1s)))),
                 {wait_learned("a"), wait_learned("b"), starts("b"), ends("b", 1s), wait_learned("b"), starts("a"),
                  ends("a", 1s), wait_learned("a"), starts("b")})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Shares ------------------------------------------------------------------------------------

struct Kind {
    bool listed;
    bool quick;  // else slow (not known yet)
};
std::ostream& operator<<(std::ostream& os, const Kind& kind) {
    return os << (kind.listed ? "listed " : "learned ") << (kind.quick ? "quick" : "slow");
}

struct ShareCase {
    friend void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::size_t deliveries;
    Kind crowd;
    std::size_t crowd_running;  // of a crowd of 100 waiting, how many start
    Kind peer;                  // comes to wait once they have
    bool peer_starts;
};

class TurnShares : public ::testing::TestWithParam<ShareCase> {};

// A crowd of one class takes what its share lets it; then a peer comes: it starts at once
// if a slot its class may use is left, else it waits.
TEST_P(TurnShares, KeepRoomForTheListedAndTheQuick) {
    const ShareCase& c = GetParam();
    DeliveryTurns turns(c.deliveries);
    // A peer is quick once a turn of its own took under a second.
    auto known_quick = [&](const std::string& peer) {
        turns.wait(peer, false);
        ASSERT_EQ(turns.start(), peer);
        turns.ended(peer, 10ms, 10ms);
    };
    if (c.peer.quick) known_quick("peer");
    auto crowd = [](int i) { return "crowd-" + std::to_string(i); };
    for (int i = 0; i < 100 && c.crowd.quick; ++i) known_quick(crowd(i));
    for (int i = 0; i < 100; ++i) turns.wait(crowd(i), c.crowd.listed);
    std::size_t running = 0;
    while (turns.start()) ++running;
    EXPECT_EQ(running, c.crowd_running) << "a crowd of " << c.crowd;
    turns.wait("peer", c.peer.listed);
    EXPECT_EQ(turns.start() == "peer", c.peer_starts) << "a " << c.peer << " peer beside a crowd of " << c.crowd;
}

constexpr Kind kListedQuick{true, true}, kListedSlow{true, false}, kLearnedQuick{false, true},
    kLearnedSlow{false, false};

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnShares,
    ::testing::Values(
        // Learned peers hold at most 56 of 64; of those, slow ones at most 49.
        ShareCase{"LearnedSlowCrowdLeavesTheListedSlow", 64, kLearnedSlow, 49, kListedSlow, true},
        ShareCase{"LearnedSlowCrowdLeavesTheListedQuick", 64, kLearnedSlow, 49, kListedQuick, true},
        ShareCase{"LearnedSlowCrowdLeavesTheLearnedQuick", 64, kLearnedSlow, 49, kLearnedQuick, true},
        ShareCase{"LearnedSlowCrowdFillsTheLearnedSlowShare", 64, kLearnedSlow, 49, kLearnedSlow, false},
        ShareCase{"LearnedQuickCrowdLeavesTheListedQuick", 64, kLearnedQuick, 56, kListedQuick, true},
        ShareCase{"LearnedQuickCrowdLeavesTheListedSlow", 64, kLearnedQuick, 56, kListedSlow, true},
        ShareCase{"LearnedQuickCrowdFillsTheLearnedShare", 64, kLearnedQuick, 56, kLearnedQuick, false},
        ShareCase{"LearnedQuickCrowdFillsTheLearnedShareForTheSlowToo", 64, kLearnedQuick, 56, kLearnedSlow, false},
        // Listed peers may take every slot; slow ones, of any class, at most 56.
        ShareCase{"ListedSlowCrowdLeavesTheListedQuick", 64, kListedSlow, 56, kListedQuick, true},
        ShareCase{"ListedSlowCrowdLeavesTheLearnedQuick", 64, kListedSlow, 56, kLearnedQuick, true},
        ShareCase{"ListedSlowCrowdFillsTheSlowShare", 64, kListedSlow, 56, kLearnedSlow, false},
        ShareCase{"ListedQuickCrowdTakesEverySlot", 64, kListedQuick, 64, kListedQuick, false},
        // With eight slots an eighth is one; with fewer nothing is kept.
        ShareCase{"EightSlotsKeepOneForTheQuick", 8, kListedSlow, 7, kListedQuick, true},
        ShareCase{"EightSlotsKeepOneForTheListed", 8, kLearnedQuick, 7, kListedQuick, true},
        ShareCase{"OneSlotKeepsNothing", 1, kListedSlow, 1, kListedQuick, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer's class is judged by the slowest delivery of its last turn, not by the turn's
// length: one that answered each of many requests at once is quick however long the turn.
TEST(TurnShares, AQuickPeerIsOneWhoseEveryDeliveryTookUnderASecond) {
    struct Case {
        Duration took, slowest;
        bool quick;
    };
    for (const Case& c :
         {Case{5s, 900ms, true}, Case{999ms, 999ms, true}, Case{1s, 1s, false}, Case{1200ms, 1100ms, false}}) {
        DeliveryTurns turns(8);
        turns.wait("peer", true);
        ASSERT_EQ(turns.start(), "peer");
        turns.ended("peer", c.took, c.slowest);
        for (int i = 0; i < 7; ++i) turns.wait("crowd-" + std::to_string(i), true);
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(turns.start());
        turns.wait("peer", true);
        EXPECT_EQ(turns.start() == "peer", c.quick) << "slowest " << c.slowest.count();
    }
}

}  // namespace
}  // namespace quillfern::mesh
