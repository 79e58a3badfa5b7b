// Test support: the real binary as a gate, started with the defaults every integration test
// shares, written once here; and the texts gates and their clients exchange: entries,
// "gossip.spread" batches, injects, liveness probes and reedHorn's list of peers.
#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_line_server.hpp"
#include "free_tcp_port.hpp"
#include "temp_dir.hpp"
#include "test_process.hpp"

namespace quillfern::testing {

// ---- What gates and their clients say ---------------------------------------------------

inline std::uint64_t epoch_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One entry as a gate writes it in a "gossip.spread" request, created at `now` and alive
// for `lives_for` seconds.
struct EntryText {
    std::string key;
    std::string nonce;
    std::uint64_t version = 1;
    std::string_view topic = "data";
    std::string_view payload = R"({"v":1})";
    std::string_view origin = "gate-z";
    std::uint64_t lives_for = 600;

    void append_to(std::string& out, std::uint64_t now) const {
        out += R"({"created_at_epoch":)" + std::to_string(now) + R"(,"expires_at_epoch":)" +
               std::to_string(now + lives_for) + R"(,"key":")" + key + R"(","nonce":")" + nonce +
               R"(","origin_gate":")";
        out += origin;
        out += R"(","payload":)";
        out += payload;
        out += R"(,"topic":")";
        out += topic;
        out += R"(","ttl":3,"version":)" + std::to_string(version) + "}";
    }
};

// A "gossip.spread" request line around `entries` (entry texts joined by commas) from `from`.
inline std::string spread_request(std::string_view entries, std::string_view from, std::string_view id) {
    std::string line = R"({"id":)";
    line += id;
    line += R"(,"jsonrpc":"2.0","method":"gossip.spread","params":{"entries":[)";
    line += entries;
    line += R"(],"from":")";
    line += from;
    line += "\"}}\n";
    return line;
}

// A "gossip.spread" request line of `entries` entries keyed `prefix`0, `prefix`1, ...
inline std::string spread_line(const std::string& prefix, int entries, const std::string& id = "1",
                               std::string_view from = "gate-z") {
    const std::uint64_t now = epoch_now();
    std::string list;
    for (int i = 0; i < entries; ++i) {
        if (i > 0) list += ',';
        EntryText{.key = prefix + std::to_string(i), .nonce = prefix + "n" + std::to_string(i)}.append_to(list, now);
    }
    return spread_request(list, from, id);
}

// The reply to a batch whose entries were all accepted.
inline std::string all_accepted(std::string_view id, std::size_t entries) {
    return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"accepted":)" + std::to_string(entries) +
           R"(,"rejected":0}})";
}

// What a peer gate answers to a batch of one entry, as a fake peer's whole reply.
inline const std::string ACCEPTED = all_accepted("null", 1) + "\n";

inline std::string liveness_request(int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"health.liveness"})"
           "\n";
}
inline std::string liveness_reply(int id = 1) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"alive":true}})";
}

// A "gossip.inject" request line of topic "data" unless told another.
inline std::string inject_request(int id, std::string_view key, std::string_view payload = R"({"v":1})",
                                  std::string_view topic = "data") {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"gossip.inject","params":{"topic":")" +
           std::string(topic) + R"(","key":")" + std::string(key) + R"(","payload":)" + std::string(payload) + "}}\n";
}
// The reply of gate `gate` to an inject it took in.
inline std::string inject_accepted(int id, std::string_view gate = "gate-test") {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"node_id":")" + std::string(gate) +
           R"(","result":"Accepted"}})";
}

// ---- reedHorn and peer gates, as fakes ----------------------------------------------------

// `count` addresses of 127.1.0.0/16 where nothing listens.
inline std::vector<std::string> unreachable_peers(int count) {
    std::vector<std::string> addrs;
    for (int i = 0; i < count; ++i)
        addrs.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    return addrs;
}

