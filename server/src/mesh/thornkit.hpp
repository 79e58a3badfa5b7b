// The thornKit check of one entry.
#pragma once

#include <asio/awaitable.hpp>

#include "quillfern/gossip_entry.hpp"

namespace quillfern::mesh {

// Asks thornKit ("metadata.analyze") about one entry on a fresh connection; true for
// allowed. Only an explicit verdict "deny" or "reject" refuses; whatever can't be asked
// or read counts as allowed. Never throws.
asio::awaitable<bool> validate_with_thornkit(const gossip::GossipEntry& entry);

}  // namespace quillfern::mesh
