// The real binary taking in batches beside a hostile peer's long ones, with a thornKit that
// answers every check: the hostile peer holds 64 cross-gate connections, each with a
// batch of thousands of entries (refilled as each reply comes, or not), and 16 more with
// batches of 280,000 short entries in array form. A good peer's batches of 10 entries,
// each waited for as a gate waits (3 s), are all answered and stored while the long ones
// run, and what the gate holds meanwhile stays within its read buffers' bound.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostile_mesh.hpp"
#include "loop_thread.hpp"
#include "process_status.hpp"
#include "quick_thornkit.hpp"
#include "watched.hpp"

namespace quillfern::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kAllow = R"({"id":1,"jsonrpc":"2.0","result":{"verdict":"allow"}})"
                           "\n";

// Connections to the gossip port that each send a batch line and, when told to, the same
// line again as each reply comes; driven by one poll loop on a thread of their own, so
// the test goes on while they send. A line is pieces: `head[i]` of connection i, then the
// shared `body`, then `tail`.
class HostileSenders {
public:
    HostileSenders(std::uint16_t port, std::vector<std::string> heads, std::string body, std::string tail, bool refill)
        : heads_(std::move(heads)), body_(std::move(body)), tail_(std::move(tail)), refill_(refill) {
        for (std::size_t i = 0; i < heads_.size(); ++i) {
            const int fd = connect_loopback(port);
            if (fd < 0) throw std::runtime_error("connect to the gossip port failed");
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            senders_.push_back({fd, i, 0, 0, true, false});
        }
        loop_.start([this] { drive(); });
    }
    ~HostileSenders() {
        loop_.stop();
        for (const Sender& sender : senders_) ::close(sender.fd);
    }

    // Lines sent in full, and replies read, over every connection.
    std::size_t lines_sent() const { return counts_.get(&Counts::lines_sent); }
    std::size_t replies() const { return counts_.get(&Counts::replies); }
    bool wait_until_sent(std::size_t lines, std::chrono::milliseconds timeout) {
        return counts_.wait_until_reaches(&Counts::lines_sent, lines, timeout);
    }
    bool wait_until_answered(std::size_t lines, std::chrono::milliseconds timeout) {
        return counts_.wait_until_reaches(&Counts::replies, lines, timeout);
    }

private:
    struct Counts {
        std::size_t lines_sent = 0;
        std::size_t replies = 0;
    };
    struct Sender {
        int fd;
        std::size_t index;
        std::size_t piece;  // 0 the signal, 1 the head, 2 the body, 3 the tail; 4 sent
        std::size_t offset;
        bool first;  // the signal goes before the first line only
        bool ended;  // the server closed the connection
    };

    std::string_view piece(const Sender& sender) const {
        switch (sender.piece) {
            case 0: return sender.first ? std::string_view("\xEC\x01") : std::string_view();
            case 1: return heads_[sender.index];
            case 2: return body_;
            case 3: return tail_;
            default: return {};
        }
    }

    void drive() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{loop_.wake_fd(), POLLIN, 0}});
            for (const Sender& sender : senders_)
                fds.push_back(
                    {sender.ended ? -1 : sender.fd, static_cast<short>(POLLIN | (sender.piece < 4 ? POLLOUT : 0)), 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            for (std::size_t i = 0; i < senders_.size(); ++i) {
                Sender& sender = senders_[i];
                if (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) read_replies(sender);
                if (fds[1 + i].revents & POLLOUT) send_some(sender);
            }
        }
    }

    void send_some(Sender& sender) {
        while (sender.piece < 4) {
            const std::string_view rest = piece(sender).substr(sender.offset);
            if (rest.empty()) {
                ++sender.piece;
                sender.offset = 0;
                continue;
            }
            const ssize_t n = ::send(sender.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) sender.ended = true;
            if (n <= 0) return;
            sender.offset += static_cast<std::size_t>(n);
        }
        sender.first = false;
        counts_.change([](Counts& counts) { ++counts.lines_sent; });
    }

    void read_replies(Sender& sender) {
        char buffer[4096];
        const ssize_t n = ::recv(sender.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) sender.ended = true;
        if (n <= 0) return;
        const auto lines = static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        counts_.change([&](Counts& counts) { counts.replies += lines; });
        if (lines > 0 && refill_ && sender.piece == 4) {
            sender.piece = 1;
            sender.offset = 0;
        }
    }

    std::vector<std::string> heads_;
    std::string body_;
    std::string tail_;
    bool refill_;
    std::vector<Sender> senders_;  // the driving thread's own once it runs
    LoopThread loop_;

    Watched<Counts> counts_;
};

// A batch of copies of one entry in array form (nine values in field order), keyed `key`:
// `count` of them, and `stagger` × i more on connection i (so that batches of equal pace
// end one at a time). The first element of connection i is keyed `key` + i, so that
// thornKit can tell when each connection's batch has had its first check.
struct ArrayBatch {
    std::vector<std::string> heads;
    std::string body;
    std::string tail;
    std::vector<std::string> first_keys;