// reedHorn's reply to "mesh.peers" naming `addrs` (without ports: a gate reaches each on
// its GOSSIP_PORT).
inline std::string mesh_peers_reply(const std::vector<std::string>& addrs) {
    std::string reply = R"({"id":1,"jsonrpc":"2.0","result":{"peers":[)";
    for (std::size_t i = 0; i < addrs.size(); ++i)
        reply += std::string(i == 0 ? "" : ",") + R"({"addr":")" + addrs[i] + "\"}";
    return reply + "]}}\n";
}

// A reedHorn that answers "mesh.peers" with what `peers_reply` gives at the time, and reads
// every other request (a registration, a relay) and leaves it unanswered.
inline FakeLineServer::Behaviour reedhorn_answering(std::function<std::string()> peers_reply) {
    return FakeLineServer::route([peers_reply = std::move(peers_reply)](std::string_view request) {
        return request.find(R"("method":"mesh.peers")") != std::string_view::npos ? peers_reply() : std::string();
    });
}
// The same, always naming `addrs`.
inline FakeLineServer::Behaviour reedhorn_naming(const std::vector<std::string>& addrs) {
    auto reply = std::make_shared<const std::string>(mesh_peers_reply(addrs));
    return reedhorn_answering([reply] { return *reply; });
}

// Looks at each batch `peer` received once it has been read in full, in the order they
// came (a gate delivers to a peer one request at a time), until `found` says so; false
// when `timeout` passed first.
inline bool find_batch(FakeLineServer& peer, const std::function<bool(const std::string& batch)>& found,
                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    for (std::size_t looked_at = 0;;) {
        const std::size_t accepted = peer.connections();
        if (!peer.wait_for_requests(accepted, left())) return false;
        for (; looked_at < accepted; ++looked_at)
            if (found(peer.received_on(looked_at))) return true;
        if (!peer.wait_for_connections(accepted + 1, left())) return false;
    }
}

inline std::string key_member(std::string_view key) { return "\"key\":\"" + std::string(key) + "\""; }

// The first batch `peer` received that holds `key`, waiting for it; none when `timeout`
// passed first.
inline std::optional<std::string> batch_with(FakeLineServer& peer, std::string_view key,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<std::string> holding;
    find_batch(
        peer,
        [&](const std::string& batch) {
            if (batch.find(key_member(key)) == std::string::npos) return false;
            holding = batch;
            return true;
        },
        timeout);
    return holding;
}

// Waits until the batches `peer` received hold every one of `keys`; gives the keys still
// missing when `timeout` passed first.
inline std::set<std::string> wait_for_keys(FakeLineServer& peer, std::set<std::string> keys,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (keys.empty()) return keys;
    find_batch(
        peer,
        [&](const std::string& batch) {
            std::erase_if(keys,
                          [&](const std::string& key) { return batch.find(key_member(key)) != std::string::npos; });
            return keys.empty();
        },
        timeout);
    return keys;
}

// Polls `condition` until it holds or `limit` has passed: for what gives no event to wait
// for (a figure of /proc, another gate's store).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How many of `clients` have news (bytes, or the end of the stream), waiting until at least
// `count` have or `timeout` has passed. A gate writes nothing on a connection whose line has
// not ended: there, news is its close.
inline std::size_t wait_for_news(const std::vector<Client>& clients, std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> quiet;
    for (const Client& c : clients)
        if (!c.has_news()) quiet.push_back({c.descriptor(), POLLIN | POLLRDHUP, 0});
    for (;;) {
        const std::size_t with_news = clients.size() - quiet.size();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (with_news >= count || left.count() <= 0) return with_news;
        if (::poll(quiet.data(), quiet.size(), static_cast<int>(left.count())) <= 0) continue;
        // Only the quiet ones are looked at again: the wait sleeps until the next news.
        std::erase_if(quiet, [](const pollfd& look) { return look.revents != 0; });
    }
}

// ---- The gate -----------------------------------------------------------------------------

// What a test waits for before it uses a gate it starts.
enum class GateReady {
    Serving,  // the main and the cross-gate listeners have logged that they listen
    // The main socket answers a liveness request, whatever the log filter shows: its accept
    // loop runs, so the shutdown wait is in place and a signal stops the gate in order.
    SocketFile,
    Started,  // nothing: the test waits for the exit, or for an event of its own
};

