// The real quillfern binary, started as a user would: its sockets, log lines, signals
// and exit statuses.
#include <netinet/in.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_process.hpp"
#include "loopback_listener.hpp"

namespace quillfern::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for every test here: each test gets one fresh temporary directory, dir, which is handed
// to every gate that test starts, so one test's sockets and runtime files never meet another's.
class ServerTest : public ::testing::Test {
protected:
    // A gate, once it serves.
    std::unique_ptr<GateProcess> start(GateOptions options = {}) {
        // The gate is built on the fixture's directory. How long construction waits before
        // returning depends on options.ready, which run overrides.
        return std::make_unique<GateProcess>(dir, std::move(options));
    }
    // A run expected to end by itself (help, errors): nothing is waited for.
    std::unique_ptr<GateProcess> run(GateOptions options) {
        // GateReady::Started keeps construction from waiting for a serving sign that a process
        // ending at once would never give. Callers then wait with wait_exit and read out() and
        // err().
        options.ready = GateReady::Started;
        return start(std::move(options));
    }

    // Sends one liveness request with the given id and returns the reply line. If read_line gives
    // nothing, it returns "<no reply>", so a silent server fails the comparison with a readable
    // value.
    static std::string liveness(Client& c, int id = 1) {
        c.send(liveness_request(id));
        return c.read_line().value_or("<no reply>");
    }

    TempDir dir;
};

TEST_F(ServerTest, ServesTheDefaultSocketAndStopsOnSigterm) {
    // GATE_ID is removed (nullopt) and HOSTNAME is fixed, so the identity falls back to the
    // hostname. That lets every expected line below name host-a.
    auto server = start({.env = {{"GATE_ID", std::nullopt}, {"HOSTNAME", "host-a"}}});
    // The registration task's last line (no sibling runs beside this server), and the
    // cross-gate listener's: both tasks log beside the main listener.
    ASSERT_TRUE(server->wait_for_output("Reedhorn socket not found — skipping ipc.register\n"));
    // The gossip port is taken from the handle, so the expected line matches whatever port this
    // run listens on.
    const std::string gossip_port = std::to_string(server->gossip_port());
    ASSERT_TRUE(server->wait_for_output("Cross-gate gossip listener started port=" + gossip_port + "\n"));
    auto events = server->events();
    ASSERT_GE(events.size(), 3u);
    // The first three events are checked by position because they keep start-up order. The
    // listener and task lines that follow are checked with Contains because they log beside each
    // other in no set order.
    EXPECT_EQ(events[0],
              " WARN quillfern_server: GATE_ID not set — using hostname as node identity. Set GATE_ID env or "
              "--gate-id for stable mesh identity. node_id=host-a");
    EXPECT_EQ(events[1], " INFO quillfern_server: quillFern started — fern spreads, kit validates node_id=host-a");
    EXPECT_EQ(events[2], " INFO quillfern_server::announce: Injected endpoint.alive gossip entry gate=host-a");
    EXPECT_THAT(events, Contains(" INFO quillfern_server::server: Listening on unix://" + server->main_socket() +
                                 " [G65 protocol negotiation]"));
    EXPECT_THAT(events, Contains(" INFO quillfern_server: Cross-gate gossip listener started port=" + gossip_port));
    EXPECT_THAT(
        events,
        Contains(" INFO quillfern_server::announce: Vellumar quorvel-api socket not found — skipping announce"));

    Client c = server->connect();
    EXPECT_EQ(liveness(c), liveness_reply());
    // The reply is compared byte for byte, so the server's key order and spacing are part of what
    // is tested.
    c.send(R"({"id":2,"method":"health.check"})"
           "\n");
    EXPECT_EQ(
        c.read_line(),
        R"({"id":2,"jsonrpc":"2.0","result":{"liveness":true,"node_id":"host-a","readiness":true,"status":"Healthy"}})");

    server->stop();
    auto after = server->events();
    ASSERT_GE(after.size(), 2u);
    // After stop(), the last two events must be the SIGTERM notice and then the shutdown line.
    // This pins both the signal stop() delivers and the order of the two lines.
    EXPECT_EQ(after[after.size() - 2],
              " INFO quillfern_core::platform_signal: shutdown signal received signal=SIGTERM");
    EXPECT_EQ(after.back(), " INFO quillfern_server::server: graceful shutdown initiated");
    EXPECT_EQ(server->err(), "");
    struct stat st {};
    // A stat result of 0 means the socket file is still present after shutdown.
    EXPECT_EQ(::stat(server->main_socket().c_str(), &st), 0) << "the socket file stays on disk";
}

