// The binary RPC socket of the real binary in legacy dual-socket mode, driven by the
// tests' own client of the wire format: exact replies, deadlines, cancellation,
// duplicates, back-pressure, half-closed clients, malformed input and the log lines of
// the request life cycle.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_process.hpp"
#include "process_status.hpp"
#include "tarpc_wire.hpp"

namespace quillfern::testing {
namespace {

using namespace tarpc_wire;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Warning prefix written when a connection's request stream ends in an error. The tests count it
// to tell connections closed by bad input from clean closes. The leading space matches the padded
// level text in the log.
constexpr std::string_view kWarnStreamError = " WARN tarpc::server: Requests stream errored out: ";
// RUST_LOG filter that keeps info for everything and turns on trace for the tarpc::server target.
// It makes the per-connection TRACE lines visible: duplicate requests, late cancellations and
// transport read or write details.
const std::string kTraceFiltered = "info,tarpc::server=trace";

// ThreadSanitizer runs every access through its checks, several times slower: a bound on
// how long one answer may take holds only without it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLatencyBoundsHold = false;
#else
// Set to false under ThreadSanitizer, where the one-second probe bound below is skipped.
constexpr bool kLatencyBoundsHold = true;
#endif

// One mebibyte in bytes. It scales the reply budgets and turns memory figures into MiB in failure
// messages.
constexpr std::size_t kMiB = 1024 * 1024;

// Fixture for the binary socket. Each test gets its own TempDir, start() records the socket path
// of the gate it launches, and connect() opens a new connection to that path, so start() must run
// before socket() or connect().
class TarpcSocketTest : public ::testing::Test {
protected:
    // A gate in legacy dual-socket mode unless told otherwise, RUST_LOG unset unless given.
    std::unique_ptr<GateProcess> start(std::optional<std::string> rust_log = std::nullopt,
                                       GateOptions options = {.legacy_dual_socket = true}) {
        // A given filter goes into the gate's options. Otherwise RUST_LOG is set to nullopt in the
        // child's environment, so an inherited value cannot change which log lines the tests
        // expect.
        if (rust_log) {
            options.rust_log = *rust_log;
        } else {
            options.env["RUST_LOG"] = std::nullopt;
        }
        // The main socket is bound after the binary one listens; its file appears at any filter.
        options.ready = GateReady::SocketFile;
        // The gate runs inside the fixture's current directory; tests that start several gates
        // call fresh_dir() first.
        auto server = std::make_unique<GateProcess>(*dir, std::move(options));
        // The path is stored before returning, so connect() reaches this gate; a later start()
        // overwrites it.
        tarpc_socket = server->tarpc_socket();
        return server;
    }
    // Path of the last started gate's binary socket. It is empty until start() has run.
    const std::string& socket() const { return tarpc_socket; }
    // Each call opens a separate connection. Replies on one client never mix with another's, and
    // closing a client ends only its own connection.
    TarpcClient connect() const { return TarpcClient(socket()); }

    // Sends one request and gives its reply.
    static Response call(TarpcClient& client, std::uint64_t id, const Bytes& service_request) {
        // Sends one framed request and takes the next reply on the connection. A caller with
        // replies still pending would get one of those instead, so tests use call() only when
        // nothing else is outstanding.
        client.send(request(id, service_request));
        auto reply = client.read_response();
        // A static helper that returns a value cannot use ASSERT_*, which needs a void function,
        // so a missing reply throws and fails the test instead.
        if (!reply) throw std::runtime_error("no reply");
        return *reply;
    }
    // 64 entries of 2 kB in "compute": a query of it answers with about 140 kB.
    void fill_compute() {
        // The filler's own connection keeps its 64 inject replies apart from the queries that
        // follow.
        TarpcClient filler = connect();
        // A JSON string literal: 2000 'p' characters inside quotes, 2002 bytes per payload.
        const std::string payload = "\"" + std::string(2000, 'p') + "\"";
        Bytes batch;
        // Ids 1000 to 1063 and keys key-0 to key-63 are all distinct, so no request is dropped as
        // a duplicate id and every inject is Accepted rather than Duplicate.
        for (int i = 0; i < 64; ++i) {
            batch += request(1000 + i, call::gossip_inject("compute", "key-" + std::to_string(i), payload));
        }
        filler.send(batch);
        // Waits for all 64 replies so every entry is stored before any query runs. An ASSERT
        // failure here returns only from this helper; the calling test carries on.
        for (int i = 0; i < 64; ++i) ASSERT_TRUE(filler.read_response());
    }
    // 150 queries of "compute" (filled as above) from a new client that reads nothing yet:
    // once they have finished, their replies fill the socket, the queue and a line of
    // waiting tasks.
    static constexpr int kPipelinedQueries = 150;
    // Returns the client with all 150 queries written and none of the replies read. The caller
    // decides when to read.
    TarpcClient pipeline_queries() {
        fill_compute();
        TarpcClient client = connect();
        Bytes batch;
        // Without a key the query returns the whole topic, so each reply carries all 64 entries;
        // the tests check "count":64.
        const auto query = call::gossip_query("compute", std::optional<std::string>());
        // Ids 1 to 150 in one buffer, sent as a single write, so the server can read them all
        // before any reply is taken.
        for (int id = 1; id <= kPipelinedQueries; ++id) batch += request(id, query);
        client.send(batch);
        return client;
    }
    // Owned through a pointer so fresh_dir() can swap in a new directory between gates in a loop.
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();  // a fresh one per server in loops
    std::string tarpc_socket;                                    // the last gate's