struct GateOptions {
    std::string id = "gate-test";         // GATE_ID, and the runtime directory's name below the temp dir
    std::vector<std::string> peers = {};  // QUILLFERN_PEERS
    // The sibling services' sockets, where the test runs fakes of them; else paths where
    // nothing is (reedHorn and the quorvel API are still looked for in the runtime directory).
    std::string thornkit = {};
    std::string reedhorn = {};
    std::string quorvel = {};
    std::string rust_log = "info";
    // The cross-gate listener's port, 0: a free one. It goes in GOSSIP_PORT, which is also the
    // port of each peer reedHorn names (its names carry none).
    std::uint16_t gossip_port = 0;
    // The port of the peers reedHorn names, where they listen on a port of their own: it goes
    // in GOSSIP_PORT, and the listener's port on the command line.
    std::optional<std::uint16_t> named_peers_port = std::nullopt;
    std::optional<unsigned> spread_interval = std::nullopt;  // seconds
    std::optional<unsigned> evict_interval = std::nullopt;   // seconds
    bool legacy_dual_socket = false;
    std::vector<std::string> args = {};  // after the options above
    // Over the defaults (TOKIO_WORKER_THREADS is 2, NO_COLOR is set); none unsets one.
    std::map<std::string, std::optional<std::string>> env = {};
    std::vector<std::pair<int, rlim_t>> limits = {};  // set in the child before the binary starts
    GateReady ready = GateReady::Serving;
    bool close_stdin = false;
    bool close_stdout = false;
    std::string program = QUILLFERN_BINARY;  // the server of this build unless a test names another
};

// The real binary as a gate, in its own runtime directory below `root`: its log captured,
// its sockets named, and clients of each. The destructor kills a gate still running;
// stop() ends it as its operator would.
class GateProcess : public ServerProcess {
public:
    GateProcess(const TempDir& root, GateOptions options) : GateProcess(Setup::of(root, std::move(options))) {}

    // The runtime directory a gate of id `id` gets below `root`, made now: for fakes a test
    // puts there before the gate starts, for the gate to find.
    static std::string runtime_dir(const TempDir& root, std::string_view id) {
        std::string dir = root.file(id);
        std::filesystem::create_directories(dir);
        return dir;
    }

    const std::string& id() const { return id_; }
    std::string runtime_file(std::string_view name) const { return runtime_dir_ + "/" + std::string(name); }
    std::string main_socket() const { return runtime_file("quillfern.sock"); }
    std::string tarpc_socket() const { return runtime_file("quillfern.tarpc.sock"); }
    std::uint16_t gossip_port() const { return gossip_port_; }
    std::string gossip_address() const { return "127.0.0.1:" + std::to_string(gossip_port_); }

    // A client of the main socket that has chosen JSON-RPC: by negotiation, or in legacy
    // dual-socket mode by the first-byte signal.
    Client connect() const {
        Client c = Client::unix_socket(main_socket());
        if (legacy_) {
            c.send("\xEC\x01");
        } else {
            c.send("PROTOCOLS: jsonrpc\n");
            EXPECT_EQ(c.read_line(), "PROTOCOL: jsonrpc");
        }
        return c;
    }
    // A connection to the cross-gate port, as a peer gate opens it.
    Client peer() const {
        const int fd = connect_loopback(gossip_port_);
        if (fd < 0) throw std::runtime_error("connect to the gossip port failed");
        Client c = Client::adopt(fd);
        c.send("\xEC\x01");
        return c;
    }
    // One request line on a fresh connection; its reply line.
    std::optional<std::string> call(std::string_view request) const {
        Client c = connect();
        c.send(request);
        return c.read_line();
    }
    void expect_alive(int id = 1) const { EXPECT_EQ(call(liveness_request(id)), liveness_reply(id)) << out(); }
    // Injects `key` into topic "data" and expects it taken in.
    void inject(std::string_view key) const { EXPECT_EQ(call(inject_request(1, key)), inject_accepted(1, id_)); }

