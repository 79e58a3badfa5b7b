// The heartbeat entry's payload and one tick of the eviction loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillfern/gossip_store.hpp"
#include "quillfern/json.hpp"

namespace quillfern::mesh {

// {"capabilities":["gossip"],"gate":..,"gossip_port":..,"pid":..,"protocol":"json-rpc","version":"0.1.0"}
json::Value endpoint_alive_payload(std::string_view node_id, std::uint16_t gossip_port, std::uint32_t pid);

// One tick of the eviction loop: drops the expired entries (logging the total when any
// left), then renews the heartbeat entry.
void eviction_tick(gossip::GossipStore& store, std::uint16_t gossip_port);

}  // namespace quillfern::mesh
