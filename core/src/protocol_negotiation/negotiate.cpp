/*
 * Reads the client's first line from the stream and answers a protocol offer on that same stream.
 * negotiate waits for one line until a deadline built from the time limit. If the line starts with
 * the offer prefix, it splits the comma list and picks the first offered protocol that is also
 * accepted. It then writes the answer line back. A read error, an overrun time limit, a missing
 * prefix or no common protocol all end with no protocol rather than an error; only a failed write
 * is reported as one.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quillfern/log.hpp"
#include "quillfern/log_targets.hpp"
#include "quillfern/no_throw.hpp"
#include "quillfern/protocol_negotiation.hpp"
#include "quillfern/text.hpp"

namespace quillfern::protocol_negotiation {

namespace {

using line_reader::LineError;
using line_reader::LineReader;

constexpr std::string_view kOfferPrefix = "PROTOCOLS: ";
constexpr std::string_view kAnswerPrefix = "PROTOCOL: ";

// Now plus the time limit; none when the sum does not fit the clock.
std::optional<LineReader::Clock::time_point> deadline_after(std::uint64_t timeout_ms) {
    using Clock = LineReader::Clock;
    const auto now = Clock::now();
    // Milliseconds left before the clock's last point. A limit beyond that gives no deadline, and
    // read_line then waits without any limit.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (room.count() < 0 || timeout_ms > static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
}

// The client's names in its order, unknown and empty ones left out.
std::vector<IpcProtocol> offered_protocols(std::string_view list) {
    std::vector<IpcProtocol> offered;
    for (;;) {
        // On the last piece find gives npos, so substr takes the rest. "a,,b" tries "a", "" and
        // "b" in turn, and a trailing comma leaves one empty piece.
        const auto comma = list.find(',');
        if (auto protocol = IpcProtocol::parse(list.substr(0, comma))) offered.push_back(*protocol);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return offered;
}

}  // namespace

std::uint64_t negotiate_timeout() {
    const auto value = text::env_utf8("NEGOTIATE_TIMEOUT_MS");
    if (!value) return kDefaultNegotiateTimeoutMs;
    // An unset variable or a value that parse_u64 rejects both fall back to the default.
    auto parsed = text::parse_u64(*value);
    return parsed ? *parsed : kDefaultNegotiateTimeoutMs;
}

asio::awaitable<Expected<std::optional<IpcProtocol>, IoError>> negotiate(LineReader& reader,
                                                                         std::span<const IpcProtocol> accepted,
                                                                         std::uint64_t timeout_ms) {
    using Outcome = std::optional<IpcProtocol>;
    auto read = co_await reader.read_line(deadline_after(timeout_ms));
    if (!read) {
        // A line too long to hold is left to the line loop, which ends the connection.
        if (read.error().kind != LineError::Kind::TooLong) {
            QF_LOG(log::Level::Warn, log::targets::kProtocolNegotiation,
                   fmt::format("negotiation read error: {}", read.error().error.message()));
        }
        co_return Outcome{};
    }
    if (!*read || (*read)->empty()) co_return Outcome{};  // time limit passed, or end of stream

    // The line read still ends in its newline; it is trimmed before the prefix check and before
    // the last name is parsed.
    const std::string_view line = text::trim(**read);
    if (!line.starts_with(kOfferPrefix)) {
        QF_LOG(log::Level::Warn, log::targets::kProtocolNegotiation, "no protocol negotiation, assuming JSON-RPC");
        co_return Outcome{};
    }
    const auto offered = offered_protocols(line.substr(kOfferPrefix.size()));
    // The client's order decides: the first offered name that is also accepted wins, whatever
    // order the accepted list has.
    const auto chosen = std::find_if(offered.begin(), offered.end(), [&](IpcProtocol protocol) {
        return std::find(accepted.begin(), accepted.end(), protocol) != accepted.end();
    });
    // With no common protocol nothing is written back.
    if (chosen == offered.end()) co_return Outcome{};

    const IpcProtocol protocol = *chosen;
    const std::string answer = fmt::format("{}{}\n", kAnswerPrefix, protocol.text());
    // The answer goes straight to the stream, not through the reader. Bytes the reader already
    // buffered after the offer line stay there for the next read_line.
    auto [ec, written] = co_await asio::async_write(reader.stream(), asio::buffer(answer), kNoThrow);
    (void)written;
    if (ec) co_return unexpected(IoError::from_error_code(ec));
    QF_LOG(log::Level::Info, log::targets::kProtocolNegotiation, fmt::format("server negotiated: {}", protocol.text()));
    co_return Outcome{protocol};
}

}  // namespace quillfern::protocol_negotiation
