// "gossip.spread": a batch of entries from a peer, each checked with thornKit and then
// ingested with the sender as the sending peer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillfern/log.hpp"
#include "quillfern/log_targets.hpp"
#include "quillfern/mesh.hpp"
#include "quillfern/paths.hpp"
#include "quillfern/semaphore.hpp"
#include "thornkit.hpp"
#include "thornkit_checks.hpp"

namespace quillfern::mesh {

namespace {

// A long batch lets the other connections of its thread run after this many entries.
constexpr std::size_t kEntriesBetweenYields = 256;

// An entry waiting for its check looks at its sender this often.
constexpr auto kSenderLookWhileWaiting = std::chrono::milliseconds(100);

// True when thornKit allowed the entry and the store accepted it.
asio::awaitable<bool> take_checked(gossip::GossipEntry entry, std::string_view sender, gossip::GossipStore& store) {
    if (!co_await validate_with_thornkit(entry)) {
        QF_LOG(log::Level::Debug, log::targets::kDispatch, "fern-kit REJECT from thornKit",
               log::text("key", gossip::text_of(entry.key)));
        co_return false;
    }
    co_return store.ingest(std::move(entry), sender) == gossip::IngestOutcome::Accepted;
}

json::Value counts(std::uint32_t accepted, std::uint32_t rejected) {
    return json::Value{{"accepted", accepted}, {"rejected", rejected}};
}

// Looks at the sender's connection before each entry that is checked with thornKit and
// while the entry waits for its check. A sender whose connection is gone reads no reply;
// one that only shut down its sending side does; an end that can't be told apart counts
// as gone once the sender's reply limit has passed, before which it can't have given up.
class SenderWatch {
public:
    explicit SenderWatch(BatchSender sender) noexcept
        : sender_(std::move(sender)), started_(std::chrono::steady_clock::now()) {}

    bool gone() {
        if (!sender_.end) return false;
        switch (sender_.end()) {
            case transport::PeerEnd::Open:
            case transport::PeerEnd::SendingShut: return false;
            case transport::PeerEnd::Gone: return true;
            case transport::PeerEnd::Ended: break;
        }
        return std::chrono::steady_clock::now() - started_ >= sender_.reply_limit;
    }

private:
    BatchSender sender_;
    std::chrono::steady_clock::time_point started_;
};

// One check, waited for in line with a look at the sender every so often; none when the
// wait was cancelled.
asio::awaitable<std::optional<AsyncSemaphore::Units>> check_in_line(AsyncSemaphore& checks,
                                                                    std::function<void()> look) {
    // The look leaves the line by cancelling the wait, never by giving up its place. Started
    // as a statement of its own: no temporary of the call lives across the co_await.
    auto waiting = checks.acquire(1, kSenderLookWhileWaiting, [look = std::move(look)] {
        look();
        return true;
    });
    Expected<AsyncSemaphore::Units, std::error_code> check = co_await std::move(waiting);
    if (!check) co_return std::nullopt;
    co_return std::move(*check);
}

// Waits in line for one of the process's checks, looking at the sender meanwhile: none
// when the sender has gone (the entry leaves the line without a check).
asio::awaitable<std::optional<AsyncSemaphore::Units>> turn_for_check(AsyncSemaphore& checks, SenderWatch& watch) {
    if (std::optional<AsyncSemaphore::Units> now = checks.try_acquire(1)) co_return now;
    asio::cancellation_signal leave;
    bool gone = false;
    auto look = [&] {
        if (gone || !watch.gone()) return;
        gone = true;
        leave.emit(asio::cancellation_type::terminal);
    };
    auto waiting = asio::co_spawn(co_await asio::this_coro::executor, check_in_line(checks, look),
                                  asio::bind_cancellation_slot(leave.slot(), asio::use_awaitable));
    co_return co_await std::move(waiting);
}

// Entries that need no thornKit verdict, handed to the store together: as views into the
// batch's text while every one of them was read in place, else all built (the views among
// them built as they join).
class EntrySlice {
public:
    void add(const gossip::EntryView& view) {
        if (entries_.empty()) {
            views_.push_back(view);
        } else {
            add_built(view);
        }
    }
    void add(gossip::GossipEntry entry) {
        for (const gossip::EntryView& view : views_) add_built(view);
        views_.clear();
        entries_.push_back(std::move(entry));
    }
    // Throws only std::bad_alloc, which ends the connection.
    template <class Count>
    void take(gossip::GossipStore& store, std::string_view sender, Count count) {
        if (!entries_.empty()) {
            for (gossip::IngestOutcome outcome : store.ingest_batch(entries_, sender)) count(outcome);
            entries_.clear();  // their memory goes back as the batch is taken in
        } else if (!views_.empty()) {
            for (gossip::IngestOutcome outcome : store.ingest_views(views_, sender)) count(outcome);
            views_.clear();
        }
    }

private:
    void add_built(const gossip::EntryView& view) {
        entries_.push_back(view.entry(last_origin_));
        last_origin_ = entries_.back().origin_gate;
    }

