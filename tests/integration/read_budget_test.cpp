// The real binary against clients that each send part of a long line and wait without its
// newline: the grown read buffers of all of them together stay within their budget, the
// readers idle on the largest lines are closed with a warning, and a good peer's big
// requests and ordinary clients are served meanwhile. Big lines that together pass the
// budget, arriving one after the other or all at once, are all read and answered in turn.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_process.hpp"
#include "process_status.hpp"

namespace quillfern::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// What all the grown read buffers of the server may hold at once.
constexpr std::size_t kBudget = 256 * kMiB;
// How long a gate goes on writing a batch, and waits for its reply.
constexpr auto kGateWriteLimit = std::chrono::seconds(10);
constexpr auto kGateReplyLimit = std::chrono::seconds(3);

const std::string kBudgetWarning =
    " WARN quillfern_server::server: Read error: read buffer budget spent: the longest unfinished line is dropped\n";

TEST(ReadBudgetTest, UnfinishedLinesOfManyClientsHoldNoMoreThanTheBudget) {
    if (!kMemoryFiguresHold) GTEST_SKIP() << "memory figures of a sanitized build";
    TempDir dir;
    GateProcess server(dir, {});
    const std::size_t before = status_bytes(server.pid(), "VmRSS");
    ASSERT_GT(before, 0u);

    // Eight clients send 60 MiB of a line each (under the 64 MiB limit) and wait: each
    // would hold a 64 MiB buffer, twice the budget in all.
    constexpr std::size_t kHolders = 8;
    const std::string unfinished =
        R"({"id":1,"method":"gossip.inject","params":{"pad":")" + std::string(60 * kMiB, 'u');
    std::vector<Client> holders;
    for (std::size_t i = 0; i < kHolders; ++i) holders.push_back(server.connect());
    std::vector<std::thread> senders;
    for (Client& c : holders) {
        senders.emplace_back([&c, &unfinished] {
            try {
                c.send(unfinished);
            } catch (const std::exception&) {
                // Closed by the server, or shut by the test at its end.
            }
        });
    }

    // At most four 64 MiB buffers fit: the readers of the other lines are closed, each
    // once the lines read before it wait idle, and the closes are told (one a second). The
    // server writes nothing on a connection whose line has not ended: news there is its close.
    ASSERT_GE(wait_for_news(holders, kHolders - 4, std::chrono::seconds(60)), kHolders - 4) << server.out();
    EXPECT_TRUE(server.wait_for_count(kBudgetWarning, 1)) << server.out();
    Client probe = server.connect();
    const auto asked = std::chrono::steady_clock::now();
    probe.send(liveness_request(3));
    EXPECT_EQ(probe.read_line(std::chrono::seconds(1)), liveness_reply(3));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

    // A good peer's big request waits for room: more than the survivors' buffers gave back
    // when they shrank to their lines, so the longest idle line gives up its own.
    const std::size_t closed_before = wait_for_news(holders, 0);
    const std::size_t told_before = count_of(server.out(), kBudgetWarning);
    Client peer = server.connect();
    peer.send(inject_request(2, "big", "\"" + std::string(20 * kMiB, 'g') + "\""));
    EXPECT_EQ(peer.read_line(std::chrono::seconds(60)), inject_accepted(2));
    EXPECT_GT(wait_for_news(holders, closed_before + 1, std::chrono::seconds(10)), closed_before);
    EXPECT_TRUE(server.wait_for_count(kBudgetWarning, told_before + 1)) << server.out();

    const std::size_t peak = status_bytes(server.pid(), "VmHWM");
    EXPECT_LT(peak, before + kBudget + 64 * kMiB) << "VmHWM " << peak << " from " << before;

    for (Client& c : holders) c.shutdown();
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(server.wait_exit(std::chrono::milliseconds(0)), std::nullopt) << server.err();
}

// ---- A crowd of unfinished lines on the cross-gate port beside a good peer ------------------