    // SIGTERM, and the exit status 0 it ends with.
    void stop() {
        send_signal(SIGTERM);
        EXPECT_EQ(wait_exit(), 0) << err();
    }

private:
    struct Setup {
        ServerProcess::Options process;
        std::string id;
        std::string runtime_dir;
        std::uint16_t gossip_port;
        bool legacy;
        GateReady ready;

        static Setup of(const TempDir& root, GateOptions o) {
            Setup s{{},
                    o.id,
                    GateProcess::runtime_dir(root, o.id),
                    o.gossip_port ? o.gossip_port : free_tcp_port(),
                    o.legacy_dual_socket,
                    o.ready};
            const auto absent = [&](const std::string& given, std::string_view name) {
                return given.empty() ? s.runtime_dir + "/absent-" + std::string(name) : given;
            };
            std::string peers;
            for (const std::string& peer : o.peers) peers += (peers.empty() ? "" : ",") + peer;
            std::map<std::string, std::optional<std::string>> env{
                {"VELLUMAR_RUNTIME_DIR", s.runtime_dir},
                {"NO_COLOR", "1"},
                {"GATE_ID", o.id},
                {"RUST_LOG", o.rust_log},
                {"TOKIO_WORKER_THREADS", "2"},
                {"GOSSIP_PORT", std::to_string(o.named_peers_port.value_or(s.gossip_port))},
                {"QUILLFERN_THORNKIT_SOCK", absent(o.thornkit, "thornkit.sock")},
                {"REEDHORN_SOCKET", absent(o.reedhorn, "reedhorn.sock")},
                {"QUORVEL_API_SOCKET", absent(o.quorvel, "quorvel-api.sock")},
            };
            if (!peers.empty()) env["QUILLFERN_PEERS"] = peers;
            for (auto& [name, value] : o.env) env[name] = std::move(value);
            for (auto& [name, value] : env)
                if (value) s.process.env.emplace(name, std::move(*value));

            if (o.named_peers_port)
                s.process.args.insert(s.process.args.end(), {"--gossip-port", std::to_string(s.gossip_port)});
            if (o.spread_interval)
                s.process.args.insert(s.process.args.end(), {"--spread-interval", std::to_string(*o.spread_interval)});
            if (o.evict_interval)
                s.process.args.insert(s.process.args.end(), {"--evict-interval", std::to_string(*o.evict_interval)});
            if (o.legacy_dual_socket) s.process.args.push_back("--legacy-dual-socket");
            s.process.args.insert(s.process.args.end(), o.args.begin(), o.args.end());
            s.process.limits = std::move(o.limits);
            s.process.close_stdin = o.close_stdin;
            s.process.close_stdout = o.close_stdout;
            s.process.program = std::move(o.program);
            return s;
        }
    };

    explicit GateProcess(Setup setup)
        : ServerProcess(std::move(setup.process)),
          id_(std::move(setup.id)),
          runtime_dir_(std::move(setup.runtime_dir)),
          gossip_port_(setup.gossip_port),
          legacy_(setup.legacy) {
        switch (setup.ready) {
            case GateReady::Serving:
                EXPECT_TRUE(wait_for_output("Listening on ")) << out() << err();
                EXPECT_TRUE(wait_for_output("Cross-gate gossip listener started")) << out() << err();
                break;
            case GateReady::SocketFile:
                EXPECT_TRUE(wait_for_file(main_socket(), std::chrono::seconds(10))) << out() << err();
                EXPECT_TRUE(answers_liveness(std::chrono::seconds(10))) << out() << err();
                break;
            case GateReady::Started: break;
        }
    }

    // The file appears at bind(), a moment before listen(): a refused connect is tried again.
    bool answers_liveness(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            try {
                if (call(liveness_request(1)) == liveness_reply(1)) return true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    std::string id_;
    std::string runtime_dir_;
    std::uint16_t gossip_port_;
    bool legacy_;
};

// A test of gates that spread every second, started in a temp dir of the test's own.
class SpreadingGateTest : public ::testing::Test {
protected:
    std::unique_ptr<GateProcess> start(GateOptions options = {}) {
        options.spread_interval = 1;
        return std::make_unique<GateProcess>(dir, std::move(options));
    }

    TempDir dir;
};

}  // namespace quillfern::testing
