// The gossip mesh: how a batch of entries travels from this gate's store to its peers'.
//
//   sweep (run_sweep, every spread interval): the forward copies queued since the
//     last sweep become "gossip.spread" requests of at most 8 MiB each, built once for all peers
//   -> delivery (DeliveryQueues, spread_to_peer: each peer's requests in turn,
//     at most 64 in flight in all, the sweep never waiting for them):
//     direct TCP to the peer's gossip port, else reedHorn's "gossip.relay"
//   -> the peer's cross-gate listener (in the server, beside the main listener): the
//     first-byte signal, then the line loop and dispatch as on the main socket
//   -> intake (locate_spread_params, take_in_spread): every entry checked
//     with thornKit, then ingested into the peer's store
//   -> forward copies: whatever the store accepts is queued again with one hop less, for
//     that gate's next sweep.
//
// Beside the batch's route: the heartbeat entry each gate keeps in its own store (and so
// in every peer's), renewed by the eviction loop that also drops expired entries.
//
// Everything here is in namespace quillfern::mesh. The sending side (who the peers are,
// delivery, the sweep) logs under "quillfern_server::spread", the intake under
// "quillfern_server::dispatch", the heartbeat under "quillfern_server::announce" and the
// eviction loop under "quillfern_server".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillfern/gossip_store.hpp"
#include "quillfern/json.hpp"
#include "quillfern/transport.hpp"

