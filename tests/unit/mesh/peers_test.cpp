// Peer discovery: the environment's list, reedHorn's "mesh.peers" and the gossip address
// of one peer record.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers.hpp"
#include "spread_fixture.hpp"

namespace quillfern::mesh {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::FakeLineServer;
using Peers = std::vector<std::string>;

// The exact bytes a fake reedHorn must receive for one mesh.peers query: two leading bytes, a
// compact JSON-RPC request with id 1 and empty params, then a newline. Tests compare received()
// against a one-element vector of it, so a second or altered request fails them.
const std::string MESH_PEERS_BYTES =
    "\xEC\x01"
    R"({"id":1,"jsonrpc":"2.0","method":"mesh.peers","params":{}})"
    "\n";

// ---- Small helpers -------------------------------------------------------------------------

// ---- The gossip address of one record --------------------------------------------------------

struct RecordCase {
    // JSON text of one record; its parse is asserted, so every case reaches peer_gossip_addr
    // instead of stopping in the parser.
    const char* record;
    // Expected result for gossip port 7800; nullopt means the record yields no address.
    std::optional<std::string> addr;
};

// The host is everything before the last colon, so an unbracketed IPv6 address loses its last
// group ("fe80::1" gives "fe80:" plus ":7800"). Brackets are kept, and the loopback check is
// case-sensitive: "LOCALHOST" passes and "localhost" does not.
TEST(PeerGossipAddr, CutsTheHostAndAddsTheGossipPort) {
    // When "addr" is present, "address" and "endpoint" are not read. A non-string "addr" sends the
    // lookup to "paths" only, and a refused string "addr" ends it with nullopt. Within "paths",
    // non-objects, objects without a string endpoint, and refused endpoints are skipped.
    const std::vector<RecordCase> cases{
        // The host cut, with the record's own port dropped.
        {R"({"addr":"10.0.0.5:700"})", "10.0.0.5:7800"},
        {R"({"addr":"10.0.0.5"})", "10.0.0.5:7800"},
        {R"({"addr":"[fe80::1]:700"})", "[fe80::1]:7800"},
        {R"({"addr":"fe80::1"})", "fe80::7800"},
        {R"({"addr":"LOCALHOST:700"})", "LOCALHOST:7800"},
        {R"({"addr":"gate.example:1:2"})", "gate.example:1:7800"},
        // Loopback and empty hosts are refused.
        {R"({"addr":"::1:700"})", std::nullopt},
        {R"({"addr":"[::1]:700"})", std::nullopt},
        {R"({"addr":"[::1]"})", std::nullopt},
        {R"({"addr":"localhost:700"})", std::nullopt},
        {R"({"addr":"127.0.0.1:700"})", std::nullopt},
        {R"({"addr":":700"})", std::nullopt},
        {R"({"addr":""})", std::nullopt},
        // Which member is read.
        {R"({"address":"10.0.0.9"})", "10.0.0.9:7800"},
        {R"({"endpoint":"10.0.0.8:1"})", "10.0.0.8:7800"},
        {R"({"address":"10.0.0.2","endpoint":"10.0.0.3"})", "10.0.0.2:7800"},
        {R"({"addr":5,"address":"10.0.0.1","paths":[{"endpoint":"10.0.0.2:1"}]})", "10.0.0.2:7800"},
        {R"({"addr":5,"address":"10.0.0.1"})", std::nullopt},
        {R"({"addr":"127.0.0.1:700","paths":[{"endpoint":"10.0.0.2:1"}]})", std::nullopt},
        // "paths": the first usable endpoint.
        {R"({"paths":[{"endpoint":"localhost:1"},{"endpoint":"10.0.0.3:1"}]})", "10.0.0.3:7800"},
        {R"({"paths":["10.0.0.4:1",{},{"endpoint":7},{"endpoint":"10.0.0.5:1"}]})", "10.0.0.5:7800"},
        {R"({"paths":[]})", std::nullopt},
        {R"({"paths":{"endpoint":"10.0.0.6:1"}})", std::nullopt},
        // Not a record.
        {R"({})", std::nullopt},
        {R"("10.0.0.7:1")", std::nullopt},
        {R"(["10.0.0.7:1"])", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({"name":"gate-c"})", std::nullopt},
    };
    for (const RecordCase& c : cases) {
        auto record = json::parse(c.record);
        ASSERT_TRUE(record.has_value()) << c.record;
        EXPECT_EQ(peer_gossip_addr(*record, 7800), c.addr) << c.record;
    }
    // The port is appended as given, so both ends of the 16-bit range appear unchanged.
    auto record = json::parse(R"({"addr":"10.0.0.5:700"})");
    EXPECT_EQ(peer_gossip_addr(*record, 0), "10.0.0.5:0");
    EXPECT_EQ(peer_gossip_addr(*record, 65535), "10.0.0.5:65535");
}

// ---- The environment's list --------------------------------------------------------------------

class DiscoverPeers : public testing::SpreadTest {};

// The value is split on commas and each item is trimmed of Unicode whitespace, including NBSP and
// U+2028. Empty items are dropped, duplicates and order are kept. An empty or blank value still
// logs count=0, while an unset or non-UTF-8 value logs nothing.
TEST_F(DiscoverPeers, TakesTheListedItemsTrimmedWithDuplicates) {
    struct Case {
        std::optional<std::string> value;
        Peers peers;
        std::vector<std::string> events;
    };
    // Each case's single log line is this prefix followed by the kept item count and the source
    // tag.
    const std::string line = "DEBUG quillfern_server::spread: Discovered peers from QUILLFERN_PEERS count=";
    const std::vector<Case> cases{
        {" a:1 , \t ,b:2,a:1", {"a:1", "b:2", "a:1"}, {line + "3 source=\"env\""}},
        {"\u00A0c:3\u2028,,", {"c:3"}, {line + "1 source=\"env\""}},
        {"", {}, {line + "0 source=\"env\""}},
        {" , ", {}, {line + "0 source=\"env\""}},
        {std::nullopt, {}, {}},
        {"\xFF"
         "a:1",
         {},
         {}},  // not UTF-8: as if unset
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so every case's events are checked alone.
        log::testing::Capture capture("quillfern_server::spread=debug");
        peers_env_.set(c.value);
        const PeerList found = run(discover_peers());
        EXPECT_EQ(found.addresses, c.peers) << (c.value ? *c.value : "(unset)");
        // No reedHorn is started here, so every found address must count as listed.
        EXPECT_EQ(found.listed, c.peers.size());
        EXPECT_EQ(capture.events(), c.events);
    }
}

// ---- reedHorn's "mesh.peers" ----------------------------------------------------------------------

std::string reply(const std::string& result) { return R"({"id":1,"jsonrpc":"2.0","result":)" + result + "}\n"; }

// One reedHorn reply and the addresses query_mesh_peers must return for it, at port 7800.
struct MeshPeersCase {
    // Lets gtest print a failing case by its name instead of its bytes.
    friend void PrintTo(const MeshPeersCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string reply;
    std::optional<Peers> peers;
};

class MeshPeersReplies : public testing::SpreadTest, public ::testing::WithParamInterface<MeshPeersCase> {};

// Exactly one request is sent, whatever the reply. The debug line appears only when addresses
// resolve, listing them quoted and separated by ", ".
TEST_P(MeshPeersReplies, GiveTheAddressesOfTheRecords) {
    auto reedhorn = start_reedhorn(FakeLineServer::answer(GetParam().reply));
    auto peers = run(query_mesh_peers(reedhorn_path_));
    EXPECT_EQ(peers, GetParam().peers);
    EXPECT_EQ(reedhorn->received(), std::vector<std::string>{MESH_PEERS_BYTES});
    std::vector<std::string> expected_events;
    if (GetParam().peers) {
        std::string list;
        for (const auto& peer : *GetParam().peers) list += (list.empty() ? "\"" : ", \"") + peer + "\"";
        expected_events.push_back("DEBUG quillfern_server::spread: reedHorn mesh.peers resolved addresses peers=[" +
                                  list + "]");
    }
    EXPECT_EQ(events(), expected_events);
}

// When "peers" yields nothing usable, the values of the result's members are tried as records in
// key order: "alpha" before "zeta", and the "peers" array itself yields nothing. A reply without
// "result", not JSON, or not UTF-8 gives nullopt, as do one over a megabyte of padding and a close
// with no bytes. A final line without a newline still counts once the server closes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeshPeersReplies,
    ::testing::Values(
        MeshPeersCase{"PeersArray", reply(R"({"peers":[{"addr":"10.0.0.5:700"},{"address":"10.0.0.6"}]})"),
                      Peers{"10.0.0.5:7800", "10.0.0.6:7800"}},
        MeshPeersCase{"DuplicatesAreKept", reply(R"({"peers":[{"addr":"10.0.0.5:1"},{"addr":"10.0.0.5:2"}]})"),
                      Peers{"10.0.0.5:7800", "10.0.0.5:7800"}},
        MeshPeersCase{"MemberValuesInKeyOrder", reply(R"({"zeta":{"address":"10.0.0.9"},"alpha":{"addr":"10.0.0.8"}})"),
                      Peers{"10.0.0.8:7800", "10.0.0.9:7800"}},
        MeshPeersCase{"PeersOfBareStringsGiveNothing", reply(R"({"peers":["10.0.0.5:700"]})"), std::nullopt},
        MeshPeersCase{"UnusablePeersFallBackToMembers",
                      reply(R"({"peers":[{"addr":"localhost"}],"self":{"addr":"10.0.0.4"}})"), Peers{"10.0.0.4:7800"}},
        MeshPeersCase{"ResultNotAnObject", reply(R"([{"addr":"10.0.0.5"}])"), std::nullopt},
        MeshPeersCase{"NoResult",
                      R"({"error":{"code":-1},"peers":[{"addr":"10.0.0.5"}]})"
                      "\n",
                      std::nullopt},
        MeshPeersCase{"NotJson", "peers: 10.0.0.5\n", std::nullopt},
        MeshPeersCase{"NotUtf8", "{\"result\":{\"x\":{\"addr\":\"\xFF\"}}}\n", std::nullopt},
        MeshPeersCase{"WithoutNewlineBeforeClose",
                      R"({"id":1,"jsonrpc":"2.0","result":{"peers":[{"addr":"10.0.0.5"}]}})", Peers{"10.0.0.5:7800"}},
        MeshPeersCase{"PastTheCap",
                      reply(R"({"peers":[{"addr":"10.0.0.5","pad":")" + std::string(1 << 20, 'p') + "\"}]}"),
                      std::nullopt},
        MeshPeersCase{"ClosedWithoutReply", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A leading plus in the gossip-port variable is accepted, and it replaces 7800 in every resolved
// address.
TEST_F(DiscoverPeers, UsesTheGossipPortOfTheEnvironment) {
    port_env_.set("+7801");
    auto reedhorn = start_reedhorn(FakeLineServer::answer(reply(R"({"peers":[{"addr":"10.0.0.5:700"}]})")));
    EXPECT_EQ(run(query_mesh_peers(reedhorn_path_)), Peers{"10.0.0.5:7801"});
}

// A server that never answers makes the query give up at the reply limit with nullopt and no log
// line.
TEST_F(DiscoverPeers, ASilentReedhornGivesNothingAtTheReplyLimit) {
    auto reedhorn = start_reedhorn(FakeLineServer::silent());
    sibling_client::Limits limits;
    limits.reply = 200ms;
    EXPECT_EQ(run(query_mesh_peers(reedhorn_path_, limits)), std::nullopt);
    EXPECT_TRUE(events().empty());
}

TEST_F(DiscoverPeers, AFileThatIsNoSocketLogsTheConnectError) {
    // Leaves a regular one-byte file at the socket path, so connecting fails instead of finding
    // nothing.
    std::ofstream(reedhorn_path_).put('x');
    reedhorn_env_.set(reedhorn_path_);
    // A failed connect still gives a list, empty here, and logs the OS error text.
    EXPECT_EQ(run(discover_peers()).addresses, Peers{});
    EXPECT_EQ(events(), std::vector<std::string>{"DEBUG quillfern_server::spread: Cannot connect to reedHorn for peer "
                                                 "discovery error=Connection refused (os error 111)"});
}

TEST_F(DiscoverPeers, AddsReedhornsAddressesNotListedYet) {
    peers_env_.set("10.0.0.5:7800,10.0.0.5:7800");
    auto reedhorn = start_reedhorn(FakeLineServer::answer(
        reply(R"({"peers":[{"addr":"10.0.0.5"},{"addr":"10.0.0.6"},{"addr":"10.0.0.6:9"},{"addr":"10.0.0.7"}]})")));
    const PeerList found = run(discover_peers());
    EXPECT_EQ(found.addresses, (Peers{"10.0.0.5:7800", "10.0.0.5:7800", "10.0.0.6:7800", "10.0.0.7:7800"}));
    EXPECT_EQ(found.listed, 2u);  // the learned ones follow the listed
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  "DEBUG quillfern_server::spread: Discovered peers from QUILLFERN_PEERS count=2 source=\"env\"",
                  "DEBUG quillfern_server::spread: reedHorn mesh.peers resolved addresses peers=["
                  "\"10.0.0.5:7800\", \"10.0.0.6:7800\", \"10.0.0.6:7800\", \"10.0.0.7:7800\"]",
                  "DEBUG quillfern_server::spread: Discovered peers from mesh.peers count=2 source=\"reedhorn\"",
              }));
}

// kMaxReedhornPeers equals the 1024 in the logged count, since the expected list pushes exactly
// that many after the listed one.
TEST_F(DiscoverPeers, TakesAtMostTheCapOfReedhornsNewAddressesInItsOrder) {
    peers_env_.set("10.9.0.1:7800");
    // The listed address first, then 1,030 new ones each named twice in a row, then the
    // first new one again: only distinct new addresses count, against the cap and beyond it.
    auto host = [](std::size_t i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    std::string records = R"({"addr":"10.9.0.1"})";
    // Both records of index i resolve to host(i):7800, so each pair adds one address:
    // kMaxReedhornPeers + 6 distinct new ones in all.
    for (std::size_t i = 0; i < kMaxReedhornPeers + 6; ++i) {
        records += R"(,{"addr":")" + host(i) + R"(:1"},{"address":")" + host(i) + R"("})";
    }
    // A repeat of the first new address after the cap is reached must not raise left_out above 6.
    records += R"(,{"addr":")" + host(0) + R"("})";
    auto reedhorn = start_reedhorn(FakeLineServer::answer(reply(R"({"peers":[)" + records + "]}")));

    Peers expected{"10.9.0.1:7800"};
    for (std::size_t i = 0; i < kMaxReedhornPeers; ++i) expected.push_back(host(i) + ":7800");
    EXPECT_EQ(run(discover_peers()).addresses, expected);
    const std::vector<std::string> logged = events();
    // The environment line, the resolved line, the mesh.peers count and the cap warning; the first
    // two are too long to compare here.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(logged.begin() + 2, logged.end()),
              (std::vector<std::string>{
                  "DEBUG quillfern_server::spread: Discovered peers from mesh.peers count=1024 source=\"reedhorn\"",
                  " WARN quillfern_server::spread: reedHorn named more peers than a sweep takes; the rest are left "
                  "out taken=1024 left_out=6",
              }));
}

// The "Discovered peers from mesh.peers" line is logged only when reedHorn adds at least one
// address.
TEST_F(DiscoverPeers, NothingNewFromReedhornLogsNoCount) {
    peers_env_.set("10.0.0.5:7800");
    auto reedhorn = start_reedhorn(FakeLineServer::answer(reply(R"({"peers":[{"addr":"10.0.0.5"}]})")));
    EXPECT_EQ(run(discover_peers()).addresses, Peers{"10.0.0.5:7800"});
    EXPECT_EQ(events().size(), 2u);  // the environment's line and the resolved addresses
}

// With no reedHorn override set, a socket named reedhorn.sock in the fixture's directory is
// queried, with the same request bytes.
TEST_F(DiscoverPeers, ReedhornInTheRuntimeDirectoryIsAskedWithoutOverride) {
    auto reedhorn = FakeLineServer::on_unix_socket(dir_.file("reedhorn.sock"),
                                                   FakeLineServer::answer(reply(R"({"peers":[{"addr":"10.1.1.1"}]})")));
    EXPECT_EQ(run(discover_peers()).addresses, Peers{"10.1.1.1:7800"});
    EXPECT_EQ(reedhorn->received(), std::vector<std::string>{MESH_PEERS_BYTES});
}

}  // namespace
}  // namespace quillfern::mesh