// Connections to the gossip port that each send the signal and the first `line_bytes` of a
// request line, never its newline, and then nothing more. Their bytes are pushed by a
// thread of their own as far as the gate takes them; a connection the gate closed is left.
class UnfinishedCrowd {
public:
    UnfinishedCrowd(const GateProcess& gate, int connections, std::size_t line_bytes)
        : line_(R"({"id":1,"jsonrpc":"2.0","method":"gossip.spread","params":{"entries":[")" +
                std::string(line_bytes, 'h')) {
        line_.resize(line_bytes);
        for (int i = 0; i < connections; ++i) {
            clients_.push_back(gate.peer());
            const int fd = clients_.back().descriptor();
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        sent_.assign(clients_.size(), 0);
        pusher_ = std::thread([this] { push(); });
    }
    UnfinishedCrowd(const UnfinishedCrowd&) = delete;
    UnfinishedCrowd& operator=(const UnfinishedCrowd&) = delete;
    ~UnfinishedCrowd() {
        stop_ = true;
        pusher_.join();
    }

    // The crowd's connections the gate has closed (it never writes to them otherwise).
    std::size_t closed_by_gate() const { return wait_for_news(clients_, 0); }

private:
    void push() {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> of;
        while (!stop_) {
            waiting.clear();
            of.clear();
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                if (sent_[i] < line_.size()) {
                    waiting.push_back({clients_[i].descriptor(), POLLOUT, 0});
                    of.push_back(i);
                }
            }
            // Everything written: the crowd only waits now, and learns of nothing more.
            if (waiting.empty()) return;
            if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
            for (std::size_t w = 0; w < waiting.size(); ++w) {
                std::size_t& sent = sent_[of[w]];
                if ((waiting[w].revents & (POLLERR | POLLHUP)) != 0) {
                    sent = SIZE_MAX;  // the gate closed it
                    continue;
                }
                if ((waiting[w].revents & POLLOUT) == 0) continue;
                const ssize_t n = ::send(waiting[w].fd, line_.data() + sent, line_.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    sent = SIZE_MAX;
                }
            }
        }
    }

    std::string line_;
    std::vector<Client> clients_;
    std::vector<std::size_t> sent_;  // by the pusher only; SIZE_MAX once the gate closed it
    std::atomic<bool> stop_{false};
    std::thread pusher_;
};

// One "gossip.spread" delivery as a gate makes it: a connection of its own, the signal and the
// batch written within 10 s, the reply read within 3 s. Whether the batch was answered in full.
bool deliver_as_a_gate(const GateProcess& gate, const std::string& batch, const std::string& reply) {
    try {
        Client peer = gate.peer();
        peer.limit_writes(kGateWriteLimit);
        peer.send(batch);
        return peer.read_line(kGateReplyLimit) == reply;
    } catch (const std::exception&) {
        return false;  // the write limit passed, or the gate closed the connection
    }
}

// A batch of `entries` entries with payloads of `payload_bytes` each, keyed `prefix`0, ...
std::string big_batch(const std::string& prefix, int entries, std::size_t payload_bytes) {
    const std::string payload = "\"" + std::string(payload_bytes, 'g') + "\"";
    const std::uint64_t now = epoch_now();
    std::string list;
    for (int i = 0; i < entries; ++i) {
        if (i > 0) list += ',';
        EntryText{.key = prefix + std::to_string(i), .nonce = prefix + "n" + std::to_string(i), .payload = payload}
            .append_to(list, now);
    }
    return spread_request(list, "gate-good", "7");
}

struct CrowdCase {
    const char* name;
    int connections;
    std::size_t line_kib;
    rlim_t descriptors;  // the gate's NOFILE
};
void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class UnfinishedLineCrowd : public ::testing::TestWithParam<CrowdCase> {};