TEST_F(ServerTest, SignalsStopTheServerWhileConnectionsAreOpen) {
    // Each signal gets its own server. One client is opened raw and one through connect(), and
    // both stay open while the signal is sent. Exit status 0 shows that open connections don't
    // hold up shutdown.
    for (int sig : {SIGTERM, SIGINT}) {
        auto server = start();
        Client idle = Client::unix_socket(server->main_socket());
        Client busy = server->connect();
        server->send_signal(sig);
        EXPECT_EQ(server->wait_exit(), 0) << strsignal(sig);
        // The busy connection's own log line may come before or after these two.
        const std::string out = server->out();
        const std::string received =
            std::string(" INFO quillfern_core::platform_signal: shutdown signal received signal=") +
            (sig == SIGTERM ? "SIGTERM" : "SIGINT") + "\n";
        const auto signal_at = out.find(received);
        const auto shutdown_at = out.find(" INFO quillfern_server::server: graceful shutdown initiated\n");
        ASSERT_NE(signal_at, std::string::npos) << out;
        ASSERT_NE(shutdown_at, std::string::npos) << out;
        // Only the order of the two lines is required, not that they sit next to each other.
        EXPECT_LT(signal_at, shutdown_at);
    }
}

TEST_F(ServerTest, AnIdleClientDoesNotBlockAnother) {
    // The long negotiation timeout keeps the silent client from being dropped during the test. If
    // connections were served one at a time, the second client's read would stall behind the idle
    // one.
    auto server = start({.env = {{"NEGOTIATE_TIMEOUT_MS", "60000"}}});
    Client idle = Client::unix_socket(server->main_socket());  // never sends anything
    Client second = Client::unix_socket(server->main_socket());
    // The offer "json-rpc" is still answered "PROTOCOL: jsonrpc".
    second.send("PROTOCOLS: json-rpc\n");
    EXPECT_EQ(second.read_line(), "PROTOCOL: jsonrpc");
    EXPECT_EQ(liveness(second, 9), liveness_reply(9));
    // The idle connection, kept open all along, is served once it finally speaks.
    idle.send("PROTOCOLS: jsonrpc\n");
    EXPECT_EQ(idle.read_line(), "PROTOCOL: jsonrpc");
}

TEST_F(ServerTest, SocketNameFollowsTheFamilyId) {
    struct Case {
        std::vector<std::string> args;
        std::string file;
    };
    // Both "default" and an empty value give the unsuffixed file name. The comparison is
    // case-sensitive, so "Default" is kept as a suffix.
    const Case cases[] = {
        {{"--family-id", "prod"}, "quillfern-prod.sock"},
        {{"--family-id", "default"}, "quillfern.sock"},
        {{"--family-id="}, "quillfern.sock"},
        {{"--family-id", "Default"}, "quillfern-Default.sock"},
    };
    for (const auto& c : cases) {
        auto server = start({.args = c.args});
        const std::string socket = server->runtime_file(c.file);
        EXPECT_THAT(server->out(), HasSubstr("Listening on unix://" + socket + " ["));
        Client client = Client::unix_socket(socket);
        client.send("PROTOCOLS: jsonrpc\n");
        EXPECT_EQ(client.read_line(), "PROTOCOL: jsonrpc") << c.file;
        server->stop();
        // The socket file outlives stop(). Removing it matters because two cases share
        // quillfern.sock, and without removal a later case could find the earlier file.
        std::filesystem::remove(socket);
    }
}