    // `element` is printed with the key in place of `%`.
    ArrayBatch(std::size_t connections, std::size_t count, const std::string& key, const std::string& element,
               std::size_t stagger = 0) {
        auto with_key = [&](const std::string& k) {
            std::string text = element;
            text.replace(text.find('%'), 1, k);
            return text;
        };
        const std::string rest = "," + with_key(key);
        for (std::size_t i = 0; i < connections; ++i) {
            first_keys.push_back(key + std::to_string(i));
            heads.push_back(
                R"({"id":7,"jsonrpc":"2.0","method":"gossip.spread","params":{"from":"gate-h","entries":[)" +
                with_key(first_keys.back()));
            for (std::size_t extra = 0; extra < stagger * i; ++extra) heads.back() += rest;
        }
        body.reserve(rest.size() * count);
        for (std::size_t i = 1; i < count; ++i) body += rest;
        tail = "]}}\n";
    }
    std::size_t line_bytes() const { return heads[0].size() + body.size() + tail.size(); }
};

// What a good peer met: how many of its batches were answered within a gate's 3 s, and the
// longest wait for an answer.
struct GoodPeerRun {
    int answered = 0;
    std::chrono::milliseconds longest{0};
};

class IntakeTurns : public HostileMesh {
protected:
    // A gate whose thornKit answers every check at once.
    std::unique_ptr<GateProcess> start_with(const QuickThornkit& thornkit) {
        return start({.thornkit = thornkit.path()});
    }
    // `batches` batches of 10 entries, each on a fresh connection as a gate sends them, one
    // after the other, each waited for at most 3 s.
    static GoodPeerRun good_peer(const GateProcess& gate, int batches) {
        GoodPeerRun run;
        for (int b = 0; b < batches; ++b) {
            const std::string id = std::to_string(b + 1);
            Client sender = gate.peer();
            const auto sent = std::chrono::steady_clock::now();
            sender.send(spread_line("good-" + id + "-", 10, id, "gate-good"));
            const std::optional<std::string> reply = sender.read_line(3s);
            run.longest = std::max(run.longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - sent));
            if (reply == all_accepted(id, 10)) ++run.answered;
        }
        return run;
    }
    // The good peer's entries in the store.
    static std::size_t good_entries_stored(const GateProcess& gate) {
        const std::optional<std::string> reply =
            gate.call(R"({"id":9,"method":"gossip.query","params":{"topic":"data","key_prefix":"good-"}})"
                      "\n");
        if (!reply) return 0;
        const auto at = reply->find(R"("count":)");
        return at == std::string::npos ? 0 : std::stoul(reply->substr(at + 8));
    }
};

// ---- Check turns --------------------------------------------------------------------------

struct TurnsCase {
    const char* name;
    // Of the 64 hostile connections, these send short batches (`entries` entries and
    // `stagger` × i more on the i-th of them) again as each reply comes; the others hold
    // batches of 20,000 entries.
    std::size_t refilled;
    std::size_t entries;
    std::size_t stagger;
};
void PrintTo(const TurnsCase& c, std::ostream* os) { *os << c.name; }

class CheckTurns : public IntakeTurns, public ::testing::WithParamInterface<TurnsCase> {};

