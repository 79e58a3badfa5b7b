// The table of requests in flight: duplicates, cancellation, expiry in deadline order,
// forgetting answered requests, and aborting everything when the table goes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "in_flight.hpp"
#include "quillfern/log.hpp"

namespace quillfern::tarpc_server::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = DeadlineQueue::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Builds an Info-level "RPC" span that records the request id as the field "id". Captured lines
// then read "RPC{id=N}: ...", which is the form the log expectations below match.
log::Span span_for(std::uint64_t id) {
    log::Span span = QF_SPAN(log::Level::Info, "tarpc::server", "RPC");
    span.record(log::number("id", id));
    return span;
}

// All of these tests share one start instant, t0. The table is built from it, and the helpers take
// offsets from t0, so every deadline is an exact duration rather than a clock reading.
class InFlightTest : public ::testing::Test {
protected:
    Clock::time_point t0 = Clock::now();
    // Capturing at "trace" records events of every level, so an IsEmpty expectation shows that
    // nothing at all was logged.
    log::testing::Capture capture{"trace"};
    InFlightRequests table{t0};

    // `at` is when the request starts, counted from t0 (zero by default). The table is given
    // `remaining` and that start instant, and returns null when it refuses the id.
    std::shared_ptr<AbortSignal> start(std::uint64_t id, Clock::duration remaining, Clock::duration at = {}) {
        return table.start_request(id, remaining, span_for(id), t0 + at);
    }
    InFlightRequests::Polled poll(Clock::duration at) { return table.poll_expired(t0 + at); }
};

TEST_F(InFlightTest, DuplicateIdIsRefusedAndTheFirstRequestKeepsItsDeadline) {
    auto first = start(7, milliseconds(10));
    ASSERT_TRUE(first);
    // The duplicate asks for a shorter 1 ms deadline and is refused. The NotYet at 5 ms then shows
    // that the first request still keeps its 10 ms deadline.
    EXPECT_EQ(start(7, milliseconds(1)), nullptr);
    EXPECT_EQ(table.len(), 1u);
    EXPECT_EQ(poll(milliseconds(5)).status, InFlightRequests::Expiry::NotYet);
    EXPECT_FALSE(first->aborted);
    auto expired = poll(milliseconds(10));
    EXPECT_EQ(expired.status, InFlightRequests::Expiry::Expired);
    EXPECT_EQ(expired.id, 7u);
    EXPECT_TRUE(first->aborted);
    // Once the only request has expired, a poll reports Empty rather than NotYet.
    EXPECT_EQ(poll(milliseconds(11)).status, InFlightRequests::Expiry::Empty);
    // There is exactly one line: the refused duplicate logged nothing.
    EXPECT_THAT(capture.events(), ElementsAre("ERROR RPC{id=7}: tarpc::server::in_flight_requests: DeadlineExceeded"));
}

TEST_F(InFlightTest, ZeroTimeRemainingExpiresAtTheNextPoll) {
    // Within a millisecond: a passed deadline is not rounded up to the next one.
    auto abort = start(1, Clock::duration::zero(), microseconds(300));
    EXPECT_EQ(table.len(), 1u);
    auto expired = poll(microseconds(300));
    EXPECT_EQ(expired.status, InFlightRequests::Expiry::Expired);
    EXPECT_TRUE(abort->aborted);
    EXPECT_EQ(table.len(), 0u);
    // Expiry already took the entry out, so removing it afterwards finds nothing.
    EXPECT_EQ(table.remove_request(1), std::nullopt);
}

TEST_F(InFlightTest, CancelTwiceAbortsAndLogsOnce) {
    auto abort = start(3, std::chrono::seconds(10));
    EXPECT_TRUE(table.cancel_request(3));
    EXPECT_TRUE(abort->aborted);
    // The second cancel returns false and neither aborts nor logs again, as the single INFO line
    // below confirms.
    EXPECT_FALSE(table.cancel_request(3));
    EXPECT_EQ(table.remove_request(3), std::nullopt);
    EXPECT_EQ(poll(std::chrono::seconds(20)).status, InFlightRequests::Expiry::Empty);  // its deadline went with it
    EXPECT_THAT(capture.events(), ElementsAre(" INFO RPC{id=3}: tarpc::server::in_flight_requests: ReceiveCancel"));
}