namespace quillfern::mesh {

// ---- The sweep -------------------------------------------------------------------------------

// The spread loop: a sweep at once, then one every `interval_secs` seconds on a fixed
// schedule (ticks missed while a sweep ran late, such as on a slow reedHorn, run back to
// back). The sweeps' deliveries run beside the loop, which never waits for them.
// Runs until the runtime ends; an interval of 0 counts as 1 second.
asio::awaitable<void> spread_loop(std::shared_ptr<gossip::GossipStore> store, std::uint64_t interval_secs);

// ---- Intake of a batch from a peer -----------------------------------------------------------

// A "gossip.spread" batch left in its request's text: its elements are read one at a time
// as the intake reaches them, so that the batch holds its request line and the entries
// being taken in, never all that reading it whole would build. The text must outlive the
// intake.
struct SpreadBatchText {
    std::string sender;
    // The text of the "entries" array, brackets included, or of the one "entry" value.
    std::string_view elements;
    bool array = false;
    std::size_t size = 0;  // elements
    // The batch's first elements while each is an entry in its plain form, at most
    // kBatchHeadViews of them: read in place as the params were checked, so that the intake
    // takes them without reading them again. The rest begins at `after_head` in `elements`.
    std::vector<gossip::EntryView> head;
    std::size_t after_head = 0;
};

// The most elements of a batch kept as views by locate_spread_params: as many as the intake
// takes in together, so a batch holds no more of them than of the entries it takes in.
inline constexpr std::size_t kBatchHeadViews = 256;

// Reads the params of a "gossip.spread" request, `reader` at the params value (nesting
// level 1): the batch of "entries" when that is an array, else of the one "entry", sent
// by "from" when that is a string, else by "unknown". None when params holds neither
// member or is not an object. Every element is decoded and dropped at once (an entry in
// its plain form read in place, nothing built for it, the batch's head kept as views), so
// that a line is refused or answered before any of its entries is taken in; every other
// value is read, checked and dropped. A repeated member: the last one counts. After a reading
// fault the reader has failed and the result means nothing. `reader` must read the text
// that the intake will read the elements from.
std::optional<SpreadBatchText> locate_spread_params(json::Reader& reader);

// One element of a batch left in its text: an entry in its plain form read in place (its
// texts views into the batch's text), an entry read by every rule, or neither when the
// element is not an entry. Both forms of an entry read as the same entry.
using SpreadElement = std::variant<std::monostate, gossip::EntryView, gossip::GossipEntry>;

// The elements of a batch left in its text, read one at a time in batch order. The text
// was read whole by locate_spread_params, so reading it again cannot fail.
class SpreadElements {
public:
    explicit SpreadElements(const SpreadBatchText& batch) noexcept;
    // The next element; at most batch.size calls. Throws only std::bad_alloc.
    SpreadElement next();
    // Elements of the batch's head not taken yet: next() gives them without reading.
    std::size_t head_left() const noexcept { return head_.size() - next_in_head_; }
    // Bytes of the batch's text not read yet.
    std::size_t text_left() const noexcept { return reader_.remaining(); }

private:
    std::span<const gossip::EntryView> head_;  // the batch's, which outlives this
    std::size_t next_in_head_ = 0;
    json::Reader reader_;
    bool array_;
    bool first_ = true;
    gossip::SharedText last_origin_;  // the entries of one batch come from few gates
};

// The same batch read in place from a request in its plain form (as gates write it): the
// sender and the entries are views into the request's text, which must outlive the
// intake.
struct PlainSpreadBatch {
    std::string_view sender;
    std::vector<gossip::EntryView> entries;
};

// Reads the params of a "gossip.spread" request in their plain form, `reader` at the
// params value: an object with "entries" (an array of entries in their plain form) or
// "entry" (one), and "from" (a string without escapes), each at most once, no other
// member. Anything else is declined (the reader is left declined) for locate_spread_params
// to read; what is taken here, locate_spread_params and SpreadElements read as the same
// batch, every element an entry.
PlainSpreadBatch read_plain_spread_params(json::PlainReader& reader);

// A gate's delivery waits this long for the reply to a batch, then closes its connection.
inline constexpr std::chrono::milliseconds SENDER_REPLY_LIMIT{3000};

// The connection a batch came on, as the intake looks at it between entries. A thornKit
// that never answers makes each entry wait out its time limit, so a long batch can run
// far past the sender's wait; the sender then closes, and the rest of its batch would be
// checked for no one.
struct BatchSender {
    // What the sender has ended of its connection; never waits. Unset: the sender is
    // always there. Gone is a sender that reads no reply; SendingShut one that ended its
    // request that way and reads the reply.
    std::function<transport::PeerEnd()> end;
    // An end that can't be told apart (TCP) is taken for a half-close until the batch has
    // run this long, and for a sender that gave up waiting after that.
    std::chrono::milliseconds reply_limit = SENDER_REPLY_LIMIT;
};

// Runs `work` to its end away from the caller's thread and resumes the caller afterwards;
// `text_bytes` is the most request text `work` reads. (The dispatcher's offload of big lines.)
using ReadAside = std::function<asio::awaitable<void>(std::size_t text_bytes, std::function<void()> work)>;

// "gossip.spread": checks every entry of the batch with thornKit and ingests the allowed
// ones with the batch's sender as the sending peer; an element that is not an entry is
// rejected. Gives {"accepted":A,"rejected":R}. The connection of `sender` is looked at
// before each entry that is to be checked with thornKit, while it waits for its turn and
// once the turn has come: none when the sender had gone and the rest of the batch was left
// (one WARN says how many entries), as no one waits for a reply. Each check is made under
// the process's bound, the batches taking the checks in turns (thornkit_checks.hpp). Never
// throws but std::bad_alloc.
//
// A batch left in its text has its elements read as the intake reaches them, so that what
// it holds beside its text is a slice of entries at most. Without thornKit the elements up
// to the intake's next pause are read and built together, on `read_aside` when that is
// set (a big line's, so that its entries are built away from the connection's thread as
// its params were read); while thornKit is there each is read alone when reached, so that
// one entry waits for its check.
asio::awaitable<std::optional<json::Value>> take_in_spread(SpreadBatchText batch, gossip::GossipStore& store,
                                                           BatchSender sender, ReadAside read_aside = {});
// The same for a batch read in place: what it gives and does is what the other gives and
// does for the same batch left in its text.
asio::awaitable<std::optional<json::Value>> take_in_spread(PlainSpreadBatch batch, gossip::GossipStore& store,
                                                           BatchSender sender);

// Whether thornKit's socket is there now. While it is, every entry of a batch waits for
// its check, and a batch in its plain form is best left in its text too, not held as views
// of every entry.
bool thornkit_present();

// ---- Heartbeat and eviction ------------------------------------------------------------------

// The heartbeat's key is this prefix followed by the node id.
inline constexpr std::string_view kEndpointAlivePrefix = "endpoint.alive:";

// Injects the heartbeat entry "endpoint.alive:<node id>" into topic "varne" with the
// command-line gossip port, and logs the outcome: INFO when accepted, nothing for a
// duplicate (a renewal within the same second), WARN for anything else.
void inject_endpoint_alive(gossip::GossipStore& store, std::uint16_t gossip_port);

// Runs eviction_tick on the fixed schedule of `interval_secs`, the first tick at once,
// for the life of the process.
asio::awaitable<void> eviction_loop(std::shared_ptr<gossip::GossipStore> store, std::uint64_t interval_secs,
                                    std::uint16_t gossip_port);

}  // namespace quillfern::mesh