    std::vector<gossip::EntryView> views_;
    std::vector<gossip::GossipEntry> entries_;
    gossip::SharedText last_origin_;  // of the views built here
};

// The elements of a batch left in its text, each read when the intake reaches it (in
// batch order, each once), or a run of them read together just before: of the batch, only
// the run, the entry being taken in and the slice are built, and of an entry in its plain
// form not even those until the store keeps it.
class ElementsInText {
public:
    ElementsInText(const SpreadBatchText& batch, ReadAside read_aside) noexcept
        : batch_(batch), elements_(batch), read_aside_(std::move(read_aside)) {}
    std::size_t size() const noexcept { return batch_.size; }
    // Whether elements read in a run are still to be taken.
    bool in_run() const noexcept { return next_in_run_ < run_.size(); }
    // Reads the next `count` elements (fewer at the batch's end) at once, on the read aside
    // when there is one; the run read before must have been taken.
    asio::awaitable<void> read_run(std::size_t count) {
        run_.clear();
        next_in_run_ = 0;
        count = std::min(count, batch_.size - read_);
        read_ += count;
        auto read = [this, count] {
            for (std::size_t i = 0; i < count; ++i) run_.push_back(elements_.next());
        };
        // The batch's head was read as its params were: only the text past it is read aside.
        if (read_aside_ && count > elements_.head_left()) {
            co_await read_aside_(elements_.text_left(), read);
        } else {
            read();
        }
    }
    bool is_entry(std::size_t) {
        if (in_run()) {
            current_ = std::move(run_[next_in_run_++]);
        } else {
            current_ = elements_.next();
            ++read_;
        }
        return !std::holds_alternative<std::monostate>(current_);
    }
    void add_to_slice(std::size_t) {
        if (const auto* view = std::get_if<gossip::EntryView>(&current_)) {
            slice_.add(*view);
        } else {
            slice_.add(std::move(std::get<gossip::GossipEntry>(current_)));
        }
        current_ = std::monostate{};
    }
    template <class Count>
    void take_slice(gossip::GossipStore& store, Count count) {
        slice_.take(store, batch_.sender, count);
    }
    gossip::GossipEntry take_entry(std::size_t) {
        if (const auto* view = std::get_if<gossip::EntryView>(&current_)) {
            gossip::GossipEntry entry = view->entry(last_origin_);
            last_origin_ = entry.origin_gate;
            return entry;
        }
        return std::move(std::get<gossip::GossipEntry>(current_));
    }
    void release(std::size_t) noexcept { current_ = std::monostate{}; }

private:
    const SpreadBatchText& batch_;
    SpreadElements elements_;
    ReadAside read_aside_;
    std::size_t read_ = 0;  // elements read from the text
    std::vector<SpreadElement> run_;
    std::size_t next_in_run_ = 0;
    SpreadElement current_;
    gossip::SharedText last_origin_;  // of the entries built here from their views
    EntrySlice slice_;
};

// The entries of a batch read in place: a slice is a run of them, handed to the store as
// it stands; only an entry checked with thornKit is built here.
class ViewedEntries {
public:
    explicit ViewedEntries(PlainSpreadBatch& batch) noexcept : batch_(batch) {}
    std::size_t size() const noexcept { return batch_.entries.size(); }
    bool is_entry(std::size_t) const noexcept { return true; }
    void add_to_slice(std::size_t index) noexcept {
        if (count_ == 0) first_ = index;
        ++count_;
    }
    template <class Count>
    void take_slice(gossip::GossipStore& store, Count count) {
        if (count_ == 0) return;
        const std::span<const gossip::EntryView> slice(batch_.entries.data() + first_, count_);
        count_ = 0;
        for (gossip::IngestOutcome outcome : store.ingest_views(slice, batch_.sender)) count(outcome);
    }
    gossip::GossipEntry take_entry(std::size_t index) {
        gossip::GossipEntry entry = batch_.entries[index].entry(last_origin_);
        last_origin_ = entry.origin_gate;
        return entry;
    }
    void release(std::size_t) noexcept {}

private:
    PlainSpreadBatch& batch_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    gossip::SharedText last_origin_;
};

// The intake of one batch, whichever way it was read. Each entry checked with thornKit
// takes one of the process's checks for its check alone and gives it back after it: the
// entries of every batch being taken in take the checks in turns, in the order they came
// to wait, so a batch waits in proportion to its own length.
template <class Elements>
asio::awaitable<std::optional<json::Value>> take_in(Elements elements, std::string_view from,
                                                    gossip::GossipStore& store, BatchSender sender,
                                                    AsyncSemaphore& checks) {
    const auto executor = co_await asio::this_coro::executor;
    std::uint32_t accepted = 0;
    std::uint32_t rejected = 0;
    SenderWatch watch(std::move(sender));
    ThornkitLookup thornkit;
    std::size_t since_yield = 0;
    // Entries that need no thornKit verdict go to the store together, a slice at a time;
    // the slice is taken in before the connection yields and before an entry is checked.
    auto take_slice = [&] {
        elements.take_slice(store, [&](gossip::IngestOutcome outcome) {
            ++(outcome == gossip::IngestOutcome::Accepted ? accepted : rejected);
        });
    };
    for (std::size_t index = 0; index < elements.size(); ++index) {
        if (++since_yield == kEntriesBetweenYields) {
            since_yield = 0;
            take_slice();
            co_await asio::post(executor, asio::use_awaitable);
        }
        if constexpr (requires { elements.read_run(std::size_t{}); }) {
            // Without thornKit the elements up to the next pause go to the store together:
            // they are read together too. With it, each is read alone as it comes to be checked.
            if (!elements.in_run() && !thornkit.present()) {
                co_await elements.read_run(kEntriesBetweenYields - since_yield);
            }
        }
        if (!elements.is_entry(index)) {
            ++rejected;
            continue;
        }
        if (!thornkit.present()) {
            elements.add_to_slice(index);
            continue;
        }
        take_slice();
        // Only a check with thornKit can take long: that is where the sender may give up,
        // also while the entry waits for its turn.
        auto left = [&] {
            QF_LOG(log::Level::Warn, log::targets::kDispatch,
                   "Gossip batch sender has gone — rest of the batch left unchecked", log::text("from", from),
                   log::number("left", elements.size() - index));
            return std::nullopt;
        };
        if (watch.gone()) co_return left();
        auto waiting = turn_for_check(checks, watch);
        const std::optional<AsyncSemaphore::Units> check = co_await std::move(waiting);
        if (!check || watch.gone()) co_return left();
        bool taken = false;
        try {
            taken = co_await take_checked(elements.take_entry(index), from, store);
        } catch (const std::bad_alloc&) {
            throw;  // lack of memory ends the connection, not just this entry
        } catch (...) {
            // A failing element never ends the batch: it counts as rejected.
        }
        elements.release(index);  // its memory goes back as the batch is taken in
        ++(taken ? accepted : rejected);
    }
    take_slice();
    co_return counts(accepted, rejected);
}

}  // namespace

asio::awaitable<std::optional<json::Value>> take_in_spread(SpreadBatchText batch, gossip::GossipStore& store,
                                                           BatchSender sender, ReadAside read_aside) {
    co_return co_await take_in_spread(std::move(batch), store, std::move(sender), thornkit_checks(),
                                      std::move(read_aside));
}

asio::awaitable<std::optional<json::Value>> take_in_spread(SpreadBatchText batch, gossip::GossipStore& store,
                                                           BatchSender sender, AsyncSemaphore& checks,
                                                           ReadAside read_aside) {
    co_return co_await take_in(ElementsInText(batch, std::move(read_aside)), batch.sender, store, std::move(sender),
                               checks);
}

asio::awaitable<std::optional<json::Value>> take_in_spread(PlainSpreadBatch batch, gossip::GossipStore& store,
                                                           BatchSender sender) {
    co_return co_await take_in(ViewedEntries(batch), batch.sender, store, std::move(sender), thornkit_checks());
}

}  // namespace quillfern::mesh