    // Replacing the pointer destroys the previous TempDir. Call it only after the gate that used
    // it is gone, as the loops here do.
    void fresh_dir() { dir = std::make_unique<TempDir>(); }
};

// ---- Operations ---------------------------------------------------------------------------

TEST_F(TarpcSocketTest, EachOperationRepliesWithExactBytes) {
    // One gate and one connection serve every case below. The store state carries over from case
    // to case, so their order matters.
    auto server = start();
    TarpcClient client = connect();
    // The method list in the capabilities reply: a count prefix of 12, then twelve names, one for
    // each text() that follows.
    const Bytes methods = varint(12) + text("health.liveness") + text("health.readiness") + text("health.check") +
                          text("capabilities.list") + text("btsp.negotiate") + text("wendle.announce") +
                          text("gossip.spread") + text("gossip.inject") + text("gossip.query") + text("gossip.status") +
                          text("gossip.peers") + text("gossip.subscribe");
    // One request and the exact reply frame expected for it.
    struct Case {
        const char* what;
        Bytes call;
        Bytes reply;  // for request id 7
    };
    // In order, on one store: the heartbeat entry is the only entry at first.
    const Case cases[] = {
        {"liveness", call::health_liveness(), bool_reply(7, 0, true)},
        {"readiness", call::health_readiness(), bool_reply(7, 1, true)},
        {"health report", call::health_check(),
         frame(varint(7) + varint(0) + varint(2) + text("Healthy") + text("quillFern") + text("0.1.0"))},
        {"capabilities", call::capabilities_list(),
         frame(varint(7) + varint(0) + varint(3) + text("quillFern") + text("0.1.0") + methods)},
        {"peers", call::gossip_peers(), text_reply(7, 7, R"({"node_id":"gate-test","peers":{}})")},
        {"empty query", call::gossip_query("data", std::nullopt), text_reply(7, 5, R"({"count":0,"entries":[]})")},
        {"empty subscribe", call::gossip_subscribe("compute", std::string("x")),
         text_reply(7, 8, R"({"count":0,"entries":[],"mode":"snapshot","subscriber_count":0})")},
        {"inject", call::gossip_inject("data", "k1", R"({"v":1})"), text_reply(7, 4, R"({"result":"Accepted"})")},
        {"inject again within the second", call::gossip_inject("data", "k1", "2"),
         text_reply(7, 4, R"({"result":"Duplicate"})")},
        {"inject with an empty key", call::gossip_inject("data", "", "1"),
         text_reply(7, 4, R"({"result":"Rejected"})")},
        {"inject to an unknown topic", call::gossip_inject("Data", "k2", "1"),
         text_reply(7, 4, R"({"error":"invalid topic"})")},
        {"query of an unknown topic", call::gossip_query(" data", std::nullopt),
         text_reply(7, 5, R"({"error":"invalid topic"})")},
        {"subscribe to an unknown topic", call::gossip_subscribe("", std::nullopt),
         text_reply(7, 8, R"({"error":"invalid topic"})")},
    };
    // Status first, before anything is injected here (the heartbeat entry may be there, and
    // renewed once by the eviction loop's first tick when that falls in a later second).
    Response status = call(client, 6, call::gossip_status());
    // The status numbers may vary (see the regex), so the JSON is read out first and the frame is
    // compared against a reply built from that same text.
    const std::string status_json = status.json();
    // Pins framing, id 6 and variant 6 byte for byte, even though the body is only matched
    // loosely.
    EXPECT_EQ(status.frame, text_reply(6, 6, status_json));
    // total_ingested and nonce_history_size may be 0, 1 or 2, and varne_entries 0 or 1, depending
    // on whether the heartbeat entry exists yet and whether it has been renewed.
    EXPECT_THAT(status_json,
                ::testing::MatchesRegex(R"(\{"compute_entries":0,"data_entries":0,"nonce_history_size":[012],)"
                                        R"("peer_count":0,"total_evicted":0,"total_ingested":[012],)"
                                        R"("varne_entries":[01]\})"));
    // Every case reuses id 7. That is allowed because call() waits for each reply before the next
    // request, and an id becomes free once it is answered.
    for (const Case& c : cases) {
        // The case name is printed with any mismatch, so a failure points at one operation.
        EXPECT_EQ(call(client, 7, c.call).frame, c.reply) << c.what;
    }
    // The injected entry, read back.
    Response query = call(client, 8, call::gossip_query("data", std::string("k")));
    // Variant 5 is the gossip_query reply, the same as in the table above.
    EXPECT_EQ(query.variant, 5u);
    // Substring checks skip created_at_epoch, which changes from run to run. The rest of the
    // entry, including ttl 8 and the echoed payload, must match.
    EXPECT_THAT(
        query.json(),
        ::testing::AllOf(HasSubstr(R"({"count":1,"entries":[{"created_at_epoch":)"), HasSubstr(R"("key":"k1",)"),
                         HasSubstr(R"("origin_gate":"gate-test","payload":{"v":1},"topic":"data","ttl":8,)")));
}

// Pins the wire encoding to a hand-written request and reply, and shows that a cancel for an
// answered id leaves the connection working.
TEST_F(TarpcSocketTest, WorkedExampleByteForByte) {
    auto server = start();
    TarpcClient client = connect();
    // The explicit length keeps the embedded zero bytes, which a length-less constructor would
    // stop at.
    const Bytes request_bytes = Bytes(
        "\x00\x00\x00\x29"
        "\x00"
        "\x0a\x00"
        "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
        "\xfb\x2c\x01"
        "\x00"
        "\x05"
        "\x05"
        "\x04\x64\x61\x74\x61"
        "\x01\x09\x65\x6e\x64\x70\x6f\x69\x6e\x74\x2e",
        45);
    // Checks that the test helpers produce exactly these bytes, so every other test's encoding
    // rests on this example.
    EXPECT_EQ(request_bytes, request(5, call::gossip_query("data", std::string("endpoint."))));
    client.send(request_bytes);
    // The exact reply frame, 32 bytes including its length header.
    const Bytes reply(
        "\x00\x00\x00\x1c"
        "\x05"
        "\x00"
        "\x05"
        "\x18{\"count\":0,\"entries\":[]}",
        32);
    // read_frame() returns the raw bytes, so the comparison covers the header as well as the body.
    EXPECT_EQ(client.read_frame(), reply);
    // Its cancellation, once answered, is only noted.
    const Bytes cancel_bytes = Bytes("\x00\x00\x00\x16\x01", 5) +
                               Bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16) +
                               Bytes("\xfb\x2c\x01\x00\x05", 5);
    // The helper's cancel encoding must match the hand-written cancel bytes.
    EXPECT_EQ(cancel_bytes, cancel(5));
    // The cancel is sent after the reply was already read, so there is nothing left for it to
    // cancel.
    client.send(cancel_bytes);
    // A normal answer afterwards shows the late cancel neither closed the connection nor disturbed
    // it.
    EXPECT_EQ(call(client, 6, call::health_liveness()).frame, bool_reply(6, 0, true));
}

// ---- Deadlines, cancellation, duplicates ----------------------------------------------------

TEST_F(TarpcSocketTest, RequestPastItsDeadlineIsNeverAnsweredNorRun) {
    // Default log filter: the ERROR line for the expired request is expected without extra
    // tracing.
    auto server = start();
    TarpcClient client = connect();
    // A deadline of zero seconds has already passed when the server reads the request.
    RequestOptions past;
    past.deadline_seconds = 0;
    // A distinct trace id lets the regex below find this request's lines; the log prints it as 11.
    past.trace_id = trace_id_of(0x11);
    // Both requests go in one write. The liveness request shows the connection still answers after
    // dropping the expired one.
    client.send(request(1, call::gossip_inject("data", "late", "1"), past) + request(2, call::health_liveness()));
    // Half-closing the write side lets the server reach end of input, answer what it owes and
    // close. read_until_closed() then returns every reply that was sent.
    client.shutdown_write();
    auto replies = client.read_until_closed();
    // Exactly one reply: the expired inject gets none.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].frame, bool_reply(2, 0, true));
    EXPECT_TRUE(client.closed());
    // The log can lag the reply, so the test waits for the line before matching the whole output.
    ASSERT_TRUE(server->wait_for_output("DeadlineExceeded"));
    EXPECT_THAT(server->out(), ::testing::ContainsRegex("ERROR RPC\\{rpc.trace_id=11 rpc.deadline=[^ ]+ "
                                                        "otel.kind=\"server\"\\}: tarpc::server::in_flight_requests: "
                                                        "DeadlineExceeded\n"));
    // Aborted before it ran: nothing was injected.
    TarpcClient second = connect();
    // A fresh connection sees an empty topic, which proves the expired inject never ran.
    EXPECT_EQ(call(second, 3, call::gossip_query("data", std::nullopt)).frame,
              text_reply(3, 5, R"({"count":0,"entries":[]})"));
    // No CompleteRequest line carries trace id 11, so the handler was never started.
    EXPECT_THAT(server->out(), Not(::testing::ContainsRegex("rpc.trace_id=11 [^\n]*CompleteRequest")));
}

TEST_F(TarpcSocketTest, CancelledRequestIsNeverAnsweredAndUnknownCancelIsOnlyLogged) {
    // The trace filter is needed for the TRACE line about the unknown cancellation.
    auto server = start(kTraceFiltered);
    TarpcClient client = connect();
    RequestOptions cancelled;
    cancelled.trace_id = trace_id_of(0x22);
    // The cancellation arrives with its request: it is read before the request's task runs.
    client.send(request(1, call::gossip_inject("data", "cancelled", "1"), cancelled) + cancel(1, cancelled) +
                cancel(99, RequestOptions{}) + request(2, call::health_readiness()));
    // Half-close so the server answers the readiness request, then closes.
    client.shutdown_write();
    auto replies = client.read_until_closed();
    // Only readiness is answered. Request 1 was cancelled, and the cancel for id 99 matches no
    // request.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].frame, bool_reply(2, 1, true));
    // The cancelled request logs ReceiveCancel at INFO inside its own span, carrying trace id 22.
    ASSERT_TRUE(server->wait_for_output("ReceiveCancel"));
    EXPECT_THAT(server->out(), ::testing::ContainsRegex(" INFO RPC\\{rpc.trace_id=22 rpc.deadline=[^ ]+ "
                                                        "otel.kind=\"server\"\\}: "
                                                        "tarpc::server::in_flight_requests: ReceiveCancel\n"));
    // The cancel for the unknown id 99 is only logged at TRACE, without a span. It carries the
    // default trace id of RequestOptions{}, the same one seen in the other tests' default spans.
    EXPECT_THAT(server->out(), HasSubstr("TRACE tarpc::server: Received cancellation, but response handler is already "
                                         "complete. rpc.trace_id=f0e0d0c0b0a09080706050403020100\n"));
    TarpcClient second = connect();
    // An empty topic proves the cancelled inject never ran.
    EXPECT_EQ(call(second, 3, call::gossip_query("data", std::nullopt)).frame,
              text_reply(3, 5, R"({"count":0,"entries":[]})"));
}

TEST_F(TarpcSocketTest, DuplicateIdIsDroppedAndTheIdIsReusableOnceAnswered) {
    auto server = start(kTraceFiltered);
    TarpcClient client = connect();
    // Two requests with id 1 in one write. The second arrives while the first is in flight, so it
    // is dropped without a reply.
    client.send(request(1, call::health_liveness()) + request(1, call::health_readiness()));
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame, bool_reply(1, 0, true));
    // Once id 1 has been answered it is accepted again. Variant 2 is the health report reply.
    EXPECT_EQ(call(client, 1, call::health_check()).variant, 2u);
    client.shutdown_write();
    // No reply ever comes for the dropped readiness request.
    EXPECT_THAT(client.read_until_closed(), IsEmpty());
    // Three requests were read, including the duplicate, but only two were answered.
    ASSERT_TRUE(server->wait_for_count("tarpc::server: SendResponse\n", 2));
    EXPECT_EQ(count_of(server->out(), "tarpc::server: ReceiveRequest\n"), 3u);
    EXPECT_EQ(count_of(server->out(), "tarpc::server: SendResponse\n"), 2u);
    // The duplicate's TRACE line still carries a request span built from the dropped request.
    EXPECT_THAT(server->out(), ::testing::ContainsRegex("TRACE RPC\\{rpc.trace_id=f0e0d0c0b0a09080706050403020100 "
                                                        "rpc.deadline=[^ ]+ otel.kind=\"server\"\\}: "
                                                        "tarpc::server: DuplicateRequest\n"));
}