TEST_F(ServerTest, RuntimeDirectoryIsCreatedUnderXdgRuntimeDir) {
    // With VELLUMAR_RUNTIME_DIR removed, the XDG_RUNTIME_DIR fallback decides the path, and the
    // server creates the vellumar directory beneath it.
    auto server = start({.env = {{"VELLUMAR_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", dir.file("run")}}});
    const std::string path = dir.file("run/vellumar/quillfern.sock");
    EXPECT_THAT(server->out(), HasSubstr("Listening on unix://" + path + " [G65 protocol negotiation]"));
    Client c = Client::unix_socket(path);
    c.send("PROTOCOLS: jsonrpc\n");
    EXPECT_EQ(c.read_line(), "PROTOCOL: jsonrpc");
}

// The TCP port a process listens on, found through /proc: its socket inodes, matched
// against the listening sockets of /proc/net/tcp.
std::optional<int> listening_tcp_port(pid_t pid, int except_port) {
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        // The error_code overload makes an entry that vanished or isn't a link give an empty
        // string instead of throwing.
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        // Strips the eight-character "socket:[" prefix and the closing bracket. For example,
        // "socket:[4242]" has size 13, so substr(8, 4) gives "4242".
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first line of /proc/net/tcp is a column header.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        // In /proc/net/tcp, "0A" is the listen state and "0100007F" is how the kernel prints
        // 127.0.0.1. Only the IPv4 table is read, so an IPv6-only listener is not found.
        if (state == "0A" && inodes.count(inode) && local.rfind("0100007F:", 0) == 0) {
            // The port is hexadecimal after the colon: "0100007F:1F90" gives 8080.
            const int port = std::stoi(local.substr(9), nullptr, 16);
            // Skipping except_port (the gossip listener) returns the first other loopback listener
            // found.
            if (port != except_port) return port;
        }
    }
    return std::nullopt;
}

Client tcp_client(int port) {
    // A negative descriptor becomes an exception, so the test fails instead of adopting an invalid
    // fd.
    const int fd = connect_loopback(static_cast<std::uint16_t>(port));
    if (fd < 0) throw std::runtime_error("connect");
    return Client::adopt(fd);
}

TEST_F(ServerTest, TcpOnlyBindModeListensOnAnEphemeralLoopbackPort) {
    auto server = start({.env = {{"WENDLE_BIND_MODE", "tcp_only"}}});
    // The log shows port 0, meaning the OS picks the port. The real port can only be found through
    // /proc, using listening_tcp_port.
    EXPECT_THAT(server->events(), Contains(" INFO quillfern_server::server: Listening on tcp://127.0.0.1:0"));
    EXPECT_FALSE(std::filesystem::exists(server->main_socket()));
    auto port = listening_tcp_port(server->pid(), server->gossip_port());
    ASSERT_TRUE(port.has_value());
    Client c = tcp_client(*port);
    c.send("PROTOCOLS: jsonrpc\n");
    EXPECT_EQ(c.read_line(), "PROTOCOL: jsonrpc");
    EXPECT_EQ(liveness(c), liveness_reply());
}

TEST_F(ServerTest, OnlyTheExactTcpOnlyValueSelectsTcp) {
    // Upper case, a shorter word and a trailing space each fall back to the Unix socket.
    for (const char* value : {"TCP_ONLY", "tcp", "tcp_only "}) {
        auto server = start({.env = {{"WENDLE_BIND_MODE", value}}});
        EXPECT_THAT(server->out(), HasSubstr("Listening on unix://" + server->main_socket())) << value;
    }
}

