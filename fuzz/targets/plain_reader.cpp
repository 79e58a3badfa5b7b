// The plain reader against the full one, on the same bytes: a value the plain reader takes
// as canonical is the text the writer writes for it, an object whose members it walks has
// those members, each once, and params of a peer's batch that it takes read, by every
// rule, as the same batch with equal entries. Whatever it declines is left to the full
// reader, whose batches, read element by element in place where plain and by every rule
// elsewhere, are checked against their parsed values. (The plain readings of whole
// request lines are checked against the full reading by the dispatch_request target.)
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_target.hpp"
#include "quillfern/mesh.hpp"

namespace quillfern::fuzz {
namespace {

// A value taken as its own canonical text reads as JSON and writes back to the same bytes.
void check_canonical(std::string_view text) {
    json::PlainReader plain(text);
    const std::string_view value = plain.canonical_value(json::kMaxDepth - 1);
    if (plain.declined() || !plain.at_end()) return;
    auto canonical = json::canonical_text(text);
    require(canonical.has_value(), "plain reader takes a value the reader refuses", text);
    require(*canonical == value, "plain canonical value is not its canonical text", *canonical);
}

// The names of every object read in a plain form.
constexpr std::array<std::string_view, 17> kMemberNames{
    "jsonrpc",          "id",         "method", "params",  "from",
    "entries",          "entry",      "topic",  "key",     "payload",
    "origin_gate",      "nonce",      "ttl",    "version", "created_at_epoch",
    "expires_at_epoch", "key_prefix",
};

// An object whose members the walk takes reads as an object of exactly those members,
// each once, with the values read for them.
void check_members(std::string_view text) {
    json::PlainReader plain(text);
    json::PlainMembers<kMemberNames> members;
    std::vector<std::pair<std::string_view, std::string_view>> read;
    const bool taken = members.walk(plain, [&](std::size_t member) {
        read.emplace_back(kMemberNames[member], plain.canonical_value(json::kMaxDepth - 2));
        return true;
    });
    if (!taken || plain.declined() || !plain.at_end()) return;
    auto parsed = json::parse(text);
    require(parsed.has_value() && parsed->is_object(), "plain members of what does not read as an object", text);
    require(parsed->size() == read.size(), "plain members that read as another number of members", text);
    for (const auto& [name, value] : read) {
        const auto found = parsed->find(std::string(name));
        require(found != parsed->end(), "a plain member that the object does not hold", name);
        require(json::to_string(*found) == value, "a plain member that reads as another value", value);
    }
}

// An element of a batch left in its text as the intake builds it: a view's entry, the entry
// read by every rule, or none.
std::optional<gossip::GossipEntry> built(mesh::SpreadElement element) {
    if (const auto* view = std::get_if<gossip::EntryView>(&element)) return view->entry();
    if (auto* entry = std::get_if<gossip::GossipEntry>(&element)) return std::move(*entry);
    return std::nullopt;
}

void require_same_entry(const gossip::GossipEntry& expected, const gossip::GossipEntry& read, std::string_view what) {
    require(expected == read, what, json::to_string(read.to_json()));
    require(gossip::payload_text(expected.payload) == gossip::payload_text(read.payload), what,
            gossip::payload_text(read.payload));
}

// Params the plain reader takes read as the same batch, every element the same entry.
void check_params(std::string_view params) {
    json::PlainReader plain(params);
    mesh::PlainSpreadBatch viewed = mesh::read_plain_spread_params(plain);
    if (plain.declined() || !plain.at_end()) return;
    json::Reader reader(params);
    std::optional<mesh::SpreadBatchText> read = mesh::locate_spread_params(reader);
    require(!reader.failed() && reader.finish(), "plain params the reader refuses", reader.error().to_string());
    require(read.has_value(), "plain params that the reader finds no batch in", params);
    require(read->sender == viewed.sender, "plain params with another sender", read->sender);
    require(read->size == viewed.entries.size(), "plain params with another number of elements", params);
    mesh::SpreadElements elements(*read);
    for (std::size_t i = 0; i < viewed.entries.size(); ++i) {
        const std::optional<gossip::GossipEntry> element = built(elements.next());
        require(element.has_value(), "a plain entry that the reader refuses", params);
        require_same_entry(viewed.entries[i].entry(), *element, "a plain entry that reads as another entry");
    }
}

// Params the full reader takes: each element of the batch left in their text, read in
// place where it is an entry in its plain form and by every rule elsewhere, is what its
// value decodes to once parsed (none where that is no entry).
void check_located(std::string_view params) {
    json::Reader reader(params);
    const std::optional<mesh::SpreadBatchText> read = mesh::locate_spread_params(reader);
    if (!read || reader.failed() || !reader.finish()) return;
    const auto parsed = json::parse(params);
    require(parsed.has_value() && parsed->is_object(), "params located in what does not parse as an object", params);
    // Of repeated members the last counts, in the parsed value too.
    const auto entries = parsed->find("entries");
    const bool array = entries != parsed->end() && entries->is_array();
    require(array == read->array, "params whose batch is located in another member", params);
    const json::Value& batch = array ? *entries : parsed->at("entry");
    const std::size_t size = array ? batch.size() : 1;
    require(read->size == size, "located params with another number of elements", params);
    mesh::SpreadElements elements(*read);
    for (std::size_t i = 0; i < size; ++i) {
        const auto expected = gossip::GossipEntry::from_json(array ? batch[i] : batch);
        const std::optional<gossip::GossipEntry> element = built(elements.next());
        require(expected.has_value() == element.has_value(), "an element read as an entry where it decodes to none",
                params);
        if (element) require_same_entry(*expected, *element, "an element that reads as another entry");
    }
}

void check_batch(std::string_view params) {
    check_params(params);
    check_located(params);
}

}  // namespace

void plain_reader(Bytes input) {
    const std::string_view text = as_text(input);
    check_canonical(text);
    check_members(text);
    check_batch(text);
    // The bytes as the one entry of a batch, and as a payload.
    check_batch(R"({"from":"gate-b","entries":[)" + std::string(text) + "]}");
    check_batch(R"({"entry":{"created_at_epoch":1,"expires_at_epoch":2,"key":"k","nonce":"n","origin_gate":"g",)"
                R"("payload":)" +
                std::string(text) + R"(,"topic":"data","ttl":1,"version":3}})");
}

}  // namespace quillfern::fuzz
