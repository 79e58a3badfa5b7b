// Who the peers of a sweep are: the listed ones and those reedHorn names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillfern/json.hpp"
#include "quillfern/sibling_client.hpp"

namespace quillfern::mesh {

// The gossip address of one of reedHorn's peer records: the host of its "addr",
// "address" or "endpoint" (the first present; if that one is not a string, the first
// usable "endpoint" of "paths"), ':' and `gossip_port`. None for loopback hosts and
// records without a usable host.
std::optional<std::string> peer_gossip_addr(const json::Value& record, std::uint16_t gossip_port);

// One "mesh.peers" exchange with reedHorn at `socket_path`: the addresses its reply
// names (non-empty), or none. (Tests may shorten the limits.)
asio::awaitable<std::optional<std::vector<std::string>>> query_mesh_peers(std::string socket_path,
                                                                          sibling_client::Limits limits = {});

// At most this many peers are taken from one "mesh.peers" answer: a sibling naming tens
// of thousands would otherwise cost a delivery and a warning each on every sweep.
inline constexpr std::size_t kMaxReedhornPeers = 1024;

// The peers of one sweep: the items of QUILLFERN_PEERS as listed (duplicates kept), then
// the addresses reedHorn names that are not listed yet, in its order, up to
// kMaxReedhornPeers of them (a WARN says how many more were left out).
struct PeerList {
    std::vector<std::string> addresses;
    std::size_t listed = 0;  // the first this many are QUILLFERN_PEERS's items, the rest learned
};
// Finds the peers of one sweep. Never fails.
asio::awaitable<PeerList> discover_peers();

}  // namespace quillfern::mesh
