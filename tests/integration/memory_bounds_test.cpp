// The real binary against clients that try to exhaust its memory or its workers: replies
// that nobody reads, requests that build far more than their text, a big line beside a
// liveness probe. Memory figures come from /proc/<pid>/status, with generous margins.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_process.hpp"
#include "process_status.hpp"

namespace quillfern::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A request whose params [{},{},...] build some thirty times their text as a value.
// (An inject's payload would not do: it is kept as text, never built.)
std::string amplifying_request(std::size_t bytes) {
    std::string line = R"({"id":1,"method":"gossip.query","params":{"topic":"data","pad":[{})";
    line.reserve(bytes + 8);
    while (line.size() + 8 < bytes) line += ",{}";
    line += "]}}\n";
    return line;
}

const std::string kQuery = R"({"id":7,"method":"gossip.query","params":{"topic":"data"}})"
                           "\n";

class MemoryBoundsTest : public ::testing::Test {
protected:
    std::unique_ptr<GateProcess> start(std::string workers = "2") {
        return std::make_unique<GateProcess>(dir, GateOptions{.env = {{"TOKIO_WORKER_THREADS", std::move(workers)}}});
    }

    // The server answers a liveness probe and an inject, and finds the entry again. Each
    // check injects a key of its own: the same key again within a second is a duplicate.
    void expect_serving(const GateProcess& server) {
        const std::string key = "after" + std::to_string(++serving_checks);
        Client c = server.connect();
        c.send(liveness_request(3));
        EXPECT_EQ(c.read_line(std::chrono::seconds(30)), liveness_reply(3)) << server.out();
        c.send(inject_request(4, key, R"({"still":"here"})"));
        EXPECT_EQ(c.read_line(), inject_accepted(4));
        c.send(R"({"id":5,"method":"gossip.query","params":{"topic":"data","key_prefix":")" + key +
               R"("}})"
               "\n");
        const std::optional<std::string> found = c.read_line();
        ASSERT_TRUE(found.has_value());
        EXPECT_THAT(*found, ::testing::StartsWith(R"({"id":5,"jsonrpc":"2.0","result":{"count":1,"entries":[)"));
        EXPECT_THAT(*found, ::testing::HasSubstr(R"("payload":{"still":"here"})"));
    }

    TempDir dir;
    int serving_checks = 0;
};

TEST_F(MemoryBoundsTest, NonReadingClientsOfFullTopicQueriesHoldLittleMemory) {
    auto server = start();
    // 32 entries of 1,000,000 bytes: one full-topic reply is about 32 MB.
    constexpr int kEntries = 32;
    {
        Client feeder = server->connect();
        for (int i = 0; i < kEntries; ++i) {
            const std::string payload = "\"" + std::string(1'000'000, static_cast<char>('a' + i % 26)) + "\"";
            feeder.send(inject_request(i, "k" + std::to_string(i), payload));
            ASSERT_EQ(feeder.read_line(), inject_accepted(i));
        }
    }
    const std::size_t before = status_bytes(server->pid(), "VmRSS");
    ASSERT_GT(before, 0u);

    // Six clients ask for the whole topic and read nothing.
    std::vector<Client> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(server->connect());
        idle.back().send(kQuery);
    }
    // Each has been sent the start of its reply: the server is at work on all six.
    ASSERT_TRUE(eventually(
        [&] { return std::all_of(idle.begin(), idle.end(), [](const Client& c) { return c.unread() > 0; }); },
        std::chrono::seconds(30)));
    const std::size_t during = status_bytes(server->pid(), "VmRSS");
    // Whole replies would hold 6 × 32 MB; chunks hold a socket buffer each.
    if (kMemoryFiguresHold) {
        EXPECT_LT(during, before + 64 * kMiB) << "VmRSS grew from " << before << " to " << during;
    }

    // Another connection is served meanwhile, and the replies, read at last, are whole.
    expect_serving(*server);
    std::optional<std::string> first;
    for (Client& c : idle) {
        std::optional<std::string> reply = c.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(reply.has_value());
        EXPECT_THAT(*reply, ::testing::StartsWith(R"({"id":7,"jsonrpc":"2.0","result":{"count":32,"entries":[)"));
        EXPECT_GT(reply->size(), kEntries * 1'000'000u);
        if (!first)
            first = std::move(reply);
        else
            EXPECT_TRUE(*reply == *first);
    }
}

TEST_F(MemoryBoundsTest, AmplifyingRequestsUnderAnAddressSpaceLimitEndOnlyTheirConnections) {
    if (!kMemoryFiguresHold) GTEST_SKIP() << "memory figures of a sanitized build";
    auto server = start();
    // The limit only holds for what is mapped from now on.
    const rlimit limit{2048 * kMiB, 2048 * kMiB};
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

    const std::string line = amplifying_request(60 * kMiB);
    std::vector<std::string> received(3);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < received.size(); ++i) {
        senders.emplace_back([&, i] {
            Client c = server->connect();
            try {
                c.send(line);
            } catch (const std::exception&) {
                // The server may close while the line is still being sent.
            }
            received[i] = c.read_to_end(std::chrono::seconds(60));
        });
    }
    for (auto& sender : senders) sender.join();

    // No reply at all, no "Parse error": each connection was closed with a warning.
    for (const std::string& got : received) EXPECT_EQ(got, "");
    ASSERT_TRUE(eventually(
        [&] {
            const std::string out = server->out();
            return count_of(out, "Request needs too much memory — closing connection") +
                       count_of(out, "Connection aborted: out of memory") ==
                   3;
        },
        std::chrono::seconds(30)))
        << server->out();
    expect_serving(*server);
    EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt) << server->err();
    EXPECT_EQ(server->err(), "");
}

