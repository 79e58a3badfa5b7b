/*
 * Accepts a new connection by reading its first bytes and choosing how to serve it. `signalled`
 * fills a LineReader once, and `follow_signal` then looks at the first buffered byte. A signal
 * byte followed by a type byte either gets the fixed probe reply or, once both bytes are consumed,
 * goes to the JSON-RPC line loop. Either reserved byte has its 5 or 7 signal bytes dropped before
 * the line loop, a printable ASCII byte is kept and served as JSON-RPC, and any other byte ends
 * the connection after a warning. The one reader is moved along the whole path, so bytes read past
 * the signal stay buffered for the line loop. `handle_connection` wraps the chain in
 * `detail::until_exit`.
 */
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "connection_detail.hpp"
#include "quillfern/connection.hpp"
#include "quillfern/log.hpp"
#include "quillfern/log_targets.hpp"
#include "quillfern/no_throw.hpp"

namespace quillfern::server {

namespace {

using line_reader::LineReader;

constexpr std::uint8_t kSignalByte = 0xEC;
constexpr std::uint8_t kReserved4 = 0xED;
constexpr std::uint8_t kReserved6 = 0xEE;
constexpr std::uint8_t kProbeType = 0x00;
constexpr std::uint8_t kJsonRpcType = 0x01;

// Callers first make sure `index` is within the buffered bytes, by a fill or an `ensure`, since
// nothing here checks the bound.
std::uint8_t byte_at(const LineReader& reader, std::size_t index) {
    return static_cast<std::uint8_t>(reader.buffered()[index]);
}

asio::awaitable<void> write_probe_reply(transport::TransportStream& stream) {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(kProbeReply), kNoThrow);
    (void)written;
    if (ec) {
        QF_LOG(log::Level::Warn, log::targets::kServer,
               fmt::format("Probe write error: {}", IoError::from_error_code(ec).message()));
    }
}

asio::awaitable<void> follow_signal(LineReader reader, std::shared_ptr<gossip::GossipStore> store) {
    const std::uint8_t first = byte_at(reader, 0);

    if (first == kSignalByte) {
        // Waits until two bytes are buffered; an error or a stream that ends first gives no
        // protocol type.
        auto complete = co_await reader.ensure(2);
        if (!complete || !*complete) co_return;  // no protocol type: closed silently
        const std::uint8_t type = byte_at(reader, 1);
        if (type == kProbeType) {
            // The type byte is never consumed here, and the connection ends once the probe reply
            // is written.
            co_await write_probe_reply(reader.stream());
        } else if (type == kJsonRpcType) {
            reader.consume(2);
            co_await detail::serve_jsonrpc_lines(std::move(reader), std::move(store));
        } else {
            QF_LOG(log::Level::Warn, log::targets::kServer,
                   fmt::format("Unsupported duskLatch protocol type: 0x{:02X}", type));
        }
        co_return;
    }

    if (first == kReserved4 || first == kReserved6) {
        // The signal and its reserved bytes are dropped unread, a newline among them included.
        const std::size_t signal_bytes = first == kReserved4 ? 5 : 7;
        // For example, a first byte of 0xED needs 5 buffered bytes and 0xEE needs 7, all of them
        // consumed at once.
        auto complete = co_await reader.ensure(signal_bytes);
        if (!complete || !*complete) co_return;
        reader.consume(signal_bytes);
        co_await detail::serve_jsonrpc_lines(std::move(reader), std::move(store));
        co_return;
    }

    if (first >= 0x20 && first <= 0x7E) {
        QF_LOG(log::Level::Warn, log::targets::kServer,
               fmt::format("Legacy unsignalled connection (first byte 0x{:02X}) — accepting as JSON-RPC for "
                           "rolling-deploy compatibility",
                           first));
        // The byte stays buffered as the first character of the first line. A stream that
        // ends right after it leaves nothing to answer.
        if (reader.buffered().size() == 1) {
            // With only the printable byte buffered, one more read tells a peer that closed right
            // after it from one still sending.
            auto more = co_await reader.fill();
            if (!more) {
                QF_LOG(log::Level::Warn, log::targets::kServer, fmt::format("Read error: {}", more.error().message()));
                co_return;
            }
            if (*more == 0) co_return;
        }
        co_await detail::serve_jsonrpc_lines(std::move(reader), std::move(store));
        co_return;
    }

    QF_LOG(log::Level::Warn, log::targets::kServer,
           fmt::format("Unknown first byte 0x{:02X} — dropping connection", first));
}

asio::awaitable<void> signalled(transport::TransportStream stream, std::shared_ptr<gossip::GossipStore> store) {
    LineReader reader(std::move(stream));
    auto received = co_await reader.fill();
    if (!received) {
        QF_LOG(log::Level::Warn, log::targets::kServer,
               fmt::format("Connection read error: {}", received.error().message()));
        co_return;
    }
    // A zero-byte fill is an orderly close before any byte arrived.
    if (*received == 0) co_return;  // closed before sending anything
    co_await follow_signal(std::move(reader), std::move(store));
}

}  // namespace

asio::awaitable<void> handle_connection(transport::TransportStream stream, std::shared_ptr<gossip::GossipStore> store) {
    return detail::until_exit(signalled(std::move(stream), std::move(store)));
}

}  // namespace quillfern::server