// ---- Order, back-pressure, half-closed clients ----------------------------------------------

TEST_F(TarpcSocketTest, PipelinedRequestsAreAnsweredAsTheyFinish) {
    // Three requests in one write, with ids deliberately out of numeric order.
    auto server = start();
    TarpcClient client = connect();
    client.send(request(30, call::gossip_status()) + request(10, call::health_liveness()) +
                request(20, call::gossip_peers()));
    client.shutdown_write();
    auto replies = client.read_until_closed();
    // All three are answered. The replies arrive in the order the requests were sent, which is
    // also the order these handlers finished.
    ASSERT_EQ(replies.size(), 3u);
    // Only the id is checked for the status reply, because its JSON numbers vary.
    EXPECT_EQ(replies[0].id, 30u);
    EXPECT_EQ(replies[1].frame, bool_reply(10, 0, true));
    EXPECT_EQ(replies[2].frame, text_reply(20, 7, R"({"node_id":"gate-test","peers":{}})"));
    EXPECT_TRUE(client.closed());
    // A clean half-close leaves no stream-error warning.
    EXPECT_THAT(server->out(), Not(HasSubstr(kWarnStreamError)));
}

TEST_F(TarpcSocketTest, ClientThatStopsReadingGetsEveryReplyOnceItReads) {
    auto server = start();
    TarpcClient client = pipeline_queries();
    constexpr int kRequests = kPipelinedQueries;
    // Log lines for gossip_query requests only: CompleteRequest when the handler has finished,
    // BufferResponse when its reply has been taken for writing.
    const std::string completed = "otel.name=\"QuillFernService.gossip_query\"}: tarpc::server: CompleteRequest";
    const std::string buffered = "otel.name=\"QuillFernService.gossip_query\"}: tarpc::server: BufferResponse";
    // Every handler finishes even though the client reads nothing.
    ASSERT_TRUE(server->wait_for_count(completed, kRequests));
    // Fewer than 150 replies have been buffered. The rest of the finished replies wait because the
    // client is not reading.
    EXPECT_LT(count_of(server->out(), buffered), static_cast<std::size_t>(kRequests));
    // Once the client reads, every reply arrives, in id order, each with all 64 entries.
    for (int id = 1; id <= kRequests; ++id) {
        auto reply = client.read_response();
        ASSERT_TRUE(reply) << id;
        EXPECT_EQ(reply->id, static_cast<std::uint64_t>(id));
        EXPECT_THAT(reply->json(), ::testing::StartsWith(R"({"count":64,"entries":[)"));
    }
    // By the end every reply has been buffered.
    EXPECT_TRUE(server->wait_for_count(buffered, kRequests));
}