TEST_F(ServerTest, UdsOverrideIsUsedUnchanged) {
    const std::string path = dir.file("deep/er/override.sock");
    // The UDS override wins over tcp_only, and its path is logged and bound exactly as given.
    auto server = start({.args = {"--transport-endpoint", R"({"transport":"uds","path":")" + path + R"("})"},
                         .env = {{"WENDLE_BIND_MODE", "tcp_only"}}});
    EXPECT_THAT(server->events(), Contains(" INFO quillfern_server::server: Listening on unix://" + path +
                                           " [G65 protocol negotiation]"));
    Client c = Client::unix_socket(path);
    c.send("PROTOCOLS: jsonrpc\n");
    EXPECT_EQ(c.read_line(), "PROTOCOL: jsonrpc");
}

TEST_F(ServerTest, StartUpFailuresEndWithStatusOneAndOneErrorLine) {
    struct Case {
        std::string endpoint;
        std::string error;
    };
    // Parse errors report their position. "x" fails at column 1. The object in the second case is
    // 35 characters long, so after the space the "z" sits at column 37. A mesh relay endpoint is
    // refused, and a path under /proc fails with ENOENT.
    const Case cases[] = {
        {"x", "Error: invalid TRANSPORT_ENDPOINT: expected value at line 1 column 1\n"},
        {R"({"transport":"uds","path":"/tmp/a"} z)",
         "Error: invalid TRANSPORT_ENDPOINT: trailing characters at line 1 column 37\n"},
        {R"({"transport":"mesh_relay","peer_id":"p","capability":"c"})",
         "Error: MeshRelay endpoints are not directly bindable — register capabilities with Reedhorn and let it "
         "route traffic\n"},
        {R"({"transport":"uds","path":"/proc/nope/q.sock"})", "Error: No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        auto server = run({.args = {"--transport-endpoint", c.endpoint}});
        EXPECT_EQ(server->wait_exit(), 1) << c.endpoint;
        // The whole of stderr must be that single line.
        EXPECT_EQ(server->err(), c.error);
    }
}

TEST_F(ServerTest, MainSocketAddressInUse) {
    // A port this test holds open.
    const LoopbackListener taken(1);
    const int port = taken.port();

    // The endpoint uses the JSON array form ["tcp", host, port] rather than an object.
    auto server = run({.args = {"--transport-endpoint", "[\"tcp\",\"127.0.0.1\"," + std::to_string(port) + "]"}});
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_EQ(server->err(), "Error: Address already in use (os error 98)\n");
}

TEST_F(ServerTest, LegacyDualSocketModeUsesFirstByteSignals) {
    auto server = start({.legacy_dual_socket = true, .env = {{"VELLUMAR_SOCKET_DIR", dir.file("rpc")}}});
    EXPECT_THAT(server->out(), HasSubstr(" INFO quillfern_server::tarpc_server: tarpc listening on unix://" +
                                         dir.file("rpc/quillfern.tarpc.sock") + "\n"));
    EXPECT_THAT(server->events(),
                Contains(" INFO quillfern_server::server: Listening on unix://" + server->main_socket()));

    Client probe = Client::unix_socket(server->main_socket());
    // A two-byte signal probe. The server answers with a fixed JSON-RPC result and closes;
    // read_to_end returns only once the connection has closed.
    probe.send(std::string("\xEC\x00", 2));
    EXPECT_EQ(probe.read_to_end(), "{\"jsonrpc\":\"2.0\",\"result\":\"ok\",\"id\":0}\n");

    Client signalled = server->connect();
    EXPECT_EQ(liveness(signalled, 3), liveness_reply(3));

    // This client sends its request without a leading signal byte. The server still accepts it and
    // logs it as a legacy connection.
    Client legacy = Client::unix_socket(server->main_socket());
    EXPECT_EQ(liveness(legacy, 4), liveness_reply(4));
    EXPECT_TRUE(server->wait_for_output(
        "Legacy unsignalled connection (first byte 0x7B) — accepting as JSON-RPC for rolling-deploy compatibility"));
}

TEST_F(ServerTest, LegacyModeStartUpFailuresComeAfterTheBinarySocket) {
    // A socket directory that can't be created ends start-up after the engine started.
    auto no_dir = run({.legacy_dual_socket = true, .env = {{"VELLUMAR_SOCKET_DIR", "/proc/nope/rpc"}}});
    EXPECT_EQ(no_dir->wait_exit(), 1);
    EXPECT_EQ(no_dir->err(), "Error: No such file or directory (os error 2)\n");
    // The "started" line on stdout shows the failure came after the engine began.
    EXPECT_THAT(no_dir->out(), HasSubstr("quillFern started — fern spreads, kit validates"));

    // An invalid override is read only after the binary socket is bound, whose file stays.
    auto bad_override = run({.legacy_dual_socket = true, .args = {"--transport-endpoint", "{}"}});
    EXPECT_EQ(bad_override->wait_exit(), 1);
    EXPECT_EQ(bad_override->err(), "Error: invalid TRANSPORT_ENDPOINT: missing field `transport` at line 1 column 2\n");
    EXPECT_THAT(bad_override->out(), HasSubstr("tarpc listening on unix://" + bad_override->tarpc_socket()));
    // The tarpc socket bound before the override was read is not removed when the process exits
    // with status 1.
    EXPECT_TRUE(std::filesystem::exists(bad_override->tarpc_socket()));
}

TEST_F(ServerTest, LegacyModeWithTarpcDisabledBindsNoBinarySocket) {
    auto server = start({.legacy_dual_socket = true, .args = {"--disable-tarpc"}});
    EXPECT_THAT(server->out(), ::testing::Not(HasSubstr("tarpc listening")));
    // Both the log line and the socket file are checked, so a silent bind would still be caught.
    EXPECT_FALSE(std::filesystem::exists(server->tarpc_socket()));
}

TEST_F(ServerTest, ClosedStandardDescriptorsAreReopened) {
    // Nothing can be read from its log (stdout is /dev/null): the gate is awaited by its
    // socket instead.
    GateProcess server(dir, {.ready = GateReady::SocketFile, .close_stdin = true, .close_stdout = true});
    Client c = Client::unix_socket(server.main_socket());
    c.send("PROTOCOLS: jsonrpc\n");
    EXPECT_EQ(c.read_line(), "PROTOCOL: jsonrpc");
    EXPECT_EQ(liveness(c), liveness_reply());
    server.stop();
    EXPECT_EQ(server.err(), "");
}

TEST_F(ServerTest, CommandLineHelpAndErrors) {
    auto help = run({.args = {"--help"}});
    EXPECT_EQ(help->wait_exit(), 0);
    EXPECT_THAT(
        help->out(),
        StartsWith("quillFern — epidemic gossip engine for the Varnekeep mesh\n\nUsage: quillfern [OPTIONS]\n"));
    EXPECT_EQ(help->err(), "");

    // 65536 is one past the largest port. Argument errors end with status 2, a usage hint and an
    // empty stdout.
    auto bad = run({.args = {"--gossip-port", "65536"}});
    EXPECT_EQ(bad->wait_exit(), 2);
    EXPECT_EQ(bad->err(),
              "error: invalid value '65536' for '--gossip-port <GOSSIP_PORT>': 65536 is not in 0..=65535\n\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(bad->out(), "");

    auto zero = run({.args = {"--evict-interval", "0"}});
    EXPECT_EQ(zero->wait_exit(), 2);
    // The lower bound of 1 is what rejects a zero interval.
    EXPECT_THAT(zero->err(), StartsWith("error: invalid value '0' for '--evict-interval <EVICT_INTERVAL>': 0 is not "
                                        "in 1..=18446744073709551615\n"));
}

TEST_F(ServerTest, InvalidWorkerCountIsFatalEvenWithHelp) {
    auto server = run({.args = {"--help"}, .env = {{"TOKIO_WORKER_THREADS", "0"}}});
    // The worker count fails before help is printed, so stdout stays empty even though --help was
    // given.
    EXPECT_EQ(server->wait_exit(), 101);
    EXPECT_THAT(server->err(), HasSubstr("\"TOKIO_WORKER_THREADS\" cannot be set to 0"));
    EXPECT_EQ(server->out(), "");
}

}  // namespace
}  // namespace quillfern::testing
