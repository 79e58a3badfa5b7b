// The read buffer budget's one choice: what it does when a paused reader's patience runs
// out. Readers idle on their own socket with an unfinished line are closed, largest first,
// as many as the paused reader (and every paused reader before it) needs; lines being
// answered, readers with bytes waiting and paused readers never are. When nothing but
// paused readers hold the budget, the first in line overdraws instead, one at a time and by
// at most one longest line.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "close_choice.hpp"
#include "quillfern/line_reader.hpp"

namespace quillfern::line_reader::detail {
namespace {

using namespace std::chrono_literals;

// Every size in the cases below is a multiple of these.
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
// Idle time at or above this makes a reader idle: 1s qualifies, 900ms does not.
constexpr auto kPatience = 1s;

// Sets held, waiting and idle, and leaves the other fields at their defaults; the default idle of
// 2s is past kPatience.
ReaderState idle_line(std::size_t held, ReaderState::Clock::duration idle = 2s) {
    return ReaderState{.held = held, .waiting = true, .idle = idle};
}
// A lower place is earlier in line, so place 0 is the first paused reader; wants is the number of
// bytes it asks for.
ReaderState paused(std::size_t held, std::uint64_t place, std::size_t wants) {
    return ReaderState{.held = held, .place = place, .wants = wants};
}
// Only held is set, which the cases treat as a line being answered: it is never closed, and it
// blocks any overdraft.
ReaderState answering(std::size_t held) { return ReaderState{.held = held}; }
// A reader with closing set is never chosen again, and what it holds counts toward the need.
ReaderState closing(std::size_t held) { return ReaderState{.held = held, .closing = true}; }

// The inputs of one readers_to_close call and the choice it is expected to make.
struct ChoiceCase {
    const char* name;
    // Indices into this vector are what stalled, closed and readable refer to.
    std::vector<ReaderState> readers;
    std::size_t stalled;  // the paused reader whose patience ran out
    // Signed, because a negative value is the amount by which the budget is already overdrawn.
    std::int64_t available;
    std::vector<std::size_t> closed;  // in the order chosen
    // Whether the stalled reader is expected to be allowed to overdraw.
    bool overdraw = false;
    // Indices of readers whose socket has bytes waiting; such a reader is never idle, whatever its
    // idle time.
    std::set<std::size_t> readable = {};
};
// Lets gtest show a failing case by its name.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class CloseChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CloseChoiceTest, ClosesTheIdleUnfinishedLinesThePausedReaderNeedsOrLetsTheFirstOverdraw) {
    const ChoiceCase& c = GetParam();
    // The need sums the wants of the stalled reader and of every paused reader ahead of it in
    // line: stalled at place 1 wanting 32 KiB behind place 0 wanting 64 KiB needs 96 KiB. The 1024
    // KiB wanted at place 2 is left out, so two 64 KiB idle lines suffice. An overdrawn amount
    // adds to the need, so 32 MiB wanted with available at -16 MiB closes the 32 MiB and the 16
    // MiB idle lines.
    const Choice choice = readers_to_close(c.readers, c.stalled, c.available, kPatience,
                                           [&](std::size_t i) { return c.readable.contains(i); });
    // The largest holding goes first: needing 200 KiB from idle lines of 32, 64, 128 and 64 KiB
    // closes 128, then 64, then 64, because 192 still falls short. With equal holdings the longer
    // idle goes first, and with equal idle time too the lower index goes first. Free bytes only
    // shrink the need, so 64 KiB wanted with 32 KiB free closes the 64 KiB line rather than the 32
    // KiB one.
    EXPECT_EQ(choice.close, c.closed);
    // The cases expect an overdraft for the paused reader first in line once nothing is left but
    // paused readers, closing readers or idle lines holding zero bytes. They expect none while a
    // line is being answered, a line is still arriving, an idle line's socket is readable, the
    // stalled reader is behind in line, or the budget is already overdrawn.
    EXPECT_EQ(choice.overdraw, c.overdraw);
}

// In the last two cases the first in line wants kReadBudgetOverdraftBytes + 1. With 1 byte free,
// the shortfall is exactly kReadBudgetOverdraftBytes and it overdraws; with nothing free, it is
// one byte over the limit and nothing happens. The idle_lines_first case closes the 16 MiB line
// and then overdraws the remaining 48 MiB. A stalled index that is not a paused reader, as in the
// served_meanwhile case, leads to no closes and no overdraft.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseChoiceTest,
    ::testing::Values(
        ChoiceCase{"the_largest_idle_line_is_enough",
                   {paused(0, 0, 32 * KiB), idle_line(64 * KiB), idle_line(32 * KiB), idle_line(128 * KiB)},
                   0,
                   0,
                   {3}},
        ChoiceCase{"largest_first_as_many_as_the_need_takes",
                   {idle_line(32 * KiB), idle_line(64 * KiB), paused(0, 0, 200 * KiB), idle_line(128 * KiB),
                    idle_line(64 * KiB)},
                   2,
                   0,
                   {3, 1, 4}},
        ChoiceCase{"every_idle_line_when_they_cannot_cover_the_need",
                   {paused(512 * KiB, 0, 1024 * KiB), idle_line(64 * KiB), idle_line(32 * KiB)},
                   0,
                   0,
                   {1, 2},
                   true},
        ChoiceCase{"free_bytes_count_toward_the_need",
                   {paused(0, 0, 64 * KiB), idle_line(64 * KiB), idle_line(32 * KiB)},
                   0,
                   32 * KiB,
                   {1}},
        ChoiceCase{"no_one_when_the_free_bytes_cover_the_need",
                   {paused(0, 0, 32 * KiB), idle_line(64 * KiB)},
                   0,
                   32 * KiB,
                   {}},
        ChoiceCase{"readers_already_being_closed_count_toward_the_need",
                   {paused(0, 0, 32 * KiB), closing(64 * KiB), idle_line(64 * KiB)},
                   0,
                   0,
                   {}},
        ChoiceCase{"what_closing_readers_bring_short_of_the_need_is_made_up",
                   {paused(0, 0, 96 * KiB), closing(64 * KiB), idle_line(32 * KiB), idle_line(64 * KiB)},
                   0,
                   0,
                   {3}},
        ChoiceCase{"a_paused_reader_is_never_closed_whatever_it_holds",
                   {paused(8192 * KiB, 0, 8192 * KiB), paused(0, 1, 32 * KiB), idle_line(64 * KiB)},
                   1,
                   0,
                   {2}},
        ChoiceCase{"a_line_being_answered_is_never_closed",
                   {answering(64 * 1024 * KiB), paused(0, 0, 32 * KiB), idle_line(32 * KiB)},
                   1,
                   0,
                   {2}},
        ChoiceCase{"a_reader_at_the_first_size_holds_nothing_and_stays",
                   {paused(0, 0, 32 * KiB), idle_line(0, 60s)},
                   0,
                   0,
                   {},
                   true},
        ChoiceCase{"a_line_that_progressed_within_the_patience_is_not_idle",
                   {paused(0, 0, 32 * KiB), idle_line(1024 * KiB, 900ms), idle_line(64 * KiB, 1s)},
                   0,
                   0,
                   {2}},
        ChoiceCase{"a_reader_whose_bytes_wait_in_its_socket_is_not_idle",
                   {paused(0, 0, 32 * KiB), idle_line(128 * KiB), idle_line(64 * KiB)},
                   0,
                   0,
                   {2},
                   false,
                   {1}},
        ChoiceCase{"the_need_holds_the_paused_readers_before_the_stalled_one_not_after",
                   {paused(0, 0, 64 * KiB), paused(0, 1, 32 * KiB), paused(0, 2, 1024 * KiB), idle_line(64 * KiB),
                    idle_line(32 * KiB), idle_line(64 * KiB)},
                   1,
                   0,
                   {3, 5}},
        ChoiceCase{"of_two_lines_alike_the_longer_idle_goes_first",
                   {paused(0, 0, 32 * KiB), idle_line(64 * KiB, 2s), idle_line(64 * KiB, 5s)},
                   0,
                   0,
                   {2}},
        ChoiceCase{"a_reader_served_meanwhile_closes_no_one", {answering(32 * KiB), idle_line(64 * KiB)}, 0, 0, {}},
        // Paused readers never give their bytes. When nothing else ever could, because
        // nothing but paused readers hold the budget, the first in line overdraws.
        ChoiceCase{"when_paused_readers_hold_it_all_the_first_in_line_overdraws",
                   {paused(32 * MiB, 1, 32 * MiB), paused(32 * MiB, 0, 32 * MiB), paused(32 * MiB, 3, 32 * MiB),
                    paused(32 * MiB, 2, 32 * MiB)},
                   1,
                   0,
                   {},
                   true},
        ChoiceCase{"the_first_in_line_overdraws_though_it_holds_the_least",
                   {paused(0, 0, 1 * MiB), paused(4 * MiB, 1, 4 * MiB), paused(8 * MiB, 2, 8 * MiB)},
                   0,
                   0,
                   {},
                   true},
        ChoiceCase{"free_bytes_short_of_what_the_first_wants_it_overdraws",
                   {paused(64 * KiB, 0, 64 * KiB), paused(0, 1, 32 * KiB)},
                   0,
                   32 * KiB,
                   {},
                   true},
        ChoiceCase{"no_overdraft_while_a_line_being_answered_will_give_its_bytes",
                   {answering(64 * MiB), paused(0, 0, 32 * MiB), paused(32 * MiB, 1, 32 * KiB)},
                   1,
                   0,
                   {}},
        ChoiceCase{"no_overdraft_while_a_line_still_arrives",
                   {idle_line(64 * MiB, 100ms), paused(0, 0, 32 * MiB), paused(32 * MiB, 1, 32 * KiB)},
                   1,
                   0,
                   {}},
        ChoiceCase{"no_overdraft_while_an_idle_lines_bytes_wait_in_its_socket",
                   {idle_line(64 * MiB), paused(32 * MiB, 0, 32 * MiB), paused(32 * MiB, 1, 32 * MiB)},
                   1,
                   0,
                   {},
                   false,
                   {0}},
        ChoiceCase{"idle_lines_first_then_the_first_in_line_overdraws_for_what_is_left",
                   {paused(0, 0, 64 * MiB), idle_line(16 * MiB), paused(32 * MiB, 1, 1), paused(32 * MiB, 2, 1),
                    paused(32 * MiB, 3, 1)},
                   0,
                   0,
                   {1},
                   true},
        ChoiceCase{"readers_being_closed_keep_no_one_from_overdrawing",
                   {closing(16 * MiB), paused(32 * MiB, 0, 32 * MiB), paused(32 * MiB, 1, 32 * MiB)},
                   1,
                   0,
                   {},
                   true},
        ChoiceCase{"a_paused_reader_behind_in_line_waits_for_the_first_to_overdraw",
                   {paused(32 * MiB, 0, 32 * MiB), paused(32 * MiB, 1, 32 * MiB)},
                   1,
                   0,
                   {}},
        ChoiceCase{"no_second_overdraft_while_the_budget_is_overdrawn",
                   {paused(32 * MiB, 0, 32 * MiB), paused(32 * MiB, 1, 32 * MiB)},
                   0,
                   -32 * static_cast<std::int64_t>(MiB),
                   {}},
        ChoiceCase{"the_overdraft_holder_idle_on_its_socket_is_closed_like_any_other",
                   {idle_line(64 * MiB), paused(32 * MiB, 0, 32 * MiB), paused(32 * MiB, 1, 32 * MiB)},
                   1,
                   -32 * static_cast<std::int64_t>(MiB),
                   {0}},
        ChoiceCase{"what_the_budget_is_overdrawn_by_is_needed_too",
                   {paused(0, 0, 32 * MiB), idle_line(32 * MiB), idle_line(16 * MiB), answering(64 * MiB)},
                   0,
                   -16 * static_cast<std::int64_t>(MiB),
                   {1, 2}},
        ChoiceCase{"an_overdraft_reaches_one_longest_line_past_the_total",
                   {paused(0, 0, kReadBudgetOverdraftBytes + 1), paused(32 * MiB, 1, 32 * MiB)},
                   0,
                   1,
                   {},
                   true},
        ChoiceCase{"an_overdraft_goes_no_further",
                   {paused(0, 0, kReadBudgetOverdraftBytes + 1), paused(32 * MiB, 1, 32 * MiB)},
                   0,
                   0,
                   {}}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfern::line_reader::detail
