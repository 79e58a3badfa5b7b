// The real binary's spread loop: an injected entry leaves for the listed peers within a
// spread interval, directly or, when the peer can't be reached, through reedHorn; and a
// reedHorn naming a huge peer list can't take the gate's descriptors.
#include <sys/resource.h>

#include <memory>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_process.hpp"

namespace quillfern::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SpreadProcess : public SpreadingGateTest {
protected:
    // Each delivery said at DEBUG.
    const std::string debug_log = "info,quillfern_server::spread=debug";
};

TEST_F(SpreadProcess, AnInjectedEntryReachesTheListedPeer) {
    auto peer = FakeLineServer::on_tcp_port(FakeLineServer::answer(ACCEPTED));
    auto server = start({.peers = {peer->address()}, .rust_log = debug_log});
    server->inject("k-direct");
    ASSERT_TRUE(server->wait_for_output("Gossip spread delivered via TCP peer=" + peer->address())) << server->out();
    const std::string batch = batch_with(*peer, "k-direct").value_or("");
    EXPECT_THAT(batch, StartsWith("\xEC\x01"
                                  R"({"id":null,"jsonrpc":"2.0","method":"gossip.spread","params":{"entries":[)"));
    EXPECT_THAT(batch, HasSubstr(R"("origin_gate":"gate-test","payload":{"v":1},"topic":"data","ttl":7,)"));
    EXPECT_THAT(batch, ::testing::EndsWith(R"(],"from":"gate-test"}})"
                                           "\n"));
    EXPECT_THAT(server->out(),
                HasSubstr(" INFO quillfern_server::spread: Epidemic sweep: spreading gossip to peers entries="));
}

TEST_F(SpreadProcess, AnUnreachablePeerGetsTheBatchThroughTheRelay) {
    auto gone = FakeLineServer::on_tcp_port(FakeLineServer::close_at_once());
    const std::string peer = gone->address();
    gone->stop();
    auto reedhorn = FakeLineServer::on_unix_socket(dir.file("rh.sock"), FakeLineServer::answer(ACCEPTED));
    auto server = start({.peers = {peer}, .reedhorn = reedhorn->path(), .rust_log = debug_log});
    server->inject("k-relay");
    ASSERT_TRUE(server->wait_for_output("Gossip spread delivered via reedHorn relay peer=" + peer + " accepted=1"))
        << server->out();
    EXPECT_THAT(server->out(), HasSubstr("TCP spread failed, trying reedHorn relay peer=" + peer +
                                         " error=TCP connect to " + peer + ": Connection refused (os error 111)"));
    const std::string relayed = batch_with(*reedhorn, "k-relay").value_or("");
    EXPECT_THAT(relayed,
                StartsWith("\xEC\x01"
                           R"({"id":1,"jsonrpc":"2.0","method":"gossip.relay","params":{"payload":{"id":null,)"));
    EXPECT_THAT(relayed, ::testing::EndsWith(R"(,"target_method":"gossip.spread","target_peer":")" + peer + "\"}}\n"));
}

// A reedHorn that names 20,000 peers where nothing listens and holds every relay
// connection without a word: each delivery then holds one relay connection for the reply's
// 3 s, so the relay connections open at once are the deliveries under way.
TEST_F(SpreadProcess, AHugePeerListLeavesTheGateItsDescriptors) {
    const std::string reedhorn_path = dir.file("rh.sock");
    auto server = start({.reedhorn = reedhorn_path, .limits = {{RLIMIT_NOFILE, 1024}}});
    // reedHorn comes up once the registration has passed it by: from then on only the
    // sweep's exchanges reach it.
    ASSERT_TRUE(server->wait_for_output("Reedhorn socket not found — skipping ipc.register")) << server->out();
    auto reedhorn = FakeLineServer::on_unix_socket(reedhorn_path, reedhorn_naming(unreachable_peers(20000)));

    // Local calls while the deliveries run, each once a few more relay connections have come.
    for (std::size_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(reedhorn->wait_for_connections(2 + 5 * i, std::chrono::seconds(20))) << server->out();
        server->inject("k-huge-" + std::to_string(i));
    }
    // The relays in flight, and a sweep's own "mesh.peers" exchange beside them (each tick
    // asks, whatever the deliveries are doing). Learned peers not known to answer hold at
    // most 49 of the 64 deliveries.
    EXPECT_GE(reedhorn->peak_open(), 49u);
    EXPECT_LE(reedhorn->peak_open(), 49u + 1);
    const std::string out = server->out();
    EXPECT_THAT(out, HasSubstr(" WARN quillfern_server::spread: reedHorn named more peers than a sweep takes; the "
                               "rest are left out taken=1024 left_out=18976\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Accept error")));
    server->stop();
}

}  // namespace
}  // namespace quillfern::testing
