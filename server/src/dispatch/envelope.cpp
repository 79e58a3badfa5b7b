#include "envelope.hpp"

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
    PlainRequest request(line);
    json::PlainReader& reader = request.reader_;
    if (!reader.take('{')) return std::nullopt;
    for (bool first = true;; first = false) {
        if (!first && !reader.take(',')) return std::nullopt;
        const std::string_view name = reader.name();
        if (reader.declined()) return std::nullopt;
        if (name == "params") {
            if (!request.has_method_) return std::nullopt;
            return request;
        }
        if (!request.read_member(name)) return std::nullopt;
    }
}

bool PlainRequest::read_member(std::string_view name) noexcept {
    using namespace std::string_view_literals;
    if (name == "jsonrpc"sv && !has_jsonrpc_) {
        has_jsonrpc_ = true;
        static_cast<void>(reader_.string());
    } else if (name == "method"sv && !has_method_) {
        has_method_ = true;
        method_ = reader_.string();
    } else if (name == "id"sv && !has_id_) {
        has_id_ = true;
        const int next = reader_.peek();
        if (next == '"') {
            id_kind_ = IdKind::String;
            id_text_ = reader_.string();
        } else if (next == 'n') {
            const std::string_view rest = reader_.canonical_value(0);
            if (rest != "null"sv) reader_.decline();
        } else {
            id_kind_ = IdKind::Number;
            id_number_ = reader_.unsigned_integer();
        }
    } else {
        return false;
    }
    return !reader_.declined();
}

bool PlainRequest::finish() noexcept {
    if (reader_.declined()) return false;
    while (reader_.take_if(',')) {
        const std::string_view name = reader_.name();
        if (reader_.declined() || !read_member(name)) return false;
    }
    return reader_.take('}') && reader_.at_end();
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