// A crowd holds more unfinished lines than the budget and waits. A good peer then sends six
// batches of about 7.5 MiB, one after the other, as a gate does: each is paused until room
// comes back, and the room comes from the idle unfinished lines, closed largest first soon
// enough for a gate's 10 s write limit and 3 s reply limit. Every batch is answered and every
// entry stored.
TEST_P(UnfinishedLineCrowd, AGoodPeersBigBatchesAreServedBesideIdleUnfinishedLines) {
    const CrowdCase& shape = GetParam();
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;  // the crowd's sockets are the test's own too
    ::setrlimit(RLIMIT_NOFILE, &own);
    constexpr int kBatches = 6, kEntries = 8;
    constexpr std::size_t kPayloadBytes = 980 * 1024;  // 8 of them: about 7.5 MiB a batch
    TempDir dir;
    GateProcess server(dir, {.limits = {{RLIMIT_NOFILE, shape.descriptors}}});
    const std::size_t before = status_bytes(server.pid(), "VmRSS");

    UnfinishedCrowd crowd(server, shape.connections, shape.line_kib * 1024);
    // The crowd's lines fill the budget: three quarters of it at least are read.
    ASSERT_TRUE(eventually([&] { return status_bytes(server.pid(), "VmRSS") >= before + kBudget / 4 * 3; },
                           std::chrono::seconds(60)))
        << server.out();

    int answered = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int b = 0; b < kBatches; ++b) {
        const auto started = std::chrono::steady_clock::now();
        const std::string prefix = "good-" + std::to_string(b) + "-";
        const std::string batch = big_batch(prefix, kEntries, kPayloadBytes);
        if (deliver_as_a_gate(server, batch, all_accepted("7", kEntries))) ++answered;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    }
    const std::optional<std::string> status = server.call(R"({"id":1,"jsonrpc":"2.0","method":"gossip.status"})"
                                                          "\n");
    ASSERT_TRUE(status.has_value()) << server.out();
    const std::string out = server.out();
    std::cout << shape.name << ": good_batches_answered=" << answered << "/" << kBatches << " status=" << *status
              << " slowest_batch_ms=" << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << " crowd_closed=" << crowd.closed_by_gate() << "/" << shape.connections
              << " budget_warnings=" << count_of(out, kBudgetWarning) << "\n";
    EXPECT_EQ(answered, kBatches);
    EXPECT_THAT(*status, ::testing::HasSubstr(R"("data_entries":)" + std::to_string(kBatches * kEntries) + ","));
    EXPECT_GT(count_of(out, kBudgetWarning), 0u);
    EXPECT_EQ(server.wait_exit(std::chrono::milliseconds(0)), std::nullopt) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Shapes, UnfinishedLineCrowd,
                         ::testing::Values(CrowdCase{"lines_of_200_KiB_on_1400_connections", 1400, 200, 4096},
                                           CrowdCase{"lines_of_1000_KiB_within_1024_descriptors", 276, 1000, 1024}),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

// A gate's delivery of a big batch on a thread of its own: the batch written within the 10 s
// write limit, then the reply read (patiently: thornKit's checks are not what is looked at).
// Given a `halfway` latch, it writes the first `split` bytes, then waits until every
// delivery that shares the latch has written as much, then writes the rest.
class BigDelivery {
public:
    BigDelivery(const GateProcess& gate, std::shared_ptr<const std::string> batch, std::latch* halfway = nullptr,
                std::size_t split = 0)
        : batch_(std::move(batch)), halfway_(halfway), split_(halfway != nullptr ? split : 0) {
        thread_ = std::thread([this, &gate] { deliver(gate); });
    }
    ~BigDelivery() { thread_.join(); }

    // Whether the write is over, done or given up.
    bool written() const { return written_.load(); }
    // Waits for the reply; then when the batch was written (none: never in full), and the reply.
    std::pair<std::optional<std::chrono::milliseconds>, std::optional<std::string>> outcome() {
        thread_.join();
        thread_ = std::thread([] {});
        return {write_time_, reply_};
    }

private:
    void deliver(const GateProcess& gate) {
        const auto started = std::chrono::steady_clock::now();
        std::optional<Client> peer;
        try {
            peer.emplace(gate.peer());
            peer->limit_writes(kGateWriteLimit);
            const std::string_view batch = *batch_;
            peer->send(batch.substr(0, split_));
            if (halfway_ != nullptr) std::exchange(halfway_, nullptr)->arrive_and_wait();
            peer->send(batch.substr(split_));
            write_time_ =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        } catch (const std::exception&) {
            // Not even connected, the write limit passed, or the gate closed the connection.
            if (halfway_ != nullptr) halfway_->count_down();  // the others do not wait for it
        }
        written_ = true;
        if (write_time_) reply_ = peer->read_line(std::chrono::seconds(60));
    }

    std::shared_ptr<const std::string> batch_;
    std::latch* halfway_;
    const std::size_t split_;
    std::atomic<bool> written_{false};
    std::optional<std::chrono::milliseconds> write_time_;
    std::optional<std::string> reply_;
    std::thread thread_;
};

// Waits for every delivery's outcome, each written in full; prints `label` and each one's
// time to write, and gives how many were answered.
int answered_of(std::vector<std::unique_ptr<BigDelivery>>& deliveries, std::string_view label) {
    int answered = 0;
    std::cout << label << ":";
    for (auto& delivery : deliveries) {
        const auto [written, reply] = delivery->outcome();
        EXPECT_TRUE(written.has_value());
        if (reply && reply->starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"accepted":)")) ++answered;
        std::cout << " written_ms=" << (written ? written->count() : -1);
    }
    return answered;
}

