/*
 * Tests serve_negotiated. It first reads an optional protocol-negotiation line, then either hands
 * the stream to a tarpc handler or serves JSON-RPC lines from the same buffered bytes. Each case
 * sends a client's whole input through serve_with, using fake_tarpc as the hand-off so that a
 * tarpc choice shows up as a line in what the client received. The received bytes and the logged
 * events are then compared with the case. The fixture sets NEGOTIATE_TIMEOUT_MS high so the time
 * limit decides none of these cases. The last test calls negotiate with a limit of 1 and then
 * serve_jsonrpc_lines itself, to see what happens to bytes that arrive after the limit.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "connection_fixture.hpp"
#include "env_guard.hpp"
#include "quillfern/protocol_negotiation.hpp"

namespace quillfern::server {
namespace {

using namespace testing;

// Prefix of the log line for a chosen protocol; the cases append the name, as in kNegotiated +
// "jsonrpc".
const std::string kNegotiated = " INFO quillfern_core::protocol_negotiation: server negotiated: ";
// Logged when the first line is not a negotiation line, such as a request or a blank line. That
// line is used up, so in the "consumed" case only alive(2) comes back.
const std::string kNoNegotiation =
    " WARN quillfern_core::protocol_negotiation: no protocol negotiation, assuming JSON-RPC";

// The hand-off the server would pass in: it takes the stream as it stands after the
// negotiation line and says so on it.
asio::awaitable<void> fake_tarpc(transport::TransportStream stream) {
    co_await asio::async_write(stream, asio::buffer(std::string_view("handed off\n")), asio::use_awaitable);
}

// `then` sets what the client does after writing its input. By default it ends its input, so
// serve_negotiated reaches end of stream right after the given bytes.
Served serve_negotiated_with_fake_tarpc(std::string_view input, ClientThen then = ClientThen::EndsInput) {
    auto serve = [](transport::TransportStream stream, std::shared_ptr<gossip::GossipStore> store) {
        // serve_negotiated gets fake_tarpc as its tarpc handler, so choosing tarpc writes "handed
        // off\n" and runs no real tarpc.
        return serve_negotiated(std::move(stream), std::move(store), fake_tarpc);
    };
    return serve_with(serve, input, then);
}

class NegotiatedTest : public ::testing::Test {
protected:
    // ASilentClientThatClosesLogsNothing overrides this variable with setenv, setting the limit to
    // 1.
    static constexpr const char* kVariable = "NEGOTIATE_TIMEOUT_MS";
    // Every byte of these clients is there at once: the limit never decides.
    ::quillfern::testing::EnvGuard timeout_{kVariable, "60000"};
};

TEST_F(NegotiatedTest, TheNegotiationThenTheLineLoopOnTheSameBytes) {
    // Each case gives a description, the client's bytes, the exact bytes it gets back and the log
    // events. In the tarpc case the PROTOCOL answer comes before fake_tarpc's line, and the
    // request that follows is never answered. For "grpc" nothing is answered or logged by
    // negotiation, and the request after it is served. For a first line that does not start with
    // PROTOCOLS, that line is used up and only the second request is answered.
    const Case cases[] = {
        {"jsonrpc, and a request in the same write",
         "PROTOCOLS: jsonrpc\n" + liveness(1) + "\n",
         "PROTOCOL: jsonrpc\n" + alive(1),
         {kNegotiated + "jsonrpc"}},
        {"tarpc is answered, then the connection is handed off",
         "PROTOCOLS: tarpc, jsonrpc\n" + liveness(1) + "\n",
         "PROTOCOL: tarpc\nhanded off\n",
         {kNegotiated + "tarpc", kServerInfo + "G65: tarpc selected — handing off to tarpc handler"}},
        {"no recognised name", "PROTOCOLS: grpc\n" + liveness(1) + "\n", alive(1), {}},
        {"a request as the first line is consumed",
         liveness(1) + "\n" + liveness(2) + "\n",
         alive(2),
         {kNoNegotiation}},
        {"signal bytes are not first-byte signals here",
         "\xEC\x01" + liveness(1) + "\n" + liveness(2) + "\n",
         alive(2),
         {" WARN quillfern_core::protocol_negotiation: negotiation read error: stream did not contain valid UTF-8"}},
        {"a blank first line", "\n" + liveness(2) + "\n", alive(2), {kNoNegotiation}},
        {"connect and close", "", "", {}},
    };
    for (const Case& c : cases) {
        const Served served = serve_negotiated_with_fake_tarpc(c.input);
        // `what` names the failing case, since all cases run inside one test.
        EXPECT_EQ(served.received, c.received) << c.what;
        EXPECT_EQ(served.events, c.events) << c.what;
    }
}

// The client stops reading, so writing the PROTOCOL answer fails with a broken pipe. The server
// logs this, falls back to JSON-RPC, and then fails the same way when it writes the reply.
TEST_F(NegotiatedTest, AnAnswerThatCannotBeWrittenFallsBackToJsonRpc) {
    const Served served =
        serve_negotiated_with_fake_tarpc("PROTOCOLS: jsonrpc\n" + liveness(1) + "\n", ClientThen::StopsReading);
    EXPECT_EQ(served.events,
              (std::vector<std::string>{
                  kServerWarn + "Protocol negotiation error: Broken pipe (os error 32) — falling back to JSON-RPC",
                  kServerWarn + "Write error: Broken pipe (os error 32)"}));
}

TEST_F(NegotiatedTest, ASilentClientThatClosesLogsNothing) {
    ::setenv(kVariable, "1", 1);
    // With a limit of 1 and no bytes, the client just closes; no negotiation warning and no reply
    // follow.
    const Served served = serve_negotiated_with_fake_tarpc("");
    EXPECT_EQ(served.received, "");
    EXPECT_EQ(served.events, std::vector<std::string>{});
}

// The two steps of serve_negotiated with the client's second write coming only after
// the negotiation gave up waiting.
asio::awaitable<void> negotiate_then_serve(SocketPair& pair, std::string later) {
    // The reader takes the server socket and keeps any bytes it has buffered, so
    // serve_jsonrpc_lines below continues from where negotiate stopped.
    line_reader::LineReader reader(std::move(pair.server));
    // A limit of 1 makes negotiate give up before `later` is sent. The outcome must hold a value
    // that is false: no protocol was chosen, and this is not an error.
    const auto outcome = co_await protocol_negotiation::negotiate(reader, protocol_negotiation::kServerProtocols, 1);
    EXPECT_TRUE(outcome && !*outcome);
    // Sent only after negotiate has returned, so these bytes arrive past the limit.
    pair.send(later);
    pair.end_input();
    co_await serve_jsonrpc_lines(std::move(reader), make_store());
}

TEST_F(NegotiatedTest, BytesSentAcrossTheTimeLimitAreServed) {
    // A half line sent before the limit is completed by the bytes after it and answered with id 5.
    // A PROTOCOLS line sent after the limit is read as a JSON-RPC request and gets kParseError.
    const struct {
        const char* what;
        std::string before;
        std::string after;
        std::string received;
    } cases[] = {
        {"a request after the limit", "", liveness(1) + "\n", alive(1)},
        {"a line started before the limit", "{\"id\":5,\"meth", "od\":\"health.liveness\"}\n", alive(5)},
        {"a negotiation line after the limit is a request", "", "PROTOCOLS: jsonrpc\n", kParseError},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        pair.send(c.before);
        log::testing::Capture capture;
        pair.run(negotiate_then_serve(pair, c.after));
        EXPECT_EQ(pair.receive_all(), c.received) << c.what;
        // Giving up at the limit logs nothing here, unlike the no-negotiation cases of the first
        // test.
        EXPECT_EQ(capture.events(), std::vector<std::string>{}) << c.what;
    }
}

}  // namespace
}  // namespace quillfern::server
