// How this gate makes itself known to its siblings: the announcement to the quorvel API
// and the registration with reedHorn. (The heartbeat entry it keeps in the store is the
// mesh's.) Every event is logged under the target "quillfern_server::announce".
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quillfern/json.hpp"
#include "quillfern/sibling_client.hpp"

namespace quillfern::announce {

// The family whose quorvel API socket is looked for when no family id is given.
inline constexpr std::string_view kDefaultFamily = "tarnWendle";

// ---- Registration with reedHorn ------------------------------------------------------

// The registration task of a Unix-domain main socket: the announcement to the quorvel
// API, then one "ipc.register" exchange with reedHorn, each within `limits`. Never
// fails; every outcome is logged.
asio::awaitable<void> register_with_reedhorn(std::string service, std::string socket_path, std::string family,
                                             std::string service_again, json::Value endpoint,
                                             sibling_client::Limits limits = {});

}  // namespace quillfern::announce