// Eight gates send a batch of 52 MB each, with thornKit silent; each line needs a 64 MiB
// buffer, so four fit the budget. The first four are read and answered; the four that come
// next find the budget held by lines being answered: they are no one's victims, so the
// later four wait their turn, unread, and are read as soon as the first four give their
// buffers back, well within a gate's 10 s write limit. No connection is closed.
TEST(ReadBudgetTest, BigBatchesBeyondTheBudgetWaitTheirTurnWhileOthersAreAnswered) {
    constexpr int kSenders = 8, kEntries = 4;
    constexpr std::size_t kPayloadBytes = 13 * 1000 * 1000;
    TempDir dir;
    auto thornkit = FakeLineServer::on_unix_socket(dir.file("thornkit.sock"), FakeLineServer::silent());
    GateProcess server(dir, {.thornkit = thornkit->path()});

    std::vector<std::unique_ptr<BigDelivery>> deliveries;
    for (int i = 0; i < kSenders; ++i) {
        deliveries.push_back(std::make_unique<BigDelivery>(
            server,
            std::make_shared<const std::string>(big_batch("big-" + std::to_string(i) + "-", kEntries, kPayloadBytes))));
        // The first four are read in full, one after the other.
        if (i < kSenders / 2) {
            ASSERT_TRUE(eventually([&] { return deliveries.back()->written(); }, std::chrono::seconds(60)));
        }
    }

    const int answered = answered_of(deliveries, "big_batches");
    const std::string out = server.out();
    std::cout << " answered=" << answered << "/" << kSenders << " budget_warnings=" << count_of(out, kBudgetWarning)
              << "\n";
    EXPECT_EQ(answered, kSenders);
    EXPECT_EQ(count_of(out, kBudgetWarning), 0u);
}

// Eight gates start a batch of 52 MB each at the same moment, with thornKit absent, and keep
// in step until each has written 30 MiB: their buffers have grown side by side to 32 MiB
// and spent the budget. Then every one of them is paused, waiting for more, and nothing but
// paused readers hold the budget: none of them could ever give way. The first in line
// passes the total by what it needs to finish its line and is answered; the buffers that
// come back let the others in, in turn. Every batch is answered and no connection is
// closed, and the server's memory grows by no more than the budget, one longest line past
// it and the first buffers, besides what the answers build and the allocator keeps.
TEST(ReadBudgetTest, BigBatchesStartedAtOnceAreAllReadAndAnswered) {
    constexpr int kSenders = 8, kEntries = 4;
    constexpr std::size_t kPayloadBytes = 13 * 1000 * 1000;
    TempDir dir;
    GateProcess server(dir, {});
    // The store holds the batch's entries already (all eight carry them, as gates pass the
    // same entries on): what the eight deliveries add to the server is their lines'. This
    // first delivery only fills the store, so it waits for its reply as long as the eight do.
    const auto batch = std::make_shared<const std::string>(big_batch("big-", kEntries, kPayloadBytes));
    {
        Client peer = server.peer();
        peer.send(*batch);
        ASSERT_EQ(peer.read_line(std::chrono::seconds(60)), all_accepted("7", kEntries)) << server.out();
    }
    const std::size_t before = status_bytes(server.pid(), "VmRSS");
    ASSERT_GT(before, 0u);

    std::latch halfway(kSenders);
    std::vector<std::unique_ptr<BigDelivery>> deliveries;
    for (int i = 0; i < kSenders; ++i)
        deliveries.push_back(std::make_unique<BigDelivery>(server, batch, &halfway, 30 * kMiB));

    const int answered = answered_of(deliveries, "big_batches_at_once");
    const std::size_t peak = status_bytes(server.pid(), "VmHWM");
    const std::string out = server.out();
    std::cout << " answered=" << answered << "/" << kSenders << " budget_warnings=" << count_of(out, kBudgetWarning)
              << " vmhwm_growth_mib=" << (peak - before) / kMiB << "\n";
    EXPECT_EQ(answered, kSenders);
    EXPECT_EQ(count_of(out, kBudgetWarning), 0u);
    if (kMemoryFiguresHold) {
        // The read buffers: the budget, one longest line past it, and the first buffers.
        const std::size_t buffers = kBudget + 64 * kMiB + kSenders * 16 * 1024;
        // Besides them: an entry's payload in the making on each of the two big-line
        // threads, and what the allocator keeps of the buffers' growth until it gives it back.
        const std::size_t besides = 2 * kPayloadBytes + 32 * kMiB;
        EXPECT_LT(peak, before + buffers + besides) << "VmHWM " << peak << " from " << before;
    }
    EXPECT_EQ(server.wait_exit(std::chrono::milliseconds(0)), std::nullopt) << server.err();
}

}  // namespace
}  // namespace quillfern::testing
