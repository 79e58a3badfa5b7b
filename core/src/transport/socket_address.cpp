// Socket addresses built from text: Unix-domain paths and IP socket-address literals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "quillfern/transport.hpp"
#include "sockets.hpp"

namespace quillfern::transport {

Expected<SocketAddress, IoError> unix_socket_address(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return unexpected(IoError(IoErrorKind::InvalidInput, "paths must not contain interior null bytes"));
    }
    sockaddr_un address{};
    // The test uses >= so one byte of sun_path always stays free for the terminator: with a
    // 108-byte sun_path, a 107-byte path is the longest accepted.
    if (path.size() >= sizeof(address.sun_path)) {
        return unexpected(IoError(IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
    }
    address.sun_family = AF_UNIX;
    // memcpy copies no terminator; the zero after the path comes from the value-initialised
    // address.
    std::memcpy(address.sun_path, path.data(), path.size());
    // The terminating NUL counts for a named path; an empty path is the bare family.
    std::size_t length = offsetof(sockaddr_un, sun_path) + path.size() + (path.empty() ? 0 : 1);
    // For "a/b" the length is offsetof(sun_path) plus 4; for "" it is offsetof(sun_path) alone.
    return SocketAddress(&address, length);
}

namespace {

// A decimal port: digits only (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_literal_port(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Each digit is checked as soon as it is added, so the value never exceeds 65535*10+9,
        // which fits 32 bits: "000080" gives 80, and "65536" fails at its fifth digit.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A decimal IPv6 scope id: digits only, fitting 32 bits.
std::optional<std::uint32_t> parse_scope_id(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // The 64-bit accumulator holds 4294967295*10+9 before the check, so "4294967296" is
        // refused and does not wrap.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<SocketAddress> parse_v6_literal(std::string_view text) {
    // "[" address ("%" scope)? "]:" port
    auto close = text.find(']');
    // The first ']' must be followed by ':': "[::1]" fails here, and "[::1]:" fails later on its
    // empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // The leading '[' is skipped without a check; only parse_socket_address_literal calls this,
    // after it has seen that '['.
    std::string_view inside = text.substr(1, close - 1);
    auto port = parse_literal_port(text.substr(close + 2));
    if (!port) return std::nullopt;

    std::uint32_t scope = 0;
    // The first '%' splits off the scope, which must be all digits: "[fe80::1%2]:80" gives scope
    // 2, and an interface name is refused.
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
        auto parsed_scope = parse_scope_id(inside.substr(percent + 1));
        if (!parsed_scope) return std::nullopt;
        scope = *parsed_scope;
        inside = inside.substr(0, percent);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // The std::string copy gives inet_pton a NUL-terminated address that ends at the bracket, not
    // at the end of the whole text.
    if (::inet_pton(AF_INET6, std::string(inside).c_str(), &address.sin6_addr) != 1) return std::nullopt;
    address.sin6_port = htons(*port);
    address.sin6_scope_id = scope;
    return SocketAddress(&address, sizeof(address));
}

std::optional<SocketAddress> parse_v4_literal(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_literal_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // inet_pton takes exactly four decimal octets, each at most 255, without leading zeros.
    if (::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &address.sin_addr) != 1) return std::nullopt;
    address.sin_port = htons(*port);
    return SocketAddress(&address, sizeof(address));
}

}  // namespace

std::optional<SocketAddress> parse_socket_address_literal(std::string_view text) {
    // A NUL inside the text would cut the C strings handed to inet_pton short, so any text holding
    // one is refused here.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // Only a leading '[' selects IPv6; every other text is tried as IPv4.
    if (!text.empty() && text.front() == '[') return parse_v6_literal(text);
    return parse_v4_literal(text);
}

}  // namespace quillfern::transport