// While its replies wait (queued or behind the full queue), the client is still read from:
// a cancellation then drops the finished reply that was not written yet.
TEST_F(TarpcSocketTest, CancelOfAFinishedReplyThatWaitsDropsIt) {
    auto server = start();
    TarpcClient client = pipeline_queries();
    constexpr int kRequests = kPipelinedQueries;
    // All 150 handlers have finished before the cancels are sent, so the cancels can only hit
    // replies still waiting to be written.
    ASSERT_TRUE(server->wait_for_count("gossip_query\"}: tarpc::server: CompleteRequest", kRequests));
    // Both cancels go in one write while the client still reads nothing; the server keeps reading
    // this connection regardless.
    client.send(cancel(60) + cancel(140));
    // Two ReceiveCancel lines show both requests were still in flight when their cancels arrived.
    ASSERT_TRUE(server->wait_for_count("tarpc::server::in_flight_requests: ReceiveCancel", 2));
    std::vector<std::uint64_t> ids;
    // 148 replies are expected: all except the two cancelled ids.
    for (int i = 0; i < kRequests - 2; ++i) {
        auto reply = client.read_response();
        ASSERT_TRUE(reply) << i;
        ids.push_back(reply->id);
    }
    // Ids 1 to 150 without 60 and 140, in order. Dropping two replies leaves the order of the rest
    // unchanged.
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 1; id <= kRequests; ++id) {
        if (id != 60 && id != 140) expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);
    // After the half-close nothing more arrives, so the cancelled replies were dropped, not
    // delayed.
    client.shutdown_write();
    EXPECT_THAT(client.read_until_closed(), IsEmpty());
}

