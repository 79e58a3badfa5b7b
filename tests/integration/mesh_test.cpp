// Several real quillfern processes on loopback, gossiping through QUILLFERN_PEERS with a
// short spread interval: entries travel gate to gate with one hop less each time, fall
// back to reedHorn's relay when a peer can't be reached, the heartbeat is renewed on
// every eviction tick, and expired entries leave the store.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_process.hpp"
#include "quillfern/json.hpp"

namespace quillfern::testing {
namespace {

using ::testing::HasSubstr;

// A reply line parsed; null when there was none or it is not JSON.
json::Value parsed(const std::optional<std::string>& line) {
    if (!line) return nullptr;
    auto value = json::parse(*line);
    return value ? *value : json::Value(nullptr);
}
// One request on a fresh main-socket connection; its reply parsed.
json::Value ask(const GateProcess& gate, const std::string& request) { return parsed(gate.call(request + "\n")); }
// The result of injecting `key` into `topic`, its payload naming the gate.
std::string inject(const GateProcess& gate, std::string_view topic, std::string_view key) {
    json::Value reply = parsed(gate.call(inject_request(1, key, R"({"from":")" + gate.id() + R"("})", topic)));
    return reply["result"].value("result", "");
}
json::Value query(const GateProcess& gate, std::string_view topic, std::string_view prefix) {
    json::Value reply = ask(gate, R"({"id":2,"method":"gossip.query","params":{"topic":")" + std::string(topic) +
                                      R"(","key_prefix":")" + std::string(prefix) + R"("}})");
    return reply["result"].value("entries", json::Value::array());
}
// The one entry stored under `key`, or none.
std::optional<json::Value> entry(const GateProcess& gate, std::string_view topic, const std::string& key) {
    for (const auto& e : query(gate, topic, key))
        if (e.value("key", "") == key) return e;
    return std::nullopt;
}

using MeshTest = SpreadingGateTest;

TEST_F(MeshTest, EntryTravelsGateToGateWithOneHopLessEachTime) {
    auto c = start({.id = "gate-c"});
    auto b = start({.id = "gate-b", .peers = {c->gossip_address()}});
    auto a = start({.id = "gate-a", .peers = {b->gossip_address()}});

    ASSERT_EQ(inject(*a, "data", "user.alice"), "Accepted");
    std::optional<json::Value> on_b, on_c;
    ASSERT_TRUE(eventually([&] { return (on_b = entry(*b, "data", "user.alice")).has_value(); })) << b->out();
    EXPECT_EQ((*on_b)["ttl"], 7);
    EXPECT_EQ((*on_b)["origin_gate"], "gate-a");
    ASSERT_TRUE(eventually([&] { return (on_c = entry(*c, "data", "user.alice")).has_value(); })) << c->out();
    EXPECT_EQ((*on_c)["ttl"], 6);
    EXPECT_EQ((*on_c)["nonce"], (*on_b)["nonce"]);
    EXPECT_EQ((*on_c)["payload"], (*on_b)["payload"]);

    // The heartbeats travel the same road: A's reaches C through B.
    std::optional<json::Value> heartbeat;
    ASSERT_TRUE(eventually([&] { return (heartbeat = entry(*c, "varne", "endpoint.alive:gate-a")).has_value(); }));
    EXPECT_EQ((*heartbeat)["payload"]["gate"], "gate-a");
    EXPECT_EQ((*heartbeat)["payload"]["gossip_port"], a->gossip_port());

    // What B received it counts under A's node id; what A delivered, under B's address.
    json::Value peers_of_b = ask(*b, R"({"id":3,"method":"gossip.peers"})")["result"]["peers"];
    EXPECT_GE(peers_of_b["gate-a"]["entries_received"].get<std::uint64_t>(), 2u) << peers_of_b;
    ASSERT_TRUE(eventually([&] {
        json::Value peers_of_a = ask(*a, R"({"id":4,"method":"gossip.peers"})")["result"]["peers"];
        return peers_of_a.contains(b->gossip_address()) &&
               peers_of_a[b->gossip_address()]["entries_sent"].get<std::uint64_t>() >= 2;
    }));
    EXPECT_THAT(a->out(), HasSubstr(" INFO quillfern_server::spread: Epidemic sweep: spreading gossip to peers"));
}

