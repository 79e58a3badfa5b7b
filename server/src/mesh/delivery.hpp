// Delivery of one request to one peer: the direct road, else reedHorn's relay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quillfern/expected.hpp"
#include "quillfern/gossip_store.hpp"
#include "quillfern/sibling_client.hpp"

namespace quillfern::mesh {

// One request's bytes: one immutable buffer shared by the sweep's deliveries of it.
using SharedRequest = std::shared_ptr<const std::string>;

struct SpreadTask {
    std::string peer;  // the gossip address as the peer list holds it
    SharedRequest payload;
    std::shared_ptr<gossip::GossipStore> store;
};

// The direct road: a TCP connection to the peer, the signal bytes, the request and a
// newline, then at most one reply line. Gives the accepted count the reply reports
// (0 for any reply that can't be read), or the error text of a failed connect or write.
asio::awaitable<Expected<std::uint32_t, std::string>> spread_via_tcp(std::string peer, SharedRequest payload,
                                                                     sibling_client::Limits limits = {});

// The relay road: reedHorn's "gossip.relay" naming the peer as its target, with the
// request nested as its "payload". The payload is a sweep's request, compact JSON of
// our own writer, so it is written into the line as it stands (parsed and written again
// it would give the same bytes). Gives the accepted count, or the error text of the step
// that failed.
asio::awaitable<Expected<std::uint32_t, std::string>> spread_via_relay(std::string peer, SharedRequest payload,
                                                                       sibling_client::Limits limits = {});

// The body of one delivery task: the direct road, else the relay road; a delivery is
// recorded in the store's peer statistics under the peer's address. Never throws.
asio::awaitable<void> spread_to_peer(SpreadTask task);

}  // namespace quillfern::mesh
