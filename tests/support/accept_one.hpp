// Test support: the server side of one connection on a bound TransportListener, for tests
// of what runs on a connection rather than of accepting (the server's one accept path is
// tested on its own).
#pragma once

#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quillfern/expected.hpp"
#include "quillfern/io_error.hpp"
#include "quillfern/transport.hpp"

namespace quillfern::testing {

// The next connection, waiting for one.
inline asio::awaitable<Expected<transport::TransportStream, IoError>> accept_one(
    transport::TransportListener& listener) {
    std::error_code ec;
    transport::TransportStream stream = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(IoError::from_error_code(ec));
    co_return std::move(stream);
}

}  // namespace quillfern::testing