// A client that sends far more than it reads: the server stops reading new frames while
// 1,024 requests are in flight, holds its memory there, and loses nothing once the
// client reads.
TEST_F(TarpcSocketTest, ClientThatNeverReadsIsNotReadFromBeyondTheInFlightBound) {
    // INFO for tarpc::server is enough to count the ReceiveRequest lines; WARN elsewhere keeps the
    // output small.
    auto server = start("warn,tarpc::server=info");
    {
        // The scope closes the filler's connection before the load starts.
        TarpcClient filler = connect();
        // One entry of a 2002-byte JSON string, so each query reply carries a sizeable payload.
        EXPECT_EQ(call(filler, 1, call::gossip_inject("compute", "big", "\"" + std::string(2000, 'q') + "\"")).frame,
                  text_reply(1, 4, R"({"result":"Accepted"})"));
    }
    TarpcClient client = connect();
    // 3000 requests, almost three times the in-flight bound.
    constexpr int kRequests = 3000;
    Bytes batch;
    for (int id = 1; id <= kRequests; ++id) batch += request(id, call::gossip_query("compute", std::nullopt));
    // send() blocks once the server stops reading and the socket buffers fill, so it runs on its
    // own thread while the main thread watches the log.
    std::thread sender([&] { client.send(batch); });
    const std::string received = "tarpc::server: ReceiveRequest";
    // Waits until at least 1,024 requests have been read.
    ASSERT_TRUE(server->wait_for_count(received, 1024));
    // Let the server settle: its count of read requests stops moving.
    std::size_t seen = 0;
    // Samples every 25 ms and stops after 20 unchanged samples in a row, about half a second with
    // no new reads.
    for (int still = 0; still < 20;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::size_t now = count_of(server->out(), received);
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    // The settled count must stay below 1500, half of what was sent. This shows the server stopped
    // reading rather than buffering the whole batch.
    EXPECT_LT(seen, static_cast<std::size_t>(kRequests) / 2) << "read while 1,024 were in flight";
    // Reading the replies frees in-flight slots, so the server reads the rest. Every id arrives
    // once and in order.
    for (int id = 1; id <= kRequests; ++id) {
        auto reply = client.read_response();
        ASSERT_TRUE(reply) << id;
        ASSERT_EQ(reply->id, static_cast<std::uint64_t>(id));
    }
    // The join comes after the reads, because the sender can only finish once the server reads
    // again.
    sender.join();
    // Every request read exactly once (one more: the filler's).
    EXPECT_TRUE(server->wait_for_count(received, kRequests + 1));
    EXPECT_EQ(count_of(server->out(), received), static_cast<std::size_t>(kRequests) + 1);
}

// Sixteen clients pipeline thousands of queries for a topic of several MiB and read
// nothing. Together they hold the budget of finished replies all connections share
// (256 MiB), and each connection one reply more and one in the making, no more; the
// JSON-RPC socket answers a liveness probe within a second all along; and once the
// clients are gone their memory goes back to the system.
TEST_F(TarpcSocketTest, NonReadingClientsOfABigTopicHoldTheirBudgetAndStarveNoOne) {
    // One connection's reply budget. It also serves as the slack allowed for VmRSS once the
    // clients are gone.
    constexpr std::size_t kReplyBudget = 64 * kMiB;  // one connection's
    // The budget of finished replies shared by all connections.
    constexpr std::size_t kSharedReplyBudget = 256 * kMiB;
    constexpr int kClients = 16;
    constexpr int kQueriesEach = 5000;
    // INFO for tarpc::server gives the CompleteRequest lines that the working() check counts.
    auto server = start("warn,tarpc::server=info");
    // Size of one framed whole-topic reply. The memory bounds below are expressed in it.
    std::size_t reply_size = 0;
    {
        // 13 entries of 500,000 bytes: the reply to a query of the topic is about 6.5 MB.
        TarpcClient filler = connect();
        Bytes batch;
        for (int i = 0; i < 13; ++i) {
            // A JSON string of 500,000 copies of one letter, a different letter per entry.
            const std::string payload = "\"" + std::string(500'000, static_cast<char>('a' + i)) + "\"";
            // Ids 100 to 112 and keys big-0 to big-12 are distinct, so all 13 entries are
            // Accepted.
            batch += request(100 + i, call::gossip_inject("data", "big-" + std::to_string(i), payload));
        }
        filler.send(batch);
        for (int i = 0; i < 13; ++i) {
            auto reply = filler.read_response();
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->json(), R"({"result":"Accepted"})");
        }
        // A query of the whole topic measures the reply size. Above 6.5 MB means all 13 entries
        // are in it.
        auto whole = call(filler, 1, call::gossip_query("data", std::nullopt));
        reply_size = whole.frame.size();
        ASSERT_GT(reply_size, 6'500'000u);
    }
    // Resident memory with the store already filled. The bounds below measure only what the load
    // adds on top.
    const std::size_t before = status_bytes(server->pid(), "VmRSS");
    ASSERT_GT(before, 0u);

    // A newline-delimited JSON-RPC client on the gate's main socket, separate from the binary
    // socket.
    Client probe = server->connect();
    // Sends one liveness request with the given id, expects the exact reply line and returns the
    // round-trip time.
    const auto liveness = [&probe](int id) {
        const auto sent = std::chrono::steady_clock::now();
        probe.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"health.liveness"})"
                   "\n");
        // The read waits up to a minute, so a slow answer is still measured; the one-second bound
        // is checked separately.
        EXPECT_EQ(probe.read_line(std::chrono::seconds(60)),
                  R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"alive":true}})");
        return std::chrono::steady_clock::now() - sent;
    };
    // A baseline probe before any load.
    liveness(0);

    // An hour-long deadline keeps queued queries from expiring. The default is about ten seconds,
    // as the life-cycle test shows.
    RequestOptions hour;
    hour.deadline_seconds = 3600;
    Bytes queries;
    // One buffer of 5000 queries, reused by every client.
    for (int id = 1; id <= kQueriesEach; ++id) queries += request(id, call::gossip_query("data", std::nullopt), hour);
    std::vector<TarpcClient> silent;
    // send_what_fits() writes only what the socket takes, so the clients are set up without
    // blocking. Each client must get at least part of the batch in.
    for (int i = 0; i < kClients; ++i) {
        silent.emplace_back(socket());
        ASSERT_GT(silent.back().send_what_fits(queries), 0u);
    }

    // Probes go on until every connection has begun to write and all of them together
    // have finished at least as many replies as fit the shared budget, and some more after.
    const std::size_t least = kSharedReplyBudget / reply_size;
    // True while completions are below that number or some client still has nothing to read,
    // meaning its connection has not begun writing.
    const auto working = [&] {
        return count_of(server->out(), "tarpc::server: CompleteRequest") < least ||
               std::any_of(silent.begin(), silent.end(), [](const TarpcClient& c) { return c.unread() == 0; });
    };
    std::chrono::steady_clock::duration slowest{};
    int id = 1;
    // Probes without pause. A probe counts toward the 50 only when working() is false; these
    // counts are never reset, so the loop ends after the 50th such probe.
    for (int after = 0; after < 50; ++id) {
        slowest = std::max(slowest, liveness(id));
        if (!working()) ++after;
    }
    // The slowest probe must answer within a second, unless the build is under ThreadSanitizer.
    if (kLatencyBoundsHold) {
        EXPECT_LT(slowest, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    }
    // VmHWM is the process's peak resident memory, so it catches a spike that has already passed.
    const std::size_t peak = status_bytes(server->pid(), "VmHWM");
    if (kMemoryFiguresHold) {
        // Peak growth may be at most twice the shared budget plus two replies per client. With 6.5
        // MB replies that is roughly twice 256 MiB plus 208 MB.
        EXPECT_LT(peak, before + 2 * (kSharedReplyBudget + kClients * 2 * reply_size))
            << "VmHWM " << peak / kMiB << " MiB from " << before / kMiB << " MiB";
    }

    // Closing all sixteen clients ends their connections and should free what they held.
    silent.clear();
    if (kMemoryFiguresHold) {
        // Polls VmRSS every 5 ms for up to 30 s, until it falls within one connection's budget of
        // the baseline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::size_t now = status_bytes(server->pid(), "VmRSS");
        while (now > before + kReplyBudget && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now = status_bytes(server->pid(), "VmRSS");
        }
        EXPECT_LT(now, before + kReplyBudget) << "VmRSS " << now / kMiB << " MiB from " << before / kMiB << " MiB";
    }
    // The store is whole and still served on the binary socket.
    TarpcClient reader = connect();
    // The same reply size shows the store survived the load whole.
    EXPECT_EQ(call(reader, 2, call::gossip_query("data", std::nullopt)).frame.size(), reply_size);
}

