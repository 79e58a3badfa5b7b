// The real binary against clients that try to exhaust its memory or its workers: replies
// that nobody reads, requests that build far more than their text, a big line beside a
// liveness probe. Memory figures come from /proc/<pid>/status, with generous margins.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <thread>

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

}  // namespace
}  // namespace quillfern::testing