TEST_F(InFlightTest, RemoveForgetsWithoutAbortingAndTheIdStartsAnew) {
    auto abort = start(4, std::chrono::seconds(1));
    // Removal hands back the request's span and clears its deadline, but never sets the abort
    // flag.
    auto span = table.remove_request(4);
    ASSERT_TRUE(span.has_value());
    EXPECT_TRUE(*span);
    EXPECT_FALSE(abort->aborted);
    EXPECT_EQ(poll(std::chrono::seconds(2)).status, InFlightRequests::Expiry::Empty);
    EXPECT_TRUE(start(4, std::chrono::seconds(1)));
    EXPECT_THAT(capture.events(), IsEmpty());
}

TEST_F(InFlightTest, DeadlinesExpireInDueOrderAndNeverEarly) {
    start(1, milliseconds(10));
    start(2, milliseconds(5));
    start(3, microseconds(1200));  // due at 2 ms: rounded up, never early
    // The next deadline is the earliest due time: 1.2 ms rounds up to 2 ms, which comes before the
    // 5 ms and 10 ms deadlines.
    EXPECT_EQ(table.next_deadline(), t0 + milliseconds(2));
    // 1999 µs is one microsecond short of the rounded 2 ms deadline, so NotYet shows that nothing
    // expires early.
    EXPECT_EQ(poll(microseconds(1999)).status, InFlightRequests::Expiry::NotYet);
    std::vector<std::uint64_t> order;
    // Each poll reports a single id, so each due time is polled separately to read off the order.
    for (auto at : {milliseconds(2), milliseconds(5), milliseconds(10)}) {
        auto polled = poll(at);
        ASSERT_EQ(polled.status, InFlightRequests::Expiry::Expired);
        order.push_back(polled.id);
    }
    EXPECT_THAT(order, ElementsAre(3u, 2u, 1u));
}

TEST_F(InFlightTest, FarDeadlinesAreClampedToTheHorizon) {
    // Adding duration::max() to a time point would overflow. The table instead puts the deadline
    // kHorizonMs after the request's start.
    auto abort = start(9, Clock::duration::max(), std::chrono::seconds(1));
    ASSERT_TRUE(abort);
    EXPECT_EQ(table.next_deadline(), t0 + std::chrono::seconds(1) + milliseconds(DeadlineQueue::kHorizonMs));
    // A poll 700 days later still says NotYet, so the clamped deadline lies beyond that.
    EXPECT_EQ(poll(std::chrono::hours(24 * 700)).status, InFlightRequests::Expiry::NotYet);
    EXPECT_FALSE(abort->aborted);
}

TEST_F(InFlightTest, AbortRunsTheCallbackOnce) {
    auto abort = start(5, std::chrono::seconds(1));
    int calls = 0;
    // The callback is set after the request starts. Cancel fires it, and the explicit abort()
    // afterwards does not fire it again.
    abort->on_abort = [&calls] { ++calls; };
    table.cancel_request(5);
    abort->abort();
    EXPECT_EQ(calls, 1);
}

TEST(InFlightDrop, DroppingTheTableAbortsEveryRequestSilently) {
    log::testing::Capture capture("trace");
    std::vector<std::shared_ptr<AbortSignal>> aborts;
    {
        InFlightRequests table;
        for (std::uint64_t id : {1, 2, 3})
            aborts.push_back(table.start_request(id, std::chrono::seconds(5), span_for(id)));
    }
    // Destroying the table set the abort flag of all three requests, yet it logged nothing, unlike
    // cancellation or expiry.
    for (const auto& a : aborts) EXPECT_TRUE(a->aborted);
    EXPECT_THAT(capture.events(), IsEmpty());
}

// 20000 entries, each with an empty span, grow the bucket count to at least 20000. Removing them
// all must shrink it to 2100 or fewer.
TEST(InFlightCompaction, TableGivesMemoryBackAsItEmpties) {
    InFlightRequests table;
    for (std::uint64_t id = 0; id < 20000; ++id) table.start_request(id, std::chrono::seconds(5), {});
    EXPECT_GE(table.bucket_count(), 20000u);
    for (std::uint64_t id = 0; id < 20000; ++id) table.remove_request(id);
    EXPECT_EQ(table.len(), 0u);
    EXPECT_LE(table.bucket_count(), 2000u + 100u);
}

}  // namespace
}  // namespace quillfern::tarpc_server::detail
