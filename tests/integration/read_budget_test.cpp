// The real binary against clients that each send most of a 64 MiB line and wait without
// its newline: the grown read buffers of all of them together stay within their budget,
// the readers stalled on the largest lines are closed with a warning, and a good peer's
// big request and ordinary clients are served meanwhile.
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

    // At most four 64 MiB buffers fit: the readers of the other lines are closed, one at a time.
    ASSERT_TRUE(server.wait_for_count(kBudgetWarning, kHolders - 4, std::chrono::seconds(60))) << server.out();
    Client probe = server.connect();
    const auto asked = std::chrono::steady_clock::now();
    probe.send(liveness_request(3));
    EXPECT_EQ(probe.read_line(std::chrono::seconds(1)), liveness_reply(3));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

    // A good peer's big request waits for room: more than the survivors' buffers gave back
    // when they shrank to their lines, so the longest stalled line gives up its own.
    const std::size_t closed_before = count_of(server.out(), kBudgetWarning);
    Client peer = server.connect();
    peer.send(inject_request(2, "big", "\"" + std::string(20 * kMiB, 'g') + "\""));
    EXPECT_EQ(peer.read_line(std::chrono::seconds(60)), inject_accepted(2));
    EXPECT_GT(count_of(server.out(), kBudgetWarning), closed_before);

    const std::size_t peak = status_bytes(server.pid(), "VmHWM");
    EXPECT_LT(peak, before + kBudget + 64 * kMiB) << "VmHWM " << peak << " from " << before;

    for (Client& c : holders) c.shutdown();
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(server.wait_exit(std::chrono::milliseconds(0)), std::nullopt) << server.err();
}

}  // namespace
}  // namespace quillfern::testing