// ---- End of input, malformed and oversized frames -------------------------------------------

TEST_F(TarpcSocketTest, EndOfInputInsideAFrameIsAnErrorAndBetweenFramesIsNot) {
    // Trace filter for the "bytes remaining on stream" lines counted at the end.
    auto server = start(kTraceFiltered);
    struct Case {
        const char* what;
        Bytes sent;
        std::size_t replies;
        // Whether the case must log a stream-error warning.
        bool error;
    };
    // Each case uses its own connection. A cut inside the header or the payload counts as an
    // error; a header followed by nothing, a whole frame followed by nothing, or no bytes at all
    // does not.
    const Case cases[] = {
        {"two header bytes", Bytes("\x00\x00", 2), 0, true},
        {"half a payload", Bytes("\x00\x00\x00\x0a\x00\x0a\x00", 7), 0, true},
        {"a whole header and no payload", Bytes("\x00\x00\x00\x0a", 4), 0, false},
        {"after a whole frame", request(4, call::health_liveness()), 1, false},
        {"nothing at all", Bytes(), 0, false},
    };
    // Running totals across the cases, because the log accumulates over the whole test.
    std::size_t errors = 0;
    std::size_t sent_responses = 0;
    for (const Case& c : cases) {
        TarpcClient client = connect();
        // The empty case sends nothing before the half-close.
        if (!c.sent.empty()) client.send(c.sent);
        // Half-closing ends input at exactly the point the case is testing.
        client.shutdown_write();
        EXPECT_EQ(client.read_until_closed().size(), c.replies) << c.what;
        EXPECT_TRUE(client.closed()) << c.what;
        if (c.error) ++errors;
        // The connection logged before it closed; a later reply's line follows its lines.
        TarpcClient probe = connect();
        // A probe on a new connection: its reply's SendResponse line comes after the closed
        // connection's own lines.
        EXPECT_EQ(call(probe, 9, call::health_liveness()).frame, bool_reply(9, 0, true));
        // Adds this case's replies plus the probe's own reply.
        sent_responses += c.replies + 1;
        // Once that many SendResponse lines exist, the closed connection's lines are in the log
        // too.
        ASSERT_TRUE(server->wait_for_count("tarpc::server: SendResponse", sent_responses));
        // After each case, the warning count equals the error cases seen so far.
        EXPECT_EQ(count_of(server->out(), kWarnStreamError), errors) << c.what;
    }
    // Both error cases give the same read-failure reason.
    EXPECT_EQ(count_of(server->out(), std::string(kWarnStreamError) + "could not read from the transport\n"), 2u);
    // The TRACE detail is "bytes remaining on stream" exactly twice, once per cut-off frame.
    EXPECT_EQ(count_of(server->out(),
                       "TRACE tarpc::server: read: could not read from the transport: bytes remaining on stream\n"),
              2u);
}

