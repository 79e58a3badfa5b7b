#include "envelope.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quillfern/rpc_types.hpp"

namespace quillfern::dispatch::detail {

namespace {

// Reads params that a later params member replaces, and drops them: no method reads them,
// so they are checked here, within what the line's memory budget has left after `used`.
// Gives what they took of it, or none when they are not one JSON value.
std::optional<std::size_t> drop_replaced_params(std::string_view params, std::size_t used) {
    json::Reader reader(params, json::kMaxBuildBytes - used);
    rpc_types::drop_value(reader, 1);
    if (reader.failed() || !reader.finish()) return std::nullopt;
    return reader.built_bytes();
}

}  // namespace

std::optional<Envelope> read_envelope(std::string_view line) {
    using namespace std::string_view_literals;
    json::Reader reader(line);
    Envelope envelope;
    if (reader.peek_token() != '{') {
        rpc_types::drop_value(reader, 0);
        if (reader.failed() || !reader.finish()) return std::nullopt;
        envelope.built_bytes = reader.built_bytes();
        return envelope;
    }
    reader.advance();
    std::string key_scratch;        // a key with escapes, decoded
    std::size_t dropped_bytes = 0;  // taken by params that a later member replaced
    for (bool first = true; reader.has_next_key(first); first = false) {
        reader.advance();  // the key's opening quote
        const std::string_view key = reader.read_string_view(key_scratch);
        if (reader.failed() || !reader.read_colon()) return std::nullopt;
        if (key == "method"sv) {
            // A method that is not a string names no method.
            envelope.method = rpc_types::read_string_member(reader, 1).value_or(std::string());
        } else if (key == "id"sv) {
            envelope.id = reader.read_value(1);
        } else if (key == "params"sv) {
            if (envelope.params) {
                const auto dropped = drop_replaced_params(*envelope.params, reader.built_bytes() + dropped_bytes);
                if (!dropped) return std::nullopt;
                dropped_bytes += *dropped;
            }
            static_cast<void>(reader.peek_token());  // past the white space before the value
            const std::size_t start = reader.offset();
            const std::optional<std::size_t> end = json::value_end(line, start);
            if (!end) return std::nullopt;
            envelope.params = line.substr(start, *end - start);
            for (std::size_t i = start; i < *end; ++i) reader.advance();  // the reader steps over them
        } else {
            static_cast<void>(rpc_types::read_string_member(reader, 1));
        }
        if (reader.failed()) return std::nullopt;
    }
    if (reader.failed() || !reader.close_object() || !reader.finish()) return std::nullopt;
    envelope.built_bytes = reader.built_bytes() + dropped_bytes;
    return envelope;
}

std::optional<PlainRequest> PlainRequest::open(std::string_view line) noexcept {
    if (line.size() > kMaxPlainLineBytes) return std::nullopt;
    // The members before the params are read from the line's head alone: the reader
    // declines what goes on past it.
    PlainRequest request(line.substr(0, std::min(line.size(), kMaxPlainHeadBytes)));
    // The walk stops at the params, which the method's plain reader reads from the whole line.
    request.members_.walk(request.reader_, [&request](std::size_t member) {
        if (member == kParams) return false;
        request.read_member(member);
        return true;
    });
    if (request.reader_.declined() || !request.members_.has(kParams) || !request.members_.has(kMethod)) {
        return std::nullopt;
    }
    request.reader_ = json::PlainReader(line, request.reader_.offset());
    return request;
}

void PlainRequest::read_member(std::size_t member) noexcept {
    switch (member) {
        case kJsonrpc: static_cast<void>(reader_.string()); return;
        case kMethod: method_ = reader_.string(); return;
        case kId: break;
        default: reader_.decline(); return;
    }
    const int next = reader_.peek();
    if (next == '"') {
        id_kind_ = IdKind::String;
        id_text_ = reader_.string();
    } else if (next == 'n') {
        if (reader_.canonical_value(0) != "null") reader_.decline();
    } else {
        id_kind_ = IdKind::Number;
        id_number_ = reader_.unsigned_integer();
    }
}

bool PlainRequest::finish() noexcept {
    if (reader_.declined()) return false;
    return members_.walk(reader_, [this](std::size_t member) {
        read_member(member);
        return true;
    }) && reader_.at_end();
}

json::Value PlainRequest::id() const {
    switch (id_kind_) {
        case IdKind::Number: return json::Value(id_number_);
        case IdKind::String: return json::Value(std::string(id_text_));
        case IdKind::Null: break;
    }
    return json::Value();
}

}  // namespace quillfern::dispatch::detail
