// The transport's steps below its endpoints: socket addresses, and binding or connecting to
// the first of several. Only the transport and its tests use them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quillfern/expected.hpp"
#include "quillfern/io_error.hpp"
#include "quillfern/transport.hpp"

namespace quillfern::transport {

// The address of a Unix-domain socket path, never truncated. Invalid input for a path
// holding a NUL byte ("paths must not contain interior null bytes") or one of 108 bytes
// or more ("path must be shorter than SUN_LEN").
Expected<SocketAddress, IoError> unix_socket_address(std::string_view path);

// A complete socket-address literal: "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port").
// None for any other text (host names, "::1:80", signs or blanks around the port).
std::optional<SocketAddress> parse_socket_address_literal(std::string_view text);

// Binds and listens on the first address that allows it, trying them in order
// (Unix-domain: the platform's largest backlog; IP: address reuse, backlog 128).
// The last address's error when all fail; "could not resolve to any address" for none.
Expected<TransportListener, IoError> listen_on_first(const asio::any_io_executor& executor,
                                                     std::span<const SocketAddress> addresses);
// Connects to the first address that accepts, trying them in order; errors as above.
asio::awaitable<Expected<TransportStream, IoError>> connect_to_first(std::span<const SocketAddress> addresses);

}  // namespace quillfern::transport
