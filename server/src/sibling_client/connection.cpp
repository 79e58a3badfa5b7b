/*
 * Client side of a connection to a sibling server, reached through a Unix path or a TCP address.
 * Each operation races its work against a steady_timer set from one field of Limits: connect for
 * open, write for writes, reply for reads. The line reader owns the stream, so writes and the
 * half-close reach the socket through reader_.stream(). read_line maps reader errors, timeouts and
 * end of stream to Failure kinds. read_until_end returns whatever arrived before the deadline or
 * end of input, cut to reply_cap.
 */
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "quillfern/no_throw.hpp"
#include "quillfern/sibling_client.hpp"

namespace quillfern::sibling_client {

namespace {

using namespace asio::experimental::awaitable_operators;
using transport::TransportStream;

// Every timeout, whether from connect, write or read, produces this same Failure text.
Failure timed_out() { return Failure{FailureKind::TimedOut, std::string(kTimedOutText)}; }
Failure io_failure(const IoError& error) { return Failure{FailureKind::Io, error.message()}; }

asio::awaitable<Expected<TransportStream, IoError>> connect_to(Target target) {
    if (auto* unix_path = std::get_if<UnixPath>(&target)) {
        const transport::TransportEndpoint endpoint{transport::Uds{std::move(unix_path->path)}};
        co_return co_await endpoint.connect();
    }
    // The target is a TcpAddress when it is not a UnixPath; the variant is assumed to hold one of
    // the two.
    co_return co_await transport::connect_tcp(std::move(std::get<TcpAddress>(target).host_port));
}

}  // namespace

// reply_cap caps both the length of one line and what read_until_end keeps.
Connection::Connection(TransportStream stream, Limits limits)
    : limits_(limits), reader_(std::move(stream), limits.reply_cap) {}

asio::awaitable<Expected<Connection, Failure>> Connection::open(Target target, Limits limits) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limits.connect);
    auto connecting = connect_to(std::move(target));
    auto expiry = timer.async_wait(kNoThrow);
    // Index 1 means the timer finished first; operator|| then cancels the pending connect.
    auto outcome = co_await (std::move(connecting) || std::move(expiry));
    if (outcome.index() == 1) co_return unexpected(timed_out());
    auto connected = std::move(std::get<0>(outcome));
    if (!connected) co_return unexpected(io_failure(connected.error()));
    co_return Connection(std::move(connected.value()), limits);
}

asio::awaitable<Expected<void, Failure>> Connection::write(std::string_view bytes) {
    const std::array<std::string_view, 1> pieces{bytes};
    co_return co_await write_all(pieces);
}

// The pieces go out as one gather write. For example, "ab" and "cde" make two buffers with total
// 5; a result of 3 bytes with no error code becomes the "write zero" failure.
asio::awaitable<Expected<void, Failure>> Connection::write_all(std::span<const std::string_view> pieces) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    std::size_t total = 0;
    for (std::string_view piece : pieces) {
        buffers.push_back(asio::buffer(piece.data(), piece.size()));
        total += piece.size();
    }
    // One timer covers the whole gather write, so limits_.write bounds all pieces together, not
    // each piece.
    asio::steady_timer timer(reader_.stream().get_executor(), limits_.write);
    auto writing = asio::async_write(reader_.stream(), buffers, kNoThrow);
    auto expiry = timer.async_wait(kNoThrow);
    auto outcome = co_await (std::move(writing) || std::move(expiry));
    if (outcome.index() == 1) co_return unexpected(timed_out());
    auto [ec, written] = std::get<0>(outcome);
    if (ec) co_return unexpected(io_failure(IoError::from_error_code(ec)));
    if (written < total) co_return unexpected(Failure{FailureKind::Io, "write zero"});
    co_return Expected<void, Failure>{};
}

// Closes only the sending side so the peer sees end of input; any error is discarded.
void Connection::shutdown_send() noexcept {
    std::error_code ignored;
    reader_.stream().shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<Expected<std::string, Failure>> Connection::read_line() {
    // The deadline is fixed once, so one read_line call waits at most limits_.reply in total,
    // however many partial reads it takes.
    const auto deadline = line_reader::LineReader::Clock::now() + limits_.reply;
    auto line = co_await reader_.read_line(deadline);
    if (!line) {
        const auto& error = line.error();
        switch (error.kind) {
            case line_reader::LineError::Kind::InvalidUtf8:
                co_return unexpected(Failure{FailureKind::InvalidUtf8, error.error.message()});
            case line_reader::LineError::Kind::TooLong:
                co_return unexpected(
                    Failure{FailureKind::TooLong, fmt::format("reply longer than {} bytes", limits_.reply_cap)});
            // Io falls out of the switch to the shared io_failure return below.
            case line_reader::LineError::Kind::Io: break;
        }
        co_return unexpected(io_failure(error.error));
    }
    // An engaged outer result with no line inside means the deadline passed.
    if (!*line) co_return unexpected(timed_out());
    if ((*line)->empty()) co_return unexpected(Failure{FailureKind::Closed, "end of stream"});
    co_return std::string(**line);
}

asio::awaitable<void> Connection::fill_to_end() {
    // Stops once reply_cap bytes are buffered, or on a read error or end of stream.
    while (reader_.buffered().size() < limits_.reply_cap) {
        auto count = co_await reader_.fill();
        if (!count || *count == 0) co_return;  // a read error or the end of the stream
    }
}

asio::awaitable<std::string> Connection::read_until_end() {
    asio::steady_timer timer(reader_.stream().get_executor(), limits_.reply);
    auto filling = fill_to_end();
    auto expiry = timer.async_wait(kNoThrow);
    // The race's result is ignored: a timeout is not a failure here, and whatever was buffered is
    // still returned.
    co_await (std::move(filling) || std::move(expiry));
    const std::string_view received = reader_.buffered();
    // A fill can overshoot the cap, so the result is cut: with a reply_cap of 4096 and 5000 bytes
    // buffered, the first 4096 bytes are returned.
    co_return std::string(received.substr(0, limits_.reply_cap));
}

}  // namespace quillfern::sibling_client
