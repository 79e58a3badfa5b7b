// The nonces of entries created on this gate.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillfern::gossip::detail {

// A nonce's digits without a string of their own: 32 hexadecimal digits of the wall clock
// in nanoseconds, 8 of the process id and 8 of a process-wide counter (as many as it takes
// once the counter passes 32 bits).
struct NonceDigits {
    char digits[56];
    std::uint8_t size = 0;
    std::string_view text() const noexcept { return {digits, size}; }
};
// The next nonce, stamped with a wall-clock reading in nanoseconds since the Unix epoch.
NonceDigits nonce_digits(std::uint64_t nanoseconds);

}  // namespace quillfern::gossip::detail