TEST_F(MemoryBoundsTest, ALivenessProbeIsAnsweredWhileABigLineIsRead) {
    // One worker: without a pool of its own the big line would hold up the probe.
    auto server = start("1");
    Client big = server->connect();
    big.send(amplifying_request(60 * kMiB));

    Client probe = server->connect();
    probe.send(liveness_request(3));
    EXPECT_EQ(probe.read_line(std::chrono::seconds(30)), liveness_reply(3));
    // The big line's connection has heard nothing yet: the probe came first.
    EXPECT_FALSE(big.has_news());

    EXPECT_EQ(big.read_to_end(std::chrono::seconds(60)), "");
    EXPECT_TRUE(
        server->wait_for_output(" WARN quillfern_server::server: Request needs too much memory — closing connection\n"))
        << server->out();
}

TEST_F(MemoryBoundsTest, MemoryOfABigLineIsGivenBack) {
    if (!kMemoryFiguresHold) GTEST_SKIP() << "memory figures of a sanitized build";
    auto server = start();
    expect_serving(*server);
    const std::size_t before = status_bytes(server->pid(), "VmRSS");
    {
        Client big = server->connect();
        big.send(amplifying_request(60 * kMiB));
        EXPECT_EQ(big.read_to_end(std::chrono::seconds(60)), "");
    }
    // Hundreds of MiB were built and let go; within a few seconds RSS is back near the start.
    EXPECT_GT(status_bytes(server->pid(), "VmHWM"), before + 128 * kMiB);
    EXPECT_TRUE(
        eventually([&] { return status_bytes(server->pid(), "VmRSS") < before + 48 * kMiB; }, std::chrono::seconds(10)))
        << "VmRSS " << status_bytes(server->pid(), "VmRSS") << " from " << before;
    expect_serving(*server);
}

// A "gossip.spread" line the full reader reads, `bytes` long: elements that are no
// entries, `{"entries":[0,0,...]}`.
std::string zeros_batch(std::size_t bytes, std::size_t& elements) {
    std::string line = R"({"id":1,"jsonrpc":"2.0","method":"gossip.spread","params":{"entries":[0)";
    line.reserve(bytes + 8);
    elements = 1;
    for (; line.size() + 6 < bytes; ++elements) line += ",0";
    line += "]}}\n";
    return line;
}

// The same with `entries` entries in array form, each under the one nonce `nonce`: the
// first is accepted, the rest are duplicates.
std::string array_form_batch(std::size_t entries, const std::string& nonce) {
    const std::uint64_t now = epoch_now();
    const std::string element = R"(["data","k-)" + nonce + R"(",{"v":1},"gate-z",")" + nonce + R"(",3,1,)" +
                                std::to_string(now) + "," + std::to_string(now + 600) + "]";
    std::string line = R"({"id":2,"jsonrpc":"2.0","method":"gossip.spread","params":{"from":"gate-z","entries":[)";
    line.reserve(line.size() + entries * (element.size() + 1) + 8);
    for (std::size_t i = 0; i < entries; ++i) (line += i == 0 ? "" : ",") += element;
    line += "]}}\n";
    return line;
}

std::string spread_counts(int id, std::size_t accepted, std::size_t rejected) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"accepted":)" + std::to_string(accepted) +
           R"(,"rejected":)" + std::to_string(rejected) + "}}";
}

// Batches that the full reader reads are taken in from their lines a slice at a time: a
// peer's line of 3.8 million elements that are no entries, and one of 280,000 entries in
// array form, hold their lines and a slice of entries, not one built element each
// (hundreds of MiB for each line).
TEST_F(MemoryBoundsTest, BatchesReadInFullHoldLittleMoreThanTheirLines) {
    if (!kMemoryFiguresHold) GTEST_SKIP() << "memory figures of a sanitized build";
    auto server = start();
    expect_serving(*server);
    std::size_t zero_elements = 0;
    const std::string zeros = zeros_batch(7'600 * 1024, zero_elements);
    constexpr std::size_t kArrayEntries = 280'000;
    constexpr int kPeers = 3;
    std::vector<std::string> array_lines;
    std::size_t line_bytes = 0;
    for (int i = 0; i < kPeers; ++i) {
        array_lines.push_back(array_form_batch(kArrayEntries, "peer" + std::to_string(i)));
        line_bytes += zeros.size() + array_lines.back().size();
    }
    const std::size_t before = status_bytes(server->pid(), "VmRSS");
    ASSERT_GT(before, 0u);

    std::vector<std::vector<std::optional<std::string>>> replies(kPeers);
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.emplace_back([&, i] {
            Client peer = server->peer();
            peer.send(zeros);
            peer.send(array_lines[i]);
            replies[i].push_back(peer.read_line(std::chrono::seconds(120)));
            replies[i].push_back(peer.read_line(std::chrono::seconds(120)));
        });
    }
    for (auto& peer : peers) peer.join();
    for (const auto& got : replies) {
        EXPECT_EQ(got[0], spread_counts(1, 0, zero_elements));
        EXPECT_EQ(got[1], spread_counts(2, 1, kArrayEntries - 1));
    }
    // The read buffers hold the lines (grown to at most twice a line's length), and each
    // batch a run and a slice of at most 256 entries beside them; built whole, each line of
    // zeros took over 900 MiB.
    const std::size_t peak = status_bytes(server->pid(), "VmHWM");
    EXPECT_LT(peak, before + 2 * line_bytes + 32 * kMiB)
        << "VmHWM " << peak / kMiB << " MiB from VmRSS " << before / kMiB << " MiB, lines of " << line_bytes / kMiB
        << " MiB";
    expect_serving(*server);
}

}  // namespace
}  // namespace quillfern::testing
