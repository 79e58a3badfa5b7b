// Where the main socket listens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillfern/transport.hpp"

namespace quillfern::server {

// The override if given; else TCP 127.0.0.1:0 when WENDLE_BIND_MODE is exactly
// "tcp_only"; else the Unix socket runtime_dir()/quillfern[-family].sock.
transport::TransportEndpoint choose_endpoint(const std::optional<transport::TransportEndpoint>& override_endpoint,
                                             const std::optional<std::string>& family_id, std::string_view service);

}  // namespace quillfern::server