TEST_F(MeshTest, UnreachablePeerGetsTheBatchThroughTheRelay) {
    const std::uint16_t nobody = free_tcp_port();  // nothing listens here
    auto reedhorn =
        FakeLineServer::on_unix_socket(dir.file("rh.sock"), FakeLineServer::answer("{\"result\":{\"accepted\":1}}\n"));
    auto a = start({.id = "gate-a",
                    .peers = {"127.0.0.1:" + std::to_string(nobody)},
                    .reedhorn = reedhorn->path(),
                    .rust_log = "info,quillfern_server::spread=debug"});
    ASSERT_EQ(inject(*a, "data", "relayed.key"), "Accepted");

    // Every sweep asks reedHorn for peers; the relay request is the one carrying the entry.
    const std::optional<std::string> bytes = batch_with(*reedhorn, "relayed.key");
    ASSERT_TRUE(bytes.has_value()) << a->out();
    EXPECT_EQ(bytes->substr(0, 2), "\xEC\x01");
    EXPECT_EQ(bytes->back(), '\n');
    json::Value relay = parsed(bytes->substr(2));
    ASSERT_TRUE(relay.is_object()) << *bytes;
    EXPECT_EQ(relay["method"], "gossip.relay");
    EXPECT_EQ(relay["id"], 1);
    EXPECT_EQ(relay["params"]["target_method"], "gossip.spread");
    EXPECT_EQ(relay["params"]["target_peer"], "127.0.0.1:" + std::to_string(nobody));
    const json::Value& spread = relay["params"]["payload"];
    EXPECT_EQ(spread["method"], "gossip.spread");
    EXPECT_EQ(spread["params"]["from"], "gate-a");
    bool carried = false;
    for (const auto& e : spread["params"]["entries"]) {
        if (e["key"] == "relayed.key") carried = e["ttl"] == 7;
    }
    EXPECT_TRUE(carried) << spread;

    ASSERT_TRUE(
        a->wait_for_output("DEBUG quillfern_server::spread: Gossip spread delivered via reedHorn relay "
                           "peer=127.0.0.1:" +
                           std::to_string(nobody) + " accepted=1"));
    EXPECT_THAT(a->out(), HasSubstr("DEBUG quillfern_server::spread: TCP spread failed, trying reedHorn relay "
                                    "peer=127.0.0.1:" +
                                    std::to_string(nobody) + " error=TCP connect to 127.0.0.1:" +
                                    std::to_string(nobody) + ": Connection refused (os error 111)"));
    // The registration went to the same reedHorn, as a plain line.
    bool registered = false;
    for (const std::string& bytes : reedhorn->received())
        registered |= bytes.rfind("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ipc.register\"", 0) == 0;
    EXPECT_TRUE(registered);
}

TEST_F(MeshTest, HeartbeatIsInjectedAtStartAndRenewedOnEveryEvictionTick) {
    // The command line's gossip port, not GOSSIP_PORT of the environment, is announced.
    const std::string cli_port = std::to_string(free_tcp_port());
    auto a = start({.id = "gate-a", .evict_interval = 1, .args = {"--gossip-port", cli_port}});
    EXPECT_THAT(a->out(), HasSubstr(" INFO quillfern_server: Cross-gate gossip listener started port=" + cli_port));
    std::optional<json::Value> first = entry(*a, "varne", "endpoint.alive:gate-a");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["payload"],
              json::parse(R"({"capabilities":["gossip"],"gate":"gate-a","gossip_port":)" + cli_port + R"(,"pid":)" +
                          std::to_string(a->pid()) + R"(,"protocol":"json-rpc","version":"0.1.0"})")
                  .value());
    EXPECT_EQ((*first)["ttl"], 8);

    // One INFO per accepted renewal (a renewal within the same second is silent): the start's
    // and two renewals, each with a newer version and a nonce of its own.
    const std::uint64_t first_version = (*first)["version"].get<std::uint64_t>();
    ASSERT_TRUE(
        a->wait_for_count(" INFO quillfern_server::announce: Injected endpoint.alive gossip entry gate=gate-a\n", 3))
        << a->out();
    std::optional<json::Value> renewed = entry(*a, "varne", "endpoint.alive:gate-a");
    ASSERT_TRUE(renewed.has_value());
    EXPECT_GE((*renewed)["version"].get<std::uint64_t>(), first_version + 2);
    EXPECT_NE((*renewed)["nonce"], (*first)["nonce"]);
}