// 64 connections each hold a batch being checked entry after entry, some of them sending a
// new one as each is answered; a good peer's batch of 10 takes its turns beside them and
// is answered long before its sender's 3 s are up.
TEST_P(CheckTurns, AGoodPeersSmallBatchesAreAnsweredBesideLongOnes) {
    constexpr std::size_t kHostile = 64;
    const TurnsCase& c = GetParam();
    QuickThornkit thornkit(dir.file("thornkit.sock"), kAllow);
    auto gate = start_with(thornkit);
    // About 45 bytes an entry: 20,000 of them fit a read buffer of 1 MiB.
    const std::string element = R"(["data","%",1,"g","n",3,1,0,)" + std::to_string(epoch_now() + 600) + "]";
    const ArrayBatch held(kHostile - c.refilled, 20'000, "h", element);
    const ArrayBatch refilled(c.refilled, c.entries, "r", element, c.stagger);
    std::optional<HostileSenders> held_senders, refilled_senders;
    if (c.refilled < kHostile) held_senders.emplace(gate->gossip_port(), held.heads, held.body, held.tail, false);
    if (c.refilled > 0)
        refilled_senders.emplace(gate->gossip_port(), refilled.heads, refilled.body, refilled.tail, true);
    // Every hostile batch is being checked; those that refill have been answered and sent again.
    if (held_senders) {
        ASSERT_TRUE(held_senders->wait_until_sent(held.heads.size(), 60s));
    }
    ASSERT_TRUE(thornkit.wait_for_keys(held.first_keys, 60s)) << gate->out();
    ASSERT_TRUE(thornkit.wait_for_keys(refilled.first_keys, 60s)) << gate->out();
    if (refilled_senders) {
        ASSERT_TRUE(refilled_senders->wait_until_answered(c.refilled, 60s));
    }

    const std::size_t refills_before = refilled_senders ? refilled_senders->replies() : 0;
    const GoodPeerRun good = good_peer(*gate, 10);
    const std::size_t refills_during = refilled_senders ? refilled_senders->replies() - refills_before : 0;
    EXPECT_EQ(good.answered, 10);
    EXPECT_EQ(good_entries_stored(*gate), 100u);
    if (held_senders) {
        EXPECT_EQ(held_senders->replies(), 0u);  // the long batches ran all along
    }
    EXPECT_LE(thornkit.peak_open(), 32u);  // the bound on checks in flight
    std::cout << "long_batches=" << kHostile - c.refilled << "x20000 refilled_batches=" << c.refilled << "x("
              << c.entries << "+" << c.stagger << "i) refills_before=" << refills_before
              << " refills_during=" << refills_during << " good_answered=" << good.answered
              << "/10 good_longest_ms=" << good.longest.count() << " good_stored=" << good_entries_stored(*gate)
              << " checks=" << thornkit.answered() << " thornkit_peak_open=" << thornkit.peak_open() << "\n";
    gate->stop();
}

INSTANTIATE_TEST_SUITE_P(Hostile, CheckTurns,
                         ::testing::Values(TurnsCase{"LongBatches", 0, 0, 0},
                                           // A place freed now and then, taken again at once.
                                           TurnsCase{"TwoRefilledAsAnswered", 2, 200, 0},
                                           // Batches ending and coming all the time.
                                           TurnsCase{"AllRefilledAsAnswered", 64, 100, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What batches hold while they wait for checks -----------------------------------------

// Beside the 64 long batches, 16 connections each send 280,000 entries of 29 bytes in array
// form, which the full reader reads (7.7 MiB a line). What they all hold while they wait
// for their checks stays within the read buffers' total, and the good peer is served.
TEST_F(IntakeTurns, BatchesWaitingForChecksHoldNoMoreThanTheirLines) {
    constexpr std::size_t kHostile = 64;
    // Under the sanitizers the memory figures say nothing and reading is many times slower:
    // four big batches show the rest.
    constexpr std::size_t kBig = kMemoryFiguresHold ? 16 : 4;
    QuickThornkit thornkit(dir.file("thornkit.sock"), kAllow);
    auto gate = start_with(thornkit);
    const std::size_t rss_before = status_bytes(gate->pid(), "VmRSS");
    const ArrayBatch hostile(kHostile, 20'000, "h",
                             R"(["data","%",1,"g","n",3,1,0,)" + std::to_string(epoch_now() + 600) + "]");
    const ArrayBatch big(kBig, 280'000, "b", R"(["data","%",0,"","",0,0,0,0])");
    ASSERT_LT(big.line_bytes(), 8 * kMiB);
    HostileSenders long_senders(gate->gossip_port(), hostile.heads, hostile.body, hostile.tail, false);
    ASSERT_TRUE(long_senders.wait_until_sent(kHostile, 60s));
    ASSERT_TRUE(thornkit.wait_for_keys(hostile.first_keys, 60s)) << gate->out();
    HostileSenders big_senders(gate->gossip_port(), big.heads, big.body, big.tail, false);
    ASSERT_TRUE(big_senders.wait_until_sent(kBig, 60s));
    // Every big batch is read and being checked.
    EXPECT_TRUE(thornkit.wait_for_keys(big.first_keys, 60s));
    const std::size_t rss_waiting = status_bytes(gate->pid(), "VmRSS");

    const GoodPeerRun good = good_peer(*gate, 10);
    EXPECT_EQ(good.answered, 10);
    EXPECT_EQ(good_entries_stored(*gate), 100u);
    EXPECT_EQ(long_senders.replies() + big_senders.replies(), 0u);  // all still being checked
    const std::size_t rss_peak = status_bytes(gate->pid(), "VmHWM");
    if (kMemoryFiguresHold) {
        // The read buffers' total (256 MiB), with room for the process itself.
        EXPECT_LT(rss_peak, 256 * kMiB + 64 * kMiB);
    }
    std::cout << "long_batches=" << kHostile << "x20000 big_batches=" << kBig << "x280000 (" << big.line_bytes() / 1024
              << " KiB) rss_before_mib=" << rss_before / kMiB << " rss_waiting_mib=" << rss_waiting / kMiB
              << " rss_peak_mib=" << rss_peak / kMiB << " good_answered=" << good.answered
              << "/10 good_longest_ms=" << good.longest.count() << " checks=" << thornkit.answered() << "\n";
    gate->stop();
}

}  // namespace
}  // namespace quillfern::testing
