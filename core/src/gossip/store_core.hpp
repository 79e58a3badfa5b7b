// What GossipStore holds: its collections with their locks and counters, and the steps an
// entry takes through them on its way in. The operations themselves, and what each one
// promises, are GossipStore's (quillfern/gossip_store.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry_block.hpp"
#include "nonce_history.hpp"
#include "pending_ring.hpp"
#include "pending_senders.hpp"
#include "quillfern/gossip_store.hpp"
#include "slice_list.hpp"
#include "text_map.hpp"
#include "topic_table.hpp"

namespace quillfern::gossip::detail {

struct StoreCore {
    StoreCore(std::string id, std::shared_ptr<const StoreClock> store_clock, StoreLimits store_limits);
    StoreCore(const StoreCore&) = delete;
    StoreCore& operator=(const StoreCore&) = delete;

    struct Shelf {  // one topic's entries
        mutable std::shared_mutex mutex;
        TopicTable table;
        std::size_t bytes = 0;  // byte_size of its entries
        // Raised under the lock before an entry is removed: while it stays, every key held
        // stays held at its version or a newer one. Read without the lock.
        std::atomic<std::uint64_t> removals{0};
    };
    struct Work;                                                   // one entry on its way through a slice
    static constexpr std::size_t kSliceEntries = 256;              // entries taken through the locks together
    using Released = SliceList<TopicTable::Block, kSliceEntries>;  // entries replaced in a slice

    std::uint64_t now() const { return clock->now(); }
    // A peer's entries in either form (GossipEntry handed over, EntryView read in place),
    // in slices of 256, each through ingest_slice; every outcome, in order.
    template <class Entry>
    std::vector<IngestOutcome> ingest_in_slices(std::span<Entry> entries, std::string_view from);
    // Up to 256 entries of one sender (none: this gate) taken in with the clock read once,
    // in the steps below.
    void ingest_slice(std::span<Work> slice, std::optional<std::string_view> from, std::uint64_t now_seconds);
    // Before any lock: expiry, the key, hashes, the blocks of entries handed over whole;
    // gives how many were refused.
    static std::uint64_t screen(std::span<Work> slice, bool from_peer, std::uint64_t now_seconds);
    // Entries read in place: whether the history holds the nonce, else whether the key is
    // held at this version or a newer one, each under its lock taken shared or briefly.
    void look_up_early(std::span<Work> slice) const;
    // Under the nonce lock: whether what the early look-up found still makes the entry a
    // duplicate, by the counts it was found under.
    bool early_answer_stands(const Work& work) const noexcept;
    // An entry read in place that may be kept: its block (EntryBlock::make, `origin` shared
    // by consecutive entries of one origin), and its texts taken from it.
    static void build_block(Work& work, SharedText& origin);
    // Under the nonce lock: every outcome in order, the accepted entries stored; gives how
    // many were accepted. `failure` is set when a block could not be built.
    std::size_t settle_slice(std::span<Work> slice, Released& released, std::uint64_t& rejected, SharedText& origin,
                             std::exception_ptr& failure);
    // The outcome of one entry, stored when Accepted; none when the early look-up refused
    // it and that no longer holds (the entry then needs its block).
    std::optional<IngestOutcome> settle(Work& work, std::unique_lock<std::shared_mutex>& shelf_lock,
                                        std::size_t& locked_shelf, Released& released);
    // After the locks: forward copies, the peer's counts, the total and the debug log.
    void pass_on(std::span<Work> slice, std::optional<std::string_view> from, std::uint64_t now_seconds,
                 std::size_t accepted, std::uint64_t rejected);
    // Queues one sender's copies (oldest first; none: this gate's own) within the queue's
    // bounds, room taken as GossipStore::take_pending_copies tells; reports the drops at
    // most once a second. Copies dropped are released after the lock.
    void queue_forward_copies(std::span<PendingCopy> copies, std::optional<std::string_view> from,
                              std::uint64_t now_seconds);
    // Under shelf.mutex: whether the topic's bytes stay within budget when an entry of
    // `added` bytes replaces one of `removed` bytes.
    bool fits_topic_budget(const Shelf& shelf, std::size_t added, std::size_t removed) const noexcept;
    // Finds or creates the peer's record; null when the map is full and the peer new.
    // The caller holds peers_mutex exclusively.
    PeerStats* peer_record(std::string_view peer);

    SharedText node_id;
    std::shared_ptr<const StoreClock> clock;
    StoreLimits limits;

    // Plain mutexes where (nearly) every use writes: cheaper than reader-writer locks.
    mutable std::mutex nonce_mutex;
    NonceHistory nonces{kNonceHistoryCapacity};

    std::array<Shelf, kTopics.size()> shelves;

    mutable std::shared_mutex peers_mutex;
    TextMap<PeerStats> peers;

    std::mutex pending_mutex;
    PendingRing pending;
    PendingSenders senders;                         // who holds the queued copies
    std::size_t pending_bytes = 0;                  // the json_size of the queued copies
    std::size_t request_room = 0;                   // the largest json_size a spread request carries
    std::uint64_t oversized_unsent = 0;             // copies no request could carry, not yet taken
    std::uint64_t drops_unreported = 0;             // copies dropped since the last report
    std::optional<std::uint64_t> last_drop_report;  // the second of the last report made on a drop

    std::atomic<std::uint64_t> total_ingested{0};
    std::atomic<std::uint64_t> total_evicted{0};
    std::atomic<StoreState> state{StoreState::Built};
};

}  // namespace quillfern::gossip::detail
