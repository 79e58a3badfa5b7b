// The deliveries of every sweep: one queue of requests per peer, at most one delivery in
// flight per peer and a bounded number in all, the peers taking their turns.
#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "delivery.hpp"
#include "delivery_turns.hpp"
#include "peers.hpp"
#include "quillfern/log.hpp"
#include "quillfern/log_targets.hpp"
#include "quillfern/mesh.hpp"
#include "sweep.hpp"

namespace quillfern::mesh {

namespace {

// The skip WARN comes at most this often; the skips in between are counted in the next.
constexpr auto kSkipWarnInterval = std::chrono::seconds(1);

}  // namespace

// A request as the queues and the deliveries hold it: counted in the held bytes while
// anyone does. (A delivery may outlive the queues at teardown, so the count is shared.)
struct DeliveryQueues::Held {
    Held(Request request, std::shared_ptr<std::size_t> held_bytes) noexcept
        : payload(std::move(request.payload)), held(std::move(held_bytes)) {
        *held += payload->size();
    }
    ~Held() { *held -= payload->size(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    SharedRequest payload;
    std::shared_ptr<std::size_t> held;
};

struct DeliveryQueues::PeerTable {
    struct Peer {
        std::deque<std::shared_ptr<Held>> waiting;
        std::size_t waiting_bytes = 0;
        bool in_flight = false;
        bool in_turn = false;  // waiting for a delivery slot
        bool listed = false;   // by QUILLFERN_PEERS, in the last sweep that named it
    };
    explicit PeerTable(std::size_t deliveries) : turns(deliveries) {}

    std::unordered_map<std::string, Peer> peers;  // those with a delivery in flight or requests waiting
    DeliveryTurns turns;

    void wait_turn(const std::string& address, Peer& peer) {
        peer.in_turn = true;
        turns.wait(address, peer.listed);
    }
};

std::shared_ptr<DeliveryQueues> DeliveryQueues::create(asio::any_io_executor executor,
                                                       std::shared_ptr<gossip::GossipStore> store, SweepLimits limits) {
    return std::shared_ptr<DeliveryQueues>(new DeliveryQueues(std::move(executor), std::move(store), limits));
}

DeliveryQueues::DeliveryQueues(asio::any_io_executor executor, std::shared_ptr<gossip::GossipStore> store,
                               SweepLimits limits)
    : executor_(std::move(executor)),
      store_(std::move(store)),
      limits_(limits),
      peers_(std::make_unique<PeerTable>(limits.deliveries)),
      idle_(std::make_unique<asio::steady_timer>(executor_, asio::steady_timer::time_point::max())) {
    limits_.deliveries = std::max<std::size_t>(limits_.deliveries, 1);
}

DeliveryQueues::~DeliveryQueues() = default;

std::size_t DeliveryQueues::in_flight() const noexcept { return peers_->turns.in_flight(); }

void DeliveryQueues::add(const PeerList& list, std::vector<Request> requests) {
    const std::vector<std::string>& peers = list.addresses;
    // Who is behind is judged as the sweep begins: a peer with nothing in hand takes the
    // whole sweep (bounded by the pending list), one still busy only what the bounds allow.
    std::vector<bool> behind;
    behind.reserve(peers.size());
    for (const std::string& address : peers) {
        auto found = peers_->peers.find(address);
        behind.push_back(found != peers_->peers.end() && (found->second.in_flight || !found->second.waiting.empty()));
    }
    const std::size_t held_before = *held_bytes_;
    std::size_t sweep_bytes = 0;  // of this sweep's requests so far
    for (Request& request : requests) {
        QF_LOG(log::Level::Info, log::targets::kSpread, "Epidemic sweep: spreading gossip to peers",
               log::number("entries", request.entries), log::number("peers", peers.size()));
        const std::size_t size = request.payload->size();
        sweep_bytes += size;
        const bool room = held_before <= limits_.held_bytes && sweep_bytes <= limits_.held_bytes - held_before;
        auto held = std::make_shared<Held>(std::move(request), held_bytes_);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const std::string& address = peers[i];
            PeerTable::Peer& peer = peers_->peers[address];
            peer.listed = i < list.listed;
            if (behind[i] && !room) {
                skipped(address);
                continue;
            }
            peer.waiting.push_back(held);
            peer.waiting_bytes += size;
            // A peer that is behind keeps its newest requests: the oldest waiting go first.
            while (behind[i] && peer.waiting_bytes > limits_.peer_queue_bytes && peer.waiting.size() > 1) {
                peer.waiting_bytes -= peer.waiting.front()->payload->size();
                peer.waiting.pop_front();
                skipped(address);
            }
            if (!peer.in_flight && !peer.in_turn) peers_->wait_turn(address, peer);
        }
    }
    start_what_fits();
}

void DeliveryQueues::skipped(const std::string& peer) {
    ++skipped_unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (last_skip_warn_ != std::chrono::steady_clock::time_point{} && now - last_skip_warn_ < kSkipWarnInterval) {
        return;
    }
    QF_LOG(log::Level::Warn, log::targets::kSpread, "Gossip spread skipped for a peer that is behind",
           log::text("peer", peer), log::number("skipped", skipped_unreported_));
    skipped_unreported_ = 0;
    last_skip_warn_ = now;
}

// One turn of a peer: every request it had waiting when the turn began, one after the
// other, each let go once delivered. Gives how long the slowest delivery took.
asio::awaitable<DeliveryQueues::Duration> DeliveryQueues::deliver_turn(std::string address,
                                                                       std::vector<std::shared_ptr<Held>> requests,
                                                                       std::shared_ptr<gossip::GossipStore> store) {
    Duration slowest{};
    for (std::shared_ptr<Held>& request : requests) {
        const auto started = std::chrono::steady_clock::now();
        auto delivering = spread_to_peer(SpreadTask{address, request->payload, store});
        co_await std::move(delivering);
        slowest = std::max<Duration>(slowest, std::chrono::steady_clock::now() - started);
        request.reset();  // let go before the next delivery starts
    }
    co_return slowest;
}

void DeliveryQueues::start_what_fits() {
    while (auto address = peers_->turns.start()) {
        PeerTable::Peer& peer = peers_->peers[*address];
        peer.in_turn = false;
        peer.in_flight = true;
        // The turn takes everything waiting; what later sweeps queue waits for the next one.
        std::vector<std::shared_ptr<Held>> requests(std::make_move_iterator(peer.waiting.begin()),
                                                    std::make_move_iterator(peer.waiting.end()));
        peer.waiting.clear();
        peer.waiting_bytes = 0;
        asio::co_spawn(executor_, deliver_turn(*address, std::move(requests), store_),
                       [self = shared_from_this(), address = *address, started = std::chrono::steady_clock::now()](
                           const std::exception_ptr&, Duration slowest) {
                           self->delivery_ended(address, std::chrono::steady_clock::now() - started, slowest);
                       });
    }
}

void DeliveryQueues::delivery_ended(const std::string& address, Duration took, Duration slowest) {
    peers_->turns.ended(address, took, slowest);
    auto found = peers_->peers.find(address);
    if (found != peers_->peers.end()) {
        PeerTable::Peer& peer = found->second;
        peer.in_flight = false;
        if (peer.waiting.empty()) {
            peers_->peers.erase(found);  // a peer no sweep names any more leaves nothing behind
        } else {
            peers_->wait_turn(address, peer);  // charged what this turn took
        }
    }
    start_what_fits();
    if (in_flight() == 0 && !peers_->turns.anyone_waiting()) idle_->cancel();
}

asio::awaitable<void> DeliveryQueues::idle() {
    while (in_flight() != 0 || peers_->turns.anyone_waiting()) {
        asio::error_code ignored;
        idle_->expires_at(asio::steady_timer::time_point::max());
        co_await idle_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace quillfern::mesh