TEST_F(TarpcSocketTest, MalformedOrOversizedFramesEndOnlyTheirConnectionWithoutReply) {
    // Trace filter for the per-case read error details.
    auto server = start(kTraceFiltered);
    // Opened first and kept for the whole test, to show a bad frame ends only its own connection.
    TarpcClient bystander = connect();
    struct Case {
        const char* what;
        Bytes sent;
        std::string detail;
    };
    // Each case's detail is the exact TRACE text expected after "could not read from the
    // transport: ".
    const Case cases[] = {
        {"header over 8 MiB", Bytes("\x00\x80\x00\x01", 4), "frame size too big"},
        {"empty frame", frame(""), "io error: unexpected end of file"},
        {"message index 2", frame(varint(2)), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"service index 9", frame(request_payload(1, varint(9))),
         "invalid value: integer `9`, expected variant index 0 <= i < 9"},
        {"byte after a whole message", frame(request_payload(1, call::health_liveness()) + "x"),
         "Slice had bytes remaining after deserialization"},
        {"topic not UTF-8", frame(request_payload(1, varint(5) + text("\xff") + Bytes(1, '\0'))),
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        TarpcClient client = connect();
        client.send(c.sent);
        // No reply and a closed connection. leftover() being empty means no partial bytes came
        // back either.
        EXPECT_THAT(client.read_until_closed(), IsEmpty()) << c.what;
        EXPECT_TRUE(client.closed()) << c.what;
        EXPECT_TRUE(client.leftover().empty()) << c.what;
        ++n;
        // One more warning per case; waiting for it makes sure the detail line is also present.
        ASSERT_TRUE(server->wait_for_count(kWarnStreamError, n)) << c.what;
        EXPECT_THAT(server->out(),
                    HasSubstr("TRACE tarpc::server: read: could not read from the transport: " + c.detail + "\n"))
            << c.what;
        // The bystander still answers, and a new id per case keeps the ids unique.
        EXPECT_EQ(call(bystander, n, call::health_liveness()).frame, bool_reply(n, 0, true)) << c.what;
    }
    // Every warning comes from a read failure, one per case.
    EXPECT_EQ(count_of(server->out(), std::string(kWarnStreamError) + "could not read from the transport\n"), n);
}

TEST_F(TarpcSocketTest, ReplyOverTheFrameLimitEndsTheConnectionWithNoByteOfIt) {
    // Trace filter for the write error detail.
    auto server = start(kTraceFiltered);
    TarpcClient client = connect();
    // A JSON string of 4,300,000 characters plus quotes. Two of them together pass the 8 MiB frame
    // limit named in the oversized-header case.
    const std::string payload = "\"" + std::string(4'300'000, 'z') + "\"";
    // Each entry fits on its own, so both injects are Accepted.
    EXPECT_EQ(call(client, 1, call::gossip_inject("varne", "big-1", payload)).frame,
              text_reply(1, 4, R"({"result":"Accepted"})"));
    EXPECT_EQ(call(client, 2, call::gossip_inject("varne", "big-2", payload)).frame,
              text_reply(2, 4, R"({"result":"Accepted"})"));
    // Key "big" matches both entries, so the reply would carry both and exceed the limit.
    client.send(request(3, call::gossip_query("varne", std::string("big"))));
    // The oversized reply is never sent in part: no bytes, a closed connection and nothing left
    // over.
    EXPECT_THAT(client.read_until_closed(), IsEmpty());
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(client.leftover().empty());
    // The failure is on the write side, logged with its own warning.
    ASSERT_TRUE(server->wait_for_output(std::string(kWarnStreamError) + "could not write to the transport\n"));
    EXPECT_THAT(server->out(),
                HasSubstr("TRACE tarpc::server: write: could not write to the transport: frame size too big\n"));
}

// ---- The socket and its log lines -------------------------------------------------------------

TEST_F(TarpcSocketTest, NoSocketWithoutLegacyModeOrWithTarpcDisabled) {
    // Legacy mode with --disable-tarpc, and default options without legacy mode.
    const std::vector<GateOptions> modes = {{.legacy_dual_socket = true, .args = {"--disable-tarpc"}}, {}};
    for (const GateOptions& mode : modes) {
        // A fresh directory means a socket file from the previous gate cannot make the check pass.
        fresh_dir();
        auto server = start(std::nullopt, mode);
        // The binary socket file must be absent, and its listening line must be missing from the
        // output.
        EXPECT_FALSE(std::filesystem::exists(socket()));
        EXPECT_THAT(server->out(), Not(HasSubstr("tarpc listening")));
    }
}

// The life cycle of one request, byte for byte; the deadline's text is checked apart.
TEST_F(TarpcSocketTest, LifeCycleLogLinesCarryTheRequestSpan) {
    auto server = start();
    TarpcClient client = connect();
    // These two times bracket the call, bounding when its deadline was set.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(call(client, 5, call::gossip_inject("data", "k", "1")).frame,
              text_reply(5, 4, R"({"result":"Accepted"})"));
    const auto after = std::chrono::system_clock::now();
    // SendResponse is the last line of the life cycle.
    ASSERT_TRUE(server->wait_for_output("SendResponse\n"));

    // Keeps only the tarpc::server events of this one request.
    std::vector<std::string> lines;
    for (const std::string& e : server->events()) {
        if (e.find("tarpc::server") != std::string::npos) lines.push_back(e);
    }
    // The whole output is printed on a mismatch to help diagnose it.
    ASSERT_EQ(lines.size(), 5u) << server->out();
    const std::size_t at = lines[0].find("rpc.deadline=");
    ASSERT_NE(at, std::string::npos);
    const std::size_t from = at + std::string_view("rpc.deadline=").size();
    // The deadline text runs from after "rpc.deadline=" up to the next space.
    const std::string deadline = lines[0].substr(from, lines[0].find(' ', from) - from);
    // RFC 3339 in UTC; nine fraction digits unless the time falls on a whole second.
    EXPECT_THAT(deadline,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{9})?Z"));
    // Formats a time point in UTC to whole seconds, in the same layout as the deadline's first 19
    // characters.
    const auto to_text = [](std::chrono::system_clock::time_point t) {
        std::time_t s = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        gmtime_r(&s, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(buf);
    };
    // Compared to the second, the deadline must lie between nine seconds after the start of the
    // call and ten seconds after its end, that is, about ten seconds after the send.
    EXPECT_GE(deadline.substr(0, 19), to_text(before + std::chrono::seconds(10) - std::chrono::seconds(1)));
    EXPECT_LE(deadline.substr(0, 19), to_text(after + std::chrono::seconds(10)));

    // The span text shared by all five lines, built from the extracted deadline.
    const std::string span =
        "RPC{rpc.trace_id=f0e0d0c0b0a09080706050403020100 rpc.deadline=" + deadline + " otel.kind=\"server\"";
    // From CompleteRequest on, the span also names the service method.
    const std::string named = span + " otel.name=\"QuillFernService.gossip_inject\"";
    // Exactly five lines in this order: received, begun, completed, buffered, sent.
    EXPECT_THAT(lines, ElementsAre(" INFO " + span + "}: tarpc::server: ReceiveRequest",
                                   " INFO " + span + "}: tarpc::server: BeginRequest",
                                   " INFO " + named + "}: tarpc::server: CompleteRequest",
                                   " INFO " + named + "}: tarpc::server: BufferResponse",
                                   " INFO " + named + "}: tarpc::server: SendResponse"));
}

TEST_F(TarpcSocketTest, FilteredOutServiceTargetsLeaveNoLineAndNoSpan) {
    struct Case {
        const char* rust_log;
        std::vector<std::string> tarpc_lines;
    };
    // Per filter, the only tarpc or span lines expected in the gate's whole output.
    const Case cases[] = {
        {"info,tarpc=off", {}},
        {"warn", {"ERROR tarpc::server::in_flight_requests: DeadlineExceeded"}},
        // A plain prefix: it covers tarpc::server::in_flight_requests as well.
        {"debug,tarpc::server=off", {}},
    };
    for (const Case& c : cases) {
        // Each filter gets its own gate in a fresh directory.
        fresh_dir();
        auto server = start(c.rust_log);
        TarpcClient client = connect();
        // An already expired request produces the DeadlineExceeded event.
        RequestOptions past;
        past.deadline_seconds = 0;
        client.send(request(1, call::health_liveness(), past));
        // A normal inject produces the life-cycle events and a store event.
        EXPECT_EQ(call(client, 2, call::gossip_inject("data", "k", "1")).frame,
                  text_reply(2, 4, R"({"result":"Accepted"})"));
        client.shutdown_write();
        // The expired request is never answered.
        EXPECT_THAT(client.read_until_closed(), IsEmpty());
        // Its whole output, once it has stopped.
        server->stop();
        std::vector<std::string> lines;
        for (const std::string& e : server->events()) {
            // Keeps lines from the tarpc::server targets and any line carrying the RPC span.
            if (e.find("tarpc::server") != std::string::npos || e.find("RPC") != std::string::npos) lines.push_back(e);
        }
        EXPECT_EQ(lines, c.tarpc_lines) << c.rust_log;
        // Only the debug filter lets the store's DEBUG event through.
        if (std::string_view(c.rust_log).starts_with("debug")) {
            // The store's own event, raised while the request ran, without the disabled span.
            EXPECT_THAT(server->out(),
                        HasSubstr("DEBUG quillfern_core::gossip: Gossip entry ingested topic=data key=k"));
        }
    }
}

TEST_F(TarpcSocketTest, StoreEventsRaisedByARequestCarryItsSpan) {
    // At debug level, store events show up in the log.
    auto server = start("debug");
    TarpcClient client = connect();
    EXPECT_EQ(call(client, 5, call::gossip_inject("data", "k", "1")).frame,
              text_reply(5, 4, R"({"result":"Accepted"})"));
    ASSERT_TRUE(server->wait_for_output("SendResponse\n"));
    // The store's event is logged inside the request span, with the method name.
    EXPECT_THAT(server->out(),
                ::testing::ContainsRegex("DEBUG RPC\\{rpc.trace_id=f0e0d0c0b0a09080706050403020100 rpc.deadline=[^ ]+ "
                                         "otel.kind=\"server\" otel.name=\"QuillFernService.gossip_inject\"\\}: "
                                         "quillfern_core::gossip: Gossip entry ingested topic=data key=k "));
}

}  // namespace
}  // namespace quillfern::testing
