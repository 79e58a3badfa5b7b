// The requests of the registration task: the announcement to the quorvel API and the
// "ipc.register" line for reedHorn, kept to the module and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quillfern/json.hpp"
#include "quillfern/sibling_client.hpp"

namespace quillfern::announce {

// The socket path with every ".sock" replaced by ".tarpc.sock", left to right.
std::string tarpc_socket_of(std::string_view socket_path);

// The "wendle.announce" request line (compact JSON and one newline).
std::string wendle_announce_line(std::string_view service, std::string_view socket_path, std::uint16_t gossip_port,
                                 std::uint32_t pid);

// One "wendle.announce" exchange with the quorvel API, within the limits of every
// outgoing exchange; every outcome ends in one log event.
asio::awaitable<void> announce_to_quorvel(std::string service, std::string socket_path, std::string family,
                                          sibling_client::Limits limits = {});

// The "ipc.register" request line (compact JSON and one newline).
std::string ipc_register_line(std::string_view service, const json::Value& endpoint);

}  // namespace quillfern::announce