TEST_F(MeshTest, ExpiredEntriesLeaveOnTheEvictionTickAndAFullTopicTakesNewKeysAgain) {
    auto a = start({.id = "gate-a", .evict_interval = 1});

    // A peer's batch fills topic "data" with entries that expire in two seconds.
    const std::uint64_t now = epoch_now();
    const std::uint64_t expires = now + 2;
    std::string entries;
    for (int i = 0; i < 1024; ++i) {
        if (i > 0) entries += ',';
        EntryText{.key = "k" + std::to_string(i), .nonce = "n" + std::to_string(i), .payload = "1", .lives_for = 2}
            .append_to(entries, now);
    }
    Client peer = a->peer();
    peer.send(spread_request(entries, "gate-z", "null"));
    ASSERT_EQ(peer.read_line(std::chrono::seconds(20)), all_accepted("null", 1024));
    // Unless the clock already moved past the expiry, the topic is full now.
    const std::string refused = inject(*a, "data", "fresh");
    if (epoch_now() < expires) {
        EXPECT_EQ(refused, "AtCapacity");
    }

    ASSERT_TRUE(a->wait_for_output(
        " INFO quillfern_core::gossip: Evicted stale gossip entries topic=data evicted=1024 remaining=0\n",
        std::chrono::seconds(20)))
        << a->out();
    EXPECT_TRUE(a->wait_for_output(" INFO quillfern_server: Gossip eviction cycle evicted=1024\n"));
    EXPECT_EQ(inject(*a, "data", "fresh"), "Accepted");
    json::Value status = ask(*a, R"({"id":5,"method":"gossip.status"})")["result"];
    EXPECT_EQ(status["total_evicted"], 1024) << status;
    EXPECT_EQ(status["data_entries"], 1) << status;
}

TEST_F(MeshTest, SilentQuorvelApiDelaysButDoesNotStopTheRegistration) {
    // Both siblings are found in the gate's runtime directory, by their names there.
    const std::string runtime_dir = GateProcess::runtime_dir(dir, "gate-a");
    auto quorvel = FakeLineServer::on_unix_socket(runtime_dir + "/quorvel-api-prod.sock", FakeLineServer::silent());
    auto reedhorn = FakeLineServer::on_unix_socket(runtime_dir + "/reedhorn.sock", FakeLineServer::answer("{}\n"));
    auto a = start({.id = "gate-a", .args = {"--family-id", "prod"}});
    ASSERT_TRUE(a->wait_for_output(" INFO quillfern_server::announce: Registered with Reedhorn: {}\\n\n",
                                   std::chrono::seconds(20)))
        << a->out();
    EXPECT_THAT(a->out(), HasSubstr(" WARN quillfern_server::announce: No response to wendle.announce\n"));

    const std::string main_socket = a->runtime_file("quillfern-prod.sock");
    ASSERT_EQ(quorvel->received().size(), 1u);
    EXPECT_EQ(quorvel->received()[0],
              R"({"id":1,"jsonrpc":"2.0","method":"wendle.announce","params":{"capabilities":["gossip"],)"
              R"("cost_hints":{"gossip":1},"gossip_port":)" +
                  std::to_string(a->gossip_port()) +
                  R"(,"latency_estimates":{"gossip":5},"methods":["health.liveness","health.readiness",)"
                  R"("health.check","capabilities.list","btsp.negotiate","wendle.announce","gossip.spread",)"
                  R"("gossip.inject","gossip.query","gossip.status","gossip.peers","gossip.subscribe"],"pid":)" +
                  std::to_string(a->pid()) +
                  R"(,"protocol":"json-rpc","signal_tiers":["varne","node","meta"],"socket":")" + main_socket +
                  R"(","tarpc_socket":")" + a->runtime_file("quillfern-prod.tarpc.sock") +
                  R"(","version":"0.1.0","wendle":"quillfern"}})"
                  "\n");
    // Sweeps ask the same reedHorn for peers; the registration is the one plain line.
    bool registered = false;
    for (const std::string& bytes : reedhorn->received()) {
        registered |= bytes == R"({"id":1,"jsonrpc":"2.0","method":"ipc.register","params":{"capabilities":["gossip"],)"
                               R"("endpoint":{"path":")" +
                                   main_socket +
                                   R"(","transport":"uds"},"version":"0.1.0","wendle":"quillfern"}})"
                                   "\n";
    }
    EXPECT_TRUE(registered);
}

}  // namespace
}  // namespace quillfern::testing
