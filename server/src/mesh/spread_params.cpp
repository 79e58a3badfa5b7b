// The params of a "gossip.spread" request read straight from its text: every element
// decoded as it is read (in place where it is an entry in its plain form), no JSON value
// built for the batch, the entries left in the text and read again one at a time; or, in
// their plain form, read in place as views.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillfern/mesh.hpp"
#include "quillfern/rpc_types.hpp"

namespace quillfern::mesh {

namespace {

using gossip::GossipEntry;

constexpr std::string_view kUnknownSender = "unknown";

// No entry is written in fewer bytes than this (its nine member names alone take 90): the
// views of a plain batch's entries are reserved for what the rest of the text can hold of
// them, so that a big batch is not moved each time it grows. A view takes about as many
// bytes, so the reservation stays near the size of the text that asked for it.
constexpr std::size_t MIN_ENTRY_TEXT_BYTES = 128;

// One element of the batch at nesting level `depth`, or none when it is not an entry.
// The caller tests the reader for failure.
std::optional<GossipEntry> read_element(json::Reader& reader, std::uint32_t depth, gossip::SharedText& last_origin) {
    auto entry = GossipEntry::read(reader, depth, last_origin);
    if (!entry) return std::nullopt;
    last_origin = entry->origin_gate;
    return std::move(*entry);
}

// The element at the reader, when it is an entry in its plain form: read in place and the
// reader moved past it. Else none, and the reader left where it was for the element to be
// read by every rule. What is taken reads by every rule as the same entry, and no further
// than level 2 + 64 of its payload, below the nesting limit: a fault-free reading of it.
std::optional<gossip::EntryView> read_plain_element(json::Reader& reader) noexcept {
    json::PlainReader plain(reader.text(), reader.offset());
    const gossip::EntryView view = gossip::EntryView::read(plain);
    if (plain.declined()) return std::nullopt;
    reader.skip_to(plain.offset());
    return view;
}

// A batch's elements as its params are read: each decoded, counted and dropped, the batch
// left in the text that holds them but for the views of its head.
struct CountedElements {
    std::size_t begin = 0;  // in the reader's text
    std::size_t count = 0;
    std::string_view text;  // the value that holds them
    std::vector<gossip::EntryView> head;
    std::size_t after_head = 0;  // in the reader's text

    void start(const json::Reader& reader) noexcept { begin = after_head = reader.offset(); }
    // The next element, decoded and dropped: nothing built for it in its plain form, and its
    // view kept while every element before it was kept.
    void check(json::Reader& reader, std::uint32_t depth, gossip::SharedText& last_origin) {
        const bool in_head = head.size() == count && count < kBatchHeadViews;
        ++count;
        if (const std::optional<gossip::EntryView> view = read_plain_element(reader)) {
            if (!in_head) return;
            if (head.empty()) head.reserve(std::min(kBatchHeadViews, 1 + reader.remaining() / MIN_ENTRY_TEXT_BYTES));
            head.push_back(*view);
            after_head = reader.offset();
            return;
        }
        static_cast<void>(read_element(reader, depth, last_origin));
    }
    void finish(const json::Reader& reader) noexcept { text = reader.read_since(begin); }
};

// "entries" (params is level 1, so the array is level 2 and its elements level 3); none
// for a value that is not an array, which is read, checked and dropped.
std::optional<CountedElements> read_entries(json::Reader& reader, gossip::SharedText& last_origin) {
    if (reader.peek_token() != '[') {
        rpc_types::drop_value(reader, 2);
        return std::nullopt;
    }
    if (!reader.check_depth(2)) return std::nullopt;
    CountedElements elements;
    elements.start(reader);
    reader.advance();
    for (bool first = true; reader.has_next_element(first); first = false) {
        elements.check(reader, 3, last_origin);
        if (reader.failed()) return std::nullopt;
    }
    if (reader.failed() || !reader.close_array()) return std::nullopt;
    elements.finish(reader);
    return elements;
}

// The params' members as locate_spread_params reads them. A repeated member: the last one
// counts.
struct SpreadParams {
    std::string sender{kUnknownSender};
    std::optional<CountedElements> entries;  // set while "entries" is an array
    std::optional<CountedElements> entry;    // set when "entry" is present

