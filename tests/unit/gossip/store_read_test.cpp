// GossipStore: queries, statistics, peer accounting, pending copies and eviction.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillfern/log.hpp"
#include "store_fixture.hpp"

namespace quillfern::gossip::testing {
namespace {

using ::testing::UnorderedElementsAreArray;

// Turns query or pending results into their keys as text, keeping their order, so they can be
// matched against plain string lists.
std::vector<std::string> keys_of(const std::vector<GossipEntry>& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(text_of(entry.key));
    return keys;
}

// ---- Query ---------------------------------------------------------------------------------

struct PrefixCase {
    // Also serves as the generated test name, through the naming lambda at the end of the
    // instantiation.
    std::string name;
    // An absent prefix and an empty prefix are separate cases; both are expected to match every
    // Data key.
    std::optional<std::string> prefix;
    // Expected Data keys, compared without regard to order.
    std::vector<std::string> keys;
};

// Seeds four Data entries and one Compute entry whose key also starts with "user.", so every case
// also checks that a query stays inside its topic.
class QueryPrefixTest : public StoreTest, public ::testing::WithParamInterface<PrefixCase> {
protected:
    void SetUp() override {
        // Each entry gets its own nonce ("n0" to "n3"); a reused nonce is refused as a duplicate
        // even under another key, as the statistics test shows.
        int n = 0;
        // "user.al" is itself a prefix of "user.alice", which the WholeKey case relies on.
        for (const char* key : {"user.alice", "user.al", "user.bob", "host.1"}) {
            ASSERT_EQ(store.ingest(make_entry({.key = key, .nonce = "n" + std::to_string(n++)}), std::nullopt),
                      IngestOutcome::Accepted);
        }
        ASSERT_EQ(store.ingest(make_entry({.topic = Topic::Compute, .key = "user.carol", .nonce = "nc"}), std::nullopt),
                  IngestOutcome::Accepted);
    }
};

TEST_P(QueryPrefixTest, MatchesKeysThatBeginWithThePrefix) {
    const auto& param = GetParam();
    // The string_view points into the parameter's string, which outlives the query call.
    std::optional<std::string_view> prefix;
    if (param.prefix) prefix = *param.prefix;
    EXPECT_THAT(keys_of(store.query(Topic::Data, prefix)), UnorderedElementsAreArray(param.keys));
}

// LongerThanKey shows that a prefix longer than the key never matches, and CaseCounts shows that
// matching is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, QueryPrefixTest,
    ::testing::Values(PrefixCase{"None", std::nullopt, {"user.alice", "user.al", "user.bob", "host.1"}},
                      PrefixCase{"Empty", "", {"user.alice", "user.al", "user.bob", "host.1"}},
                      PrefixCase{"Common", "user.", {"user.alice", "user.al", "user.bob"}},
                      PrefixCase{"WholeKey", "user.al", {"user.alice", "user.al"}},
                      PrefixCase{"LongerThanKey", "user.alice.x", {}}, PrefixCase{"CaseCounts", "USER.", {}},
                      PrefixCase{"NoMatch", "zzz", {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, QueryOfEmptyTopicIsEmpty) {
    // One Data entry makes the store non-empty, so the empty results below come from the topic
    // filter alone.
    ASSERT_EQ(store.ingest(make_entry({.topic = Topic::Data}), std::nullopt), IngestOutcome::Accepted);
    EXPECT_THAT(store.query(Topic::Varne, std::nullopt), IsEmpty());
    // An empty prefix on a topic with no entries still gives nothing.
    EXPECT_THAT(store.query(Topic::Compute, ""), IsEmpty());
}

TEST_F(StoreTest, QueryLeavesOutExpiredEntriesThatStatisticsStillCount) {
    // Expires at kNow + 10, while "long" keeps the default expiry.
    ASSERT_EQ(store.ingest(make_entry({.key = "short", .nonce = "n1", .expires_at = kNow + 10}), std::nullopt),
              IngestOutcome::Accepted);
    ASSERT_EQ(store.ingest(make_entry({.key = "long", .nonce = "n2"}), std::nullopt), IngestOutcome::Accepted);
    // One second before its expiry the entry is still returned.
    set_now(kNow + 9);
    EXPECT_THAT(keys_of(store.query(Topic::Data, std::nullopt)), UnorderedElementsAreArray({"short", "long"}));
    // Once now equals expires_at the entry counts as expired, so query leaves it out although it
    // is still stored.
    set_now(kNow + 10);
    EXPECT_THAT(keys_of(store.query(Topic::Data, std::nullopt)), ElementsAre("long"));
    // Query only filters; the entry stays counted until evict_expired removes it.
    EXPECT_EQ(store.stats().data_entries, 2u);
}

TEST_F(StoreTest, QueryGivesCopiesEqualToTheStoredEntries) {
    GossipEntry sent = make_entry({.ttl = 4});
    // A clone goes in so that `sent` stays available for the equality check.
    ASSERT_EQ(store.ingest(sent.clone(), std::nullopt), IngestOutcome::Accepted);
    auto first = store.query(Topic::Data, std::nullopt);
    ASSERT_THAT(first, SizeIs(1));
    EXPECT_EQ(first[0], sent);
    // Changing the returned copy must leave the stored ttl of 4 untouched, as the next query
    // shows.
    first[0].ttl = 0;
    EXPECT_EQ(store.query(Topic::Data, std::nullopt).at(0).ttl, 4);
}

// ---- Statistics ----------------------------------------------------------------------------

TEST_F(StoreTest, StatisticsCountPerTopicNoncesPeersAndTotals) {
    // peer-1 and peer-2 become known peers through accepted ingests.
    ASSERT_EQ(store.ingest(make_entry({.topic = Topic::Varne, .key = "v", .nonce = "n1"}), "peer-1"),
              IngestOutcome::Accepted);
    ASSERT_EQ(store.ingest(make_entry({.topic = Topic::Compute, .key = "c1", .nonce = "n2"}), "peer-2"),
              IngestOutcome::Accepted);
    // No source peer is given, so this adds no peer record; it expires at kNow + 1 and is the
    // entry evicted below.
    ASSERT_EQ(store.ingest(make_entry({.topic = Topic::Compute, .key = "c2", .nonce = "n3", .expires_at = kNow + 1}),
                           std::nullopt),
              IngestOutcome::Accepted);
    // Nonce "n1" was already used in the Varne topic, so this Data entry is a duplicate; peer-3
    // still becomes a known peer, and total_ingested stays at 3.
    ASSERT_EQ(store.ingest(make_entry({.key = "d", .nonce = "n1"}), "peer-3"), IngestOutcome::Duplicate);
    set_now(kNow + 1);
    // Only c2 has reached its expiry at kNow + 1.
    ASSERT_EQ(store.evict_expired(), 1u);

    // nonce_history_size stays 3 after eviction: the evicted entry's nonce is kept, and the
    // duplicate added none.
    EXPECT_EQ(store.stats(), (StoreStats{.varne_entries = 1,
                                         .data_entries = 0,
                                         .compute_entries = 1,
                                         .nonce_history_size = 3,
                                         .peer_count = 3,
                                         .total_ingested = 3,
                                         .total_evicted = 1}));
}

// ---- Peer accounting ----------------------------------------------------------------------------

TEST_F(StoreTest, RecordSentCreatesThePeerAndStampsTheExchange) {
    // The first call creates the record, adds 3 and stamps the current time.
    store.record_sent("peer-1", 3);
    EXPECT_EQ(peer("peer-1"), (PeerStats{.entries_sent = 3, .last_exchange_epoch = kNow}));

    set_now(kNow + 30);
    // A count of zero adds nothing but still moves last_exchange_epoch to the new time.
    store.record_sent("peer-1", 0);
    EXPECT_EQ(peer("peer-1"), (PeerStats{.entries_sent = 3, .last_exchange_epoch = kNow + 30}));
    // Counts accumulate: 3 + 0 + 2 = 5.
    store.record_sent("peer-1", 2);
    EXPECT_EQ(peer("peer-1").entries_sent, 5u);
}

TEST_F(StoreTest, PeerWithOnlyRejectionsKeepsNoExchangeTime) {
    // record_rejected and an ingest refused as Expired each add one rejection; an expires_at equal
    // to now already counts as expired.
    store.record_rejected("peer-1");
    EXPECT_EQ(store.ingest(make_entry({.expires_at = kNow}), "peer-1"), IngestOutcome::Expired);
    // Neither kind of rejection stamps last_exchange_epoch, which keeps its default.
    EXPECT_EQ(peer("peer-1"), (PeerStats{.entries_rejected = 2}));
    EXPECT_EQ(store.stats().peer_count, 1u);
}

TEST_F(StoreTest, PeerStatisticsAreACopy) {
    store.record_sent("peer-1", 1);
    // peer_stats returns a snapshot, so later calls, including one that creates peer-2, leave it
    // at one peer with one entry sent.
    PeerMap copy = store.peer_stats();
    store.record_sent("peer-1", 1);
    store.record_sent("peer-2", 1);
    ASSERT_THAT(copy, SizeIs(1));
    EXPECT_EQ(copy.at("peer-1").entries_sent, 1u);
    EXPECT_EQ(store.peer_stats().at("peer-1").entries_sent, 2u);
}

TEST_F(StoreTest, PeerRecordsStopGrowingAtTheBoundButKnownPeersCount) {
    // Fills the peer table to its bound with peers known only through rejections.
    for (std::size_t i = 0; i < kPeerCapacity; ++i) store.record_rejected("peer-" + std::to_string(i));
    ASSERT_EQ(store.stats().peer_count, kPeerCapacity);

    store.record_rejected("newcomer");
    store.record_sent("newcomer", 4);
    // A peer past the bound is not recorded, yet its entry is still accepted.
    EXPECT_EQ(store.ingest(make_entry({.nonce = "from-newcomer"}), "newcomer"), IngestOutcome::Accepted);
    EXPECT_EQ(store.stats().peer_count, kPeerCapacity);
    EXPECT_FALSE(store.peer_stats().contains("newcomer"));

    // Peers already in the table keep being updated after the bound is reached.
    store.record_sent("peer-0", 4);
    EXPECT_EQ(store.ingest(make_entry({.key = "other", .nonce = "from-peer-0"}), "peer-0"), IngestOutcome::Accepted);
    // The rejection from the fill loop, the four entries sent and the one accepted entry all land
    // in peer-0's single record.
    EXPECT_EQ(
        peer("peer-0"),
        (PeerStats{.entries_received = 1, .entries_sent = 4, .last_exchange_epoch = kNow, .entries_rejected = 1}));
}

// ---- Pending copies ------------------------------------------------------------------------------

TEST_F(StoreTest, TakePendingEmptiesTheQueueOldestFirst) {
    // Each accepted ingest that names a source peer queues a pending copy.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(
            store.ingest(make_entry({.key = "k" + std::to_string(i), .nonce = "n" + std::to_string(i)}), "peer-1"),
            IngestOutcome::Accepted);
    }
    EXPECT_THAT(keys_of(take_pending(store)), ElementsAre("k0", "k1", "k2"));
    // A second take finds the queue already empty.
    EXPECT_THAT(take_pending(store), IsEmpty());
}

TEST_F(StoreTest, PendingQueueDropsTheOldestBeyondItsBoundAndWarns) {
    constexpr std::size_t kOver = 3;
    // Captures only events at warn level and above.
    log::testing::Capture capture("warn");
    for (std::size_t i = 0; i < kPendingCapacity + kOver; ++i) {
        // Every ingest uses the same default key with a rising version and a fresh nonce, so each
        // one is accepted and queues a copy.
        ASSERT_EQ(store.ingest(make_entry({.nonce = "n" + std::to_string(i), .version = i + 1}), "peer-1"),
                  IngestOutcome::Accepted);
    }
    // The first drop is reported as it happens; the two after it, within the same second,
    // by the eviction pass, which reports nothing more the second time.
    EXPECT_EQ(store.evict_expired(), 0u);
    EXPECT_EQ(store.evict_expired(), 0u);
    EXPECT_THAT(capture.events(),
                ElementsAre(" WARN quillfern_core::gossip: Pending forward copies dropped dropped=1 from=peer-1",
                            " WARN quillfern_core::gossip: Pending forward copies dropped dropped=2 from=peer-1"));

    // With kOver = 3, the copies of n0, n1 and n2 were dropped, which leaves exactly
    // kPendingCapacity.
    auto pending = take_pending(store);
    ASSERT_EQ(pending.size(), kPendingCapacity);
    EXPECT_EQ(pending.front().nonce, "n3");
    EXPECT_EQ(pending.back().nonce, "n" + std::to_string(kPendingCapacity + kOver - 1));
}

// ---- Eviction ------------------------------------------------------------------------------------

TEST_F(StoreTest, EvictionWithNothingExpiredRemovesAndLogsNothing) {
    ASSERT_EQ(store.ingest(make_entry({}), std::nullopt), IngestOutcome::Accepted);
    // Capturing from trace level shows that an eviction pass with nothing to remove emits no event
    // at any level.
    log::testing::Capture capture("trace");
    EXPECT_EQ(store.evict_expired(), 0u);
    EXPECT_THAT(capture.events(), IsEmpty());
    EXPECT_EQ(store.stats().total_evicted, 0u);
    EXPECT_EQ(store.stats().data_entries, 1u);
}

TEST_F(StoreTest, EvictionRemovesExpiredEntriesAndLogsEachTopic) {
    for (int i = 0; i < 5; ++i) {
        // d0 and d1 expire at kNow + 10, and d2 to d4 at kNow + 600.
        const std::uint64_t expires = i < 2 ? kNow + 10 : kNow + 600;
        ASSERT_EQ(
            store.ingest(
                make_entry({.key = "d" + std::to_string(i), .nonce = "d" + std::to_string(i), .expires_at = expires}),
                "peer-1"),
            IngestOutcome::Accepted);
    }
    // Expires one second after d0 and d1, so it survives the first pass.
    ASSERT_EQ(store.ingest(make_entry({.topic = Topic::Varne, .key = "v", .nonce = "v", .expires_at = kNow + 11}),
                           std::nullopt),
              IngestOutcome::Accepted);
    ASSERT_EQ(store.ingest(make_entry({.topic = Topic::Compute, .key = "c", .nonce = "c"}), std::nullopt),
              IngestOutcome::Accepted);
    // Drains the queue now: the five Data entries from peer-1 queued copies, and the two ingested
    // without a peer did not.
    const std::size_t pending_before = take_pending(store).size();
    store.record_sent("peer-1", 1);
    // Snapshot used below to show that eviction leaves peer records unchanged.
    const PeerMap peers_before = store.peer_stats();

    set_now(kNow + 10);
    {
        log::testing::Capture capture("trace");
        EXPECT_EQ(store.evict_expired(), 2u);
        // Only the Data topic is logged; a topic with nothing evicted gets no line.
        EXPECT_THAT(capture.events(),
                    ElementsAre(" INFO quillfern_core::gossip: Evicted stale gossip entries topic=data evicted=2 "
                                "remaining=3"));
    }
    EXPECT_THAT(keys_of(store.query(Topic::Data, std::nullopt)), UnorderedElementsAreArray({"d2", "d3", "d4"}));

    // Past every expiry, including the Compute entry's default one.
    set_now(kNow + 700);
    {
        log::testing::Capture capture("trace");
        EXPECT_EQ(store.evict_expired(), 5u);
        // One line for each topic with evictions, in the order varne, data, compute.
        EXPECT_THAT(capture.events(),
                    ElementsAre(" INFO quillfern_core::gossip: Evicted stale gossip entries topic=varne evicted=1 "
                                "remaining=0",
                                " INFO quillfern_core::gossip: Evicted stale gossip entries topic=data evicted=3 "
                                "remaining=0",
                                " INFO quillfern_core::gossip: Evicted stale gossip entries topic=compute evicted=1 "
                                "remaining=0"));
    }

    // Only the entries and the total changed.
    EXPECT_EQ(store.stats(),
              (StoreStats{.nonce_history_size = 7, .peer_count = 1, .total_ingested = 7, .total_evicted = 7}));
    EXPECT_EQ(pending_before, 5u);
    // Eviction queues no pending copies.
    EXPECT_THAT(take_pending(store), IsEmpty());
    EXPECT_EQ(store.peer_stats(), peers_before);
}

TEST_F(StoreTest, EvictedEntrysNonceStillMarksADuplicate) {
    // Expires at kNow + 1, so the pass at that time removes it.
    ASSERT_EQ(store.ingest(make_entry({.nonce = "n1", .expires_at = kNow + 1}), std::nullopt), IngestOutcome::Accepted);
    set_now(kNow + 1);
    ASSERT_EQ(store.evict_expired(), 1u);
    // The nonce outlives its entry, so a resend with a later expiry is still refused as Duplicate.
    EXPECT_EQ(store.ingest(make_entry({.nonce = "n1", .expires_at = kNow + 600}), std::nullopt),
              IngestOutcome::Duplicate);
}

}  // namespace
}  // namespace quillfern::gossip::testing
