// Where one JSON value ends in a text, found by matching brackets outside strings, without
// reading what is inside: for a reader that takes a value's extent first and reads the
// value later, by every rule, with a reader of its own.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillfern/json.hpp"

namespace quillfern::json {

namespace {

// Whether the quote at `at` is escaped: preceded by an odd run of backslashes.
bool escaped(std::string_view text, std::size_t at) noexcept {
    std::size_t backslashes = 0;
    while (at > backslashes && text[at - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

// The closing quote of the string whose opening quote is at `open`, or npos. Eight bytes
// are looked at at once while none of them is a quote.
std::size_t closing_quote(std::string_view text, std::size_t open) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    std::size_t i = open + 1;
    for (;;) {
        while (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            const std::uint64_t quotes = word ^ (kOnes * '"');
            if (((quotes - kOnes) & ~quotes & kHighs) != 0) break;  // a quote among them
            i += 8;
        }
        while (i < text.size() && text[i] != '"') ++i;
        if (i >= text.size()) return std::string_view::npos;
        if (!escaped(text, i)) return i;
        ++i;
    }
}

// What a byte means to the scan inside a container: only strings and brackets count.
enum ByteKind : std::uint8_t { kOther, kQuote, kOpen, kClose };

constexpr std::array<ByteKind, 256> kByteKinds = [] {
    std::array<ByteKind, 256> kinds{};
    kinds['"'] = kQuote;
    kinds['['] = kinds['{'] = kOpen;
    kinds[']'] = kinds['}'] = kClose;
    return kinds;
}();

// The bytes that can follow a number or a literal.
bool ends_scalar(char c) noexcept {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<std::size_t> value_end(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '"') {
        const std::size_t quote = closing_quote(text, at);
        if (quote == std::string_view::npos) return std::nullopt;
        return quote + 1;
    }
    if (kByteKinds[static_cast<unsigned char>(text[at])] != kOpen) {
        std::size_t i = at;
        while (i < text.size() && !ends_scalar(text[i])) ++i;
        return i;
    }
    std::size_t depth = 1;
    std::size_t i = at + 1;
#if defined(__SSE2__)
    // Sixteen bytes at a time while they hold no backslash: the quotes give which bytes are
    // inside strings (each quote flips it), so only the brackets outside them are counted.
    bool in_string = false;
    while (text.size() - i >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        auto mask = [&bytes](char c) {
            return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
        };
        if (mask('\\') != 0) break;
        const std::uint32_t quotes = mask('"');
        std::uint32_t inside = quotes;  // set from each opening quote up to its closing one
        inside ^= inside << 1;
        inside ^= inside << 2;
        inside ^= inside << 4;
        inside ^= inside << 8;
        if (in_string) inside = ~inside;
        const std::uint32_t opens = (mask('[') | mask('{')) & ~inside & 0xFFFFu;
        const std::uint32_t closes = (mask(']') | mask('}')) & ~inside & 0xFFFFu;
        // Brackets are few next to the bytes of strings: each is looked at.
        for (std::uint32_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
            const auto bit = static_cast<std::size_t>(std::countr_zero(brackets));
            if ((opens >> bit) & 1u) {
                ++depth;
            } else if (--depth == 0) {
                return i + bit + 1;
            }
        }
        in_string = ((inside >> 15) & 1u) != 0;  // the last byte's state, quotes included
        i += 16;
    }
    // A block with a backslash, or the last bytes: one at a time from here, from inside
    // the string the blocks ended in when they did.
    if (in_string) {
        i = closing_quote(text, i - 1);
        if (i == std::string_view::npos) return std::nullopt;
        ++i;
    }
#endif
    for (; i < text.size(); ++i) {
        switch (kByteKinds[static_cast<unsigned char>(text[i])]) {
            case kOther: break;
            case kQuote:
                i = closing_quote(text, i);
                if (i == std::string_view::npos) return std::nullopt;
                break;
            case kOpen: ++depth; break;
            case kClose:
                if (--depth == 0) return i + 1;
                break;
        }
    }
    return std::nullopt;
}

}  // namespace quillfern::json