    // False (and nothing read) when params holds neither "entries" as an array nor
    // "entry", or is not an object; the reader's failure is the caller's to test.
    bool read(json::Reader& reader) {
        gossip::SharedText last_origin;
        rpc_types::read_params_members(reader, [&](std::string_view key) {
            if (key == "from") {
                sender = rpc_types::read_string_member(reader, 2).value_or(std::string(kUnknownSender));
            } else if (key == "entries") {
                entries = read_entries(reader, last_origin);
            } else if (key == "entry") {
                entry.emplace();
                reader.peek_token();  // the value's first byte
                entry->start(reader);
                entry->check(reader, 2, last_origin);
                entry->finish(reader);
            } else {
                return false;
            }
            return true;
        });
        return !reader.failed() && (entries || entry);
    }
    // The batch's elements: those of "entries" when it is an array, else the one "entry".
    CountedElements& batch() { return entries ? *entries : *entry; }
};

// The members of the params in their plain form.
constexpr std::array<std::string_view, 3> kPlainMembers{"entries", "entry", "from"};
enum PlainMember : std::size_t { kEntries, kEntry, kFrom };

}  // namespace

std::optional<SpreadBatchText> locate_spread_params(json::Reader& reader) {
    SpreadParams params;
    if (!params.read(reader)) return std::nullopt;
    CountedElements& batch = params.batch();
    return SpreadBatchText{std::move(params.sender),   batch.text,
                           params.entries.has_value(), batch.count,
                           std::move(batch.head),      batch.after_head - batch.begin};
}

SpreadElements::SpreadElements(const SpreadBatchText& batch) noexcept
    : head_(batch.head), reader_(batch.elements), array_(batch.array) {
    if (!head_.empty()) {
        reader_.skip_to(batch.after_head);  // past the head's last element
        first_ = false;
    } else if (array_) {
        reader_.advance();  // its '['
    }
}

SpreadElement SpreadElements::next() {
    if (next_in_head_ < head_.size()) return head_[next_in_head_++];
    if (array_ && !reader_.has_next_element(std::exchange(first_, false))) return {};
    if (std::optional<gossip::EntryView> view = read_plain_element(reader_)) return *view;
    // The array's elements are at nesting level 3 of the params, the one "entry" at 2.
    std::optional<GossipEntry> entry = read_element(reader_, array_ ? 3 : 2, last_origin_);
    if (!entry) return {};
    return std::move(*entry);
}

PlainSpreadBatch read_plain_spread_params(json::PlainReader& reader) {
    PlainSpreadBatch batch{kUnknownSender, {}};
    json::PlainMembers<kPlainMembers> members;
    const bool whole = members.walk(reader, [&](std::size_t member) {
        if (member == kFrom) {
            batch.sender = reader.string();
            return true;
        }
        // The full reading takes "entries" over "entry" wherever they stand: both are not plain.
        if (members.has(kEntries) && members.has(kEntry)) {
            reader.decline();
            return false;
        }
        if (member == kEntry) {
            batch.entries.push_back(gossip::EntryView::read(reader));
            return true;
        }
        if (!reader.take('[')) return false;
        batch.entries.reserve(reader.remaining() / MIN_ENTRY_TEXT_BYTES);
        if (reader.take_if(']')) return true;
        do {
            batch.entries.push_back(gossip::EntryView::read(reader));
        } while (!reader.declined() && reader.take_if(','));
        return reader.take(']');
    });
    if (whole && !members.has(kEntries) && !members.has(kEntry)) reader.decline();
    return batch;
}

}  // namespace quillfern::mesh
