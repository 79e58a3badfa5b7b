// The intake of a peer's batch: what its params give, the thornKit exchange for every
// entry and its verdicts, and a thornKit that can't be asked.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "env_guard.hpp"
#include "fake_clock.hpp"
#include "fake_line_server.hpp"
#include "quillfern/gossip_store.hpp"
#include "quillfern/json.hpp"
#include "quillfern/log.hpp"
#include "quillfern/mesh.hpp"
#include "quillfern/paths.hpp"
#include "quillfern/semaphore.hpp"
#include "quillfern/transport.hpp"
#include "run_task.hpp"
#include "socket_pair.hpp"
#include "started_store.hpp"
#include "take_pending.hpp"
#include "temp_dir.hpp"
#include "thornkit_checks.hpp"

using ::quillfern::testing::take_pending;

namespace quillfern::mesh {
namespace {

using asio::local::stream_protocol;
using quillfern::testing::EnvGuard;
using quillfern::testing::TempDir;

using testing::kNow;

using quillfern::testing::FakeLineServer;
using Behaviour = FakeLineServer::Behaviour;

// thornKit reads a request until its client ends the stream, then answers; with
// `keep_open` it holds the connection after the reply instead of closing it.
Behaviour answer(std::string reply, bool keep_open = false) {
    return FakeLineServer::reading_to_end(FakeLineServer::answer(std::move(reply), !keep_open));
}

std::string entry_json(const std::string& key, const std::string& nonce, std::uint64_t expires = kNow + 600) {
    return R"({"topic":"data","key":")" + key + R"(","payload":{"n":1,"list":["a"]},"origin_gate":"gate-b","nonce":")" +
           nonce + R"(","ttl":5,"version":7,"created_at_epoch":1699999000,"expires_at_epoch":)" +
           std::to_string(expires) + "}";
}

std::string expected_frame(const std::string& key, std::uint64_t expires = kNow + 600) {
    return "\xEC\x01"
           R"({"id":1,"jsonrpc":"2.0","method":"metadata.analyze","params":{"created_at_epoch":1699999000,)"
           R"("expires_at_epoch":)" +
           std::to_string(expires) + R"(,"key":")" + key +
           R"(","origin_gate":"gate-b","payload":{"list":["a"],"n":1},"topic":"data","ttl":5}})"
           "\n";
}

std::string verdict(const std::string& value) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"verdict":)" + value + "}}";
}

const std::string UNREACHABLE = "DEBUG quillfern_server::dispatch: fern-kit: thornKit unreachable — default allow";
std::string reject_line(const std::string& key) {
    return "DEBUG quillfern_server::dispatch: fern-kit REJECT from thornKit key=" + key;
}

class GossipSpread : public ::testing::Test {
protected:
    void start_thornkit(Behaviour behaviour) {
        thornkit_ = FakeLineServer::on_unix_socket(socket_path_, std::move(behaviour));
    }

    // The batch `params_json` holds, as the mesh reads it, taken in: the counts, or null
    // when the params hold no batch.
    json::Value spread(const std::string& params_json) {
        json::Reader reader(params_json);
        // A sender that is always there: the batch is always taken in whole.
        std::optional<std::optional<json::Value>> result;
        if (std::optional<SpreadBatchText> batch = locate_spread_params(reader)) {
            result = ::quillfern::testing::run_task(ctx_, take_in_spread(std::move(*batch), *store_, BatchSender{}));
        }
        EXPECT_FALSE(reader.failed()) << params_json;
        EXPECT_TRUE(reader.finish()) << params_json;
        if (!result) return json::Value();
        EXPECT_TRUE(result->has_value()) << params_json;
        return *result ? std::move(**result) : json::Value();
    }
    // The same from a sender on `connection`: none when the rest of the batch was left.
    std::optional<json::Value> take_in(const std::string& params_json, transport::TransportStream& connection,
                                       std::chrono::milliseconds reply_limit) {
        json::Reader reader(params_json);
        std::optional<SpreadBatchText> batch = locate_spread_params(reader);
        EXPECT_TRUE(batch.has_value()) << params_json;
        BatchSender sender{[&connection] { return transport::peer_end(connection); }, reply_limit};
        return ::quillfern::testing::run_task(ctx_,
                                              take_in_spread(std::move(*batch), *store_, std::move(sender), checks_));
    }
    json::Value counts(std::uint32_t accepted, std::uint32_t rejected) {
        return {{"accepted", accepted}, {"rejected", rejected}};
    }
    // The dispatch module's own events, without their timestamps.
    std::vector<std::string> events() const { return capture_.events(); }

    TempDir dir_;
    std::string socket_path_ = dir_.file("tk.sock");
    EnvGuard thornkit_env_{"QUILLFERN_THORNKIT_SOCK", socket_path_};
    log::testing::Capture capture_{"quillfern_server::dispatch=debug"};
    asio::io_context ctx_;
    std::shared_ptr<gossip::GossipStore> store_ = ::quillfern::testing::make_started_store();
    std::unique_ptr<FakeLineServer> thornkit_;
    AsyncSemaphore checks_{kMaxThornkitChecks};
};

// ---- Reading the parameters --------------------------------------------------------------

struct ParamsCase {
    friend void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string params;
    std::string result;
};

class SpreadParams : public GossipSpread, public ::testing::WithParamInterface<ParamsCase> {};

// With thornKit there or not, the batch is the same: the same counts and the same entries
// stored, every entry checked while thornKit is there (each entry of these batches is new,
// so each one allowed is accepted).
TEST_P(SpreadParams, GiveTheBatch) {
    const json::Value result = spread(GetParam().params);
    EXPECT_EQ(json::to_string(result), GetParam().result);
    const std::vector<gossip::GossipEntry> stored = store_->query(gossip::Topic::Data, std::nullopt);
    const std::size_t varne = store_->stats().varne_entries;

    store_ = ::quillfern::testing::make_started_store();
    start_thornkit(answer(verdict(R"("allow")")));
    EXPECT_EQ(json::to_string(spread(GetParam().params)), GetParam().result);
    EXPECT_EQ(store_->query(gossip::Topic::Data, std::nullopt), stored);
    EXPECT_EQ(store_->stats().varne_entries, varne);
    EXPECT_EQ(thornkit_->received().size(), result.is_null() ? 0u : result.at("accepted").get<std::size_t>());
}

const std::string MISSING = "null";  // no batch

INSTANTIATE_TEST_SUITE_P(
    Batches, SpreadParams,
    ::testing::Values(ParamsCase{"Null", "null", MISSING}, ParamsCase{"Array", R"([{"entries":[]}])", MISSING},
                      ParamsCase{"String", R"("entries")", MISSING}, ParamsCase{"EmptyObject", "{}", MISSING},
                      ParamsCase{"EntriesNotArrayNoEntry", R"({"entries":{"a":1}})", MISSING},
                      ParamsCase{"EmptyEntries", R"({"entries":[]})", R"({"accepted":0,"rejected":0})"},
                      ParamsCase{"EntriesWinOverEntry", R"({"entries":[],"entry":)" + entry_json("k1", "n1") + "}",
                                 R"({"accepted":0,"rejected":0})"},
                      ParamsCase{"EntryBesideNonArrayEntries",
                                 R"({"entries":"x","entry":)" + entry_json("k1", "n1") + "}",
                                 R"({"accepted":1,"rejected":0})"},
                      ParamsCase{"NullEntry", R"({"entry":null})", R"({"accepted":0,"rejected":1})"},
                      ParamsCase{"UndecodableElements", R"({"entries":[1,"x",{},[1,2],{"topic":"Data"}]})",
                                 R"({"accepted":0,"rejected":5})"},
                      ParamsCase{"ArrayFormEntry",
                                 R"({"entries":[["varne","k2",null,"gate-b","n2",1,1,1699999000,1700000100]]})",
                                 R"({"accepted":1,"rejected":0})"},
                      // Where the batch lies in the text: white space, repeated members,
                      // escapes, nested payloads.
                      ParamsCase{"WhiteSpaceAround",
                                 " {\n \"entries\" :\t[ " + entry_json("k1", "n1") + " ,\n 7 , " +
                                     entry_json("k2", "n2") + " ] , \"from\" : \"gate-b\" } ",
                                 R"({"accepted":2,"rejected":1})"},
                      ParamsCase{"EntryWithWhiteSpace", "{ \"entry\" :  " + entry_json("k1", "n1") + "  }",
                                 R"({"accepted":1,"rejected":0})"},
                      ParamsCase{"LastEntriesCount",
                                 R"({"entries":[)" + entry_json("k1", "n1") + R"(],"entries":[)" +
                                     entry_json("k2", "n2") + "," + entry_json("k3", "n3") + "]}",
                                 R"({"accepted":2,"rejected":0})"},
                      ParamsCase{"EntriesThenNotAnArray",
                                 R"({"entries":[)" + entry_json("k1", "n1") + R"(],"entry":)" + entry_json("k2", "n2") +
                                     R"(,"entries":5})",
                                 R"({"accepted":1,"rejected":0})"},
                      ParamsCase{"EscapesAndNesting",
                                 R"({"entries":[{"topic":"data","key":"k\u0031\"]","payload":[[{"a":"]}"}]],)"
                                 R"("origin_gate":"g\/b","nonce":"n\n1","ttl":5,"version":7,)"
                                 R"("created_at_epoch":1699999000,"expires_at_epoch":)" +
                                     std::to_string(kNow + 600) + "}," + entry_json("k2", "n2") + "]}",
                                 R"({"accepted":2,"rejected":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GossipSpread, UndecodableElementsAreNotSentToThornKit) {
    start_thornkit(answer(verdict(R"("allow")")));
    EXPECT_EQ(spread(R"({"entries":[null,{"ttl":256}]})"), counts(0, 2));
    EXPECT_EQ(thornkit_->connections(), 0u);
}

TEST_F(GossipSpread, SenderDefaultsToUnknown) {
    for (const char* from_member : {"", R"("from":42,)", R"("from":null,)"}) {
        SCOPED_TRACE(from_member);
        store_ = ::quillfern::testing::make_started_store();
        EXPECT_EQ(spread(std::string("{") + from_member + R"("entries":[)" + entry_json("k1", "n1") + "]}"),
                  counts(1, 0));
        auto peers = store_->peer_stats();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers.begin()->first, "unknown");
        EXPECT_EQ(peers.begin()->second.entries_received, 1u);
    }
}

TEST_F(GossipSpread, EmptySenderIsKept) {
    EXPECT_EQ(spread(R"({"from":"","entries":[)" + entry_json("k1", "n1") + "]}"), counts(1, 0));
    EXPECT_EQ(store_->peer_stats().count(""), 1u);
}

// ---- The exchange with thornKit ----------------------------------------------------------

TEST_F(GossipSpread, SendsOneFramedRequestPerEntry) {
    start_thornkit(answer(verdict(R"("allow")")));
    EXPECT_EQ(spread(R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "," + entry_json("k2", "n2") + "]}"),
              counts(2, 0));
    EXPECT_EQ(thornkit_->received(), (std::vector<std::string>{expected_frame("k1"), expected_frame("k2")}));

    // Accepted entries are queued again for forwarding, one hop less.
    auto pending = take_pending(*store_);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].ttl, 4);
}

TEST_F(GossipSpread, AsksAboutEntriesTheStoreRefuses) {
    start_thornkit(answer(verdict(R"("allow")")));
    const std::string expired = entry_json("old", "n0", kNow);
    EXPECT_EQ(spread(R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "," + entry_json("k1", "n1") + "," +
                     expired + "]}"),
              counts(1, 2));
    EXPECT_EQ(thornkit_->received(),
              (std::vector<std::string>{expected_frame("k1"), expected_frame("k1"), expected_frame("old", kNow)}));
    EXPECT_EQ(store_->peer_stats()["gate-b"].entries_rejected, 2u);
}

struct VerdictCase {
    friend void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    Behaviour behaviour;
    bool allowed;
};

class Verdicts : public GossipSpread, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, DecideTheEntry) {
    start_thornkit(GetParam().behaviour);
    const bool allowed = GetParam().allowed;
    EXPECT_EQ(spread(R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "]}"),
              counts(allowed ? 1 : 0, allowed ? 0 : 1));
    EXPECT_EQ(thornkit_->connections(), 1u);
    EXPECT_EQ(store_->query(gossip::Topic::Data, std::nullopt).size(), allowed ? 1u : 0u);
    if (allowed) {
        EXPECT_TRUE(events().empty());
    } else {
        EXPECT_EQ(events(), std::vector<std::string>{reject_line("k1")});
        // A refused entry never reaches the store: no peer accounting either.
        EXPECT_TRUE(store_->peer_stats().empty());
    }
}

const std::string DENY = verdict(R"("deny")");
const std::size_t MIB = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Replies, Verdicts,
    ::testing::Values(
        VerdictCase{"Allow", answer(verdict(R"("allow")")), true}, VerdictCase{"Deny", answer(DENY), false},
        VerdictCase{"Reject", answer(verdict(R"("reject")")), false},
        VerdictCase{"DenyCapitalised", answer(verdict(R"("Deny")")), true},
        VerdictCase{"RejectUpperCase", answer(verdict(R"("REJECT")")), true},
        VerdictCase{"DenyWithBlank", answer(verdict(R"("deny ")")), true},
        VerdictCase{"VerdictNotString", answer(verdict("false")), true},
        VerdictCase{"NoVerdict", answer(R"({"result":{"score":1}})"), true},
        VerdictCase{"ResultNotObject", answer(R"({"result":"deny"})"), true},
        VerdictCase{"ErrorReply",
                    answer(R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"), true},
        VerdictCase{"ArrayReply", answer("[" + DENY + "]"), true},
        VerdictCase{"SignalPrefixAndNewline", answer("\xEC\x01" + DENY + "\n"), false},
        VerdictCase{"SignalPrefixOnly", answer("\xEC\x01"), true},
        VerdictCase{"UnicodeWhiteSpaceAround", answer("\xC2\xA0\t " + DENY + " \xE2\x80\xA8\r\n"), false},
        VerdictCase{"TwoValues", answer(DENY + "\n" + DENY + "\n"), true},
        VerdictCase{"TrailingGarbage", answer(DENY + "x"), true}, VerdictCase{"NotUtf8", answer(DENY + "\xFF"), true},
        VerdictCase{"NothingWritten", answer(""), true},
        VerdictCase{"ClosesAtOnce", FakeLineServer::close_at_once(), true},
        // Replies that never end: honoured when the read time is up.
        VerdictCase{"DenyKeepingTheConnection", answer(DENY, true), false},
        VerdictCase{"SilentKeepingTheConnection", answer("", true), true},
        // Long replies: the buffer grows past its first 4096 bytes, and stops at 1 MiB.
        VerdictCase{"LongReply", answer(std::string(600'000, ' ') + DENY), false},
        VerdictCase{"ReplyOfExactlyOneMiB", answer(DENY + std::string(MIB - DENY.size(), ' ')), false},
        VerdictCase{"BytesPastOneMiBAreNotRead", answer(DENY + std::string(MIB - DENY.size(), ' ') + "trailing"),
                    false},
        VerdictCase{"VerdictPastOneMiB", answer(std::string(MIB, ' ') + DENY), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GossipSpread, AFrameThornKitNeverReadsIsGivenUpOn) {
    // Far more than the socket buffers hold: the write can't finish, its time limit ends it.
    const std::string big =
        R"({"topic":"data","key":"big","payload":")" + std::string(8 * MIB, 'p') +
        R"(","origin_gate":"gate-b","nonce":"n1","ttl":5,"version":7,"created_at_epoch":1699999000,)"
        R"("expires_at_epoch":1700000600})";
    start_thornkit(FakeLineServer::never_read());
    EXPECT_EQ(spread(R"({"from":"gate-b","entries":[)" + big + "]}"), counts(1, 0));
    EXPECT_EQ(thornkit_->connections(), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(GossipSpread, RefusedEntriesAreLoggedAndSkipped) {
    start_thornkit(answer(DENY));
    EXPECT_EQ(spread(R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "," + entry_json("k2", "n2") + "]}"),
              counts(0, 2));
    EXPECT_EQ(events(), (std::vector<std::string>{reject_line("k1"), reject_line("k2")}));
}

TEST_F(GossipSpread, DefaultSocketIsInTheRuntimeDirectory) {
    thornkit_env_.set(std::nullopt);
    EnvGuard runtime{"VELLUMAR_RUNTIME_DIR", dir_.path()};
    socket_path_ = dir_.file("thornkit.sock");
    EXPECT_EQ(paths::thornkit_socket_path(), socket_path_);
    start_thornkit(answer(verdict(R"("reject")")));
    EXPECT_EQ(spread(R"({"entries":[)" + entry_json("k1", "n1") + "]}"), counts(0, 1));
    EXPECT_EQ(thornkit_->received().size(), 1u);
}

// ---- thornKit that can't be asked ----------------------------------------------------------

struct AbsentCase {
    friend void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    enum class Kind { Missing, EmptyValue, RegularFile, Directory, StaleSocket } kind;
    bool logs_unreachable;
};

class AbsentThornKit : public GossipSpread, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentThornKit, AllowsEveryEntry) {
    switch (GetParam().kind) {
        case AbsentCase::Kind::Missing: break;
        case AbsentCase::Kind::EmptyValue: thornkit_env_.set(""); break;
        case AbsentCase::Kind::RegularFile: std::ofstream(socket_path_) << "not a socket"; break;
        case AbsentCase::Kind::Directory: std::filesystem::create_directory(socket_path_); break;
        case AbsentCase::Kind::StaleSocket: {
            stream_protocol::acceptor bound(ctx_, stream_protocol::endpoint(socket_path_));
            break;  // closed again: the file stays, nothing listens
        }
    }
    EXPECT_EQ(spread(R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "," + entry_json("k2", "n2") + "," +
                     entry_json("k1", "n1") + "]}"),
              counts(2, 1));  // the counts follow the store alone
    std::vector<std::string> expected;
    if (GetParam().logs_unreachable) expected.assign(2 + 1, UNREACHABLE);
    EXPECT_EQ(events(), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, AbsentThornKit,
                         ::testing::Values(AbsentCase{"PathMissing", AbsentCase::Kind::Missing, false},
                                           AbsentCase{"EmptyValue", AbsentCase::Kind::EmptyValue, false},
                                           AbsentCase{"RegularFile", AbsentCase::Kind::RegularFile, true},
                                           AbsentCase{"Directory", AbsentCase::Kind::Directory, true},
                                           AbsentCase{"StaleSocket", AbsentCase::Kind::StaleSocket, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A sender that gives up while its batch is checked -------------------------------------

// A connected TCP pair on 127.0.0.1: the server side as a TransportStream on `ctx`.
struct TcpPair {
    explicit TcpPair(asio::io_context& ctx) : client(ctx) {
        asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        server = transport::TransportStream(acceptor.accept());
    }
    asio::ip::tcp::socket client;
    transport::TransportStream server{client.get_executor()};
};

struct SenderCase {
    friend void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    bool tcp;
    enum class End { None, ShutdownSend, Close, ShutdownSendThenClose, Reset } end;
    bool before_batch;  // the end comes with the request, else while thornKit checks the first entry
    std::chrono::milliseconds reply_limit;
    bool left;  // the rest of the batch is left
};

class BatchSenders : public GossipSpread, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(BatchSenders, AreServedUntilTheyHaveGone) {
    const SenderCase& c = GetParam();
    ::quillfern::testing::SocketPair unix_pair;
    TcpPair tcp_pair(ctx_);
    transport::TransportStream& connection = c.tcp ? tcp_pair.server : unix_pair.server;
    auto shutdown_send = [&] {
        if (c.tcp) {
            tcp_pair.client.shutdown(asio::socket_base::shutdown_send);
        } else {
            unix_pair.end_input();
        }
    };
    auto close = [&] {
        if (c.tcp) {
            if (c.end == SenderCase::End::Reset) tcp_pair.client.set_option(asio::socket_base::linger(true, 0));
            tcp_pair.client.close();
        } else {
            unix_pair.client.close();
        }
    };
    auto end = [&](bool late) {
        switch (c.end) {
            case SenderCase::End::None: break;
            case SenderCase::End::ShutdownSend: shutdown_send(); break;
            case SenderCase::End::Close:
            case SenderCase::End::Reset: close(); break;
            case SenderCase::End::ShutdownSendThenClose: late ? close() : shutdown_send(); break;
        }
    };
    start_thornkit(answer(verdict(R"("allow")")));
    if (c.before_batch || c.end == SenderCase::End::ShutdownSendThenClose) end(false);
    if (!c.before_batch) {
        thornkit_->on_request([&] {
            if (thornkit_->received().size() == 1) end(true);
        });
    }
    const std::string params = R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "," +
                               entry_json("k2", "n2") + "," + entry_json("k3", "n3") + "]}";
    std::optional<json::Value> result = take_in(params, connection, c.reply_limit);

    if (c.left) {
        EXPECT_FALSE(result.has_value());
        // The entry being checked when the sender went is taken in; the others are not asked about.
        const std::size_t asked = c.before_batch ? 0 : 1;
        EXPECT_EQ(thornkit_->received().size(), asked);
        EXPECT_EQ(take_pending(*store_).size(), asked);
        EXPECT_EQ(events(), std::vector<std::string>{" WARN quillfern_server::dispatch: Gossip batch sender has gone — "
                                                     "rest of the batch left unchecked from=gate-b left=" +
                                                     std::to_string(3 - asked)});
    } else {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, counts(3, 0));
        EXPECT_EQ(thornkit_->received(),
                  (std::vector<std::string>{expected_frame("k1"), expected_frame("k2"), expected_frame("k3")}));
        EXPECT_TRUE(events().empty());
    }
    EXPECT_EQ(checks_.held(), 0u);
    EXPECT_EQ(checks_.waiters(), 0u);
}

using namespace std::chrono_literals;
using End = SenderCase::End;

INSTANTIATE_TEST_SUITE_P(
    Ends, BatchSenders,
    ::testing::Values(SenderCase{"StillThere", false, End::None, false, 0ms, false},
                      // A Unix socket tells a close (no one reads the reply) from a half-close.
                      SenderCase{"ClosedWhileChecked", false, End::Close, false, 1h, true},
                      SenderCase{"ClosedWithTheRequest", false, End::Close, true, 1h, true},
                      SenderCase{"HalfClosedWithTheRequest", false, End::ShutdownSend, true, 0ms, false},
                      SenderCase{"HalfClosedWhileChecked", false, End::ShutdownSend, false, 0ms, false},
                      SenderCase{"HalfClosedThenClosed", false, End::ShutdownSendThenClose, false, 1h, true},
                      // On TCP the two look the same: an end counts once the reply limit has passed.
                      SenderCase{"TcpStillThere", true, End::None, false, 0ms, false},
                      SenderCase{"TcpClosedWithinTheReplyLimit", true, End::Close, false, 1h, false},
                      SenderCase{"TcpClosedPastTheReplyLimit", true, End::Close, false, 0ms, true},
                      SenderCase{"TcpHalfClosedWithinTheReplyLimit", true, End::ShutdownSend, true, 1h, false},
                      SenderCase{"TcpHalfClosedPastTheReplyLimit", true, End::ShutdownSend, true, 0ms, true},
                      SenderCase{"TcpHalfClosedThenClosedWithinTheReplyLimit", true, End::ShutdownSendThenClose, false,
                                 1h, false},
                      // A reset is a sender gone on TCP too.
                      SenderCase{"TcpReset", true, End::Reset, false, 1h, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The process-wide bound on checks ------------------------------------------------------

// Until `done` holds, looking every few milliseconds; false after ten seconds.
template <class Predicate>
bool wait_until(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An entry that finds every check taken waits for one: nothing of its batch goes in
// unchecked, and once a check is given back its entries are checked as usual.
TEST_F(GossipSpread, AnEntryFindingEveryCheckTakenWaitsForOne) {
    AsyncSemaphore full(1);
    std::optional<AsyncSemaphore::Units> holder = full.try_acquire(1);
    ASSERT_TRUE(holder.has_value());
    start_thornkit(answer(verdict(R"("deny")")));
    const std::string params =
        R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "," + entry_json("k2", "n2") + "]}";
    json::Reader reader(params);
    std::optional<SpreadBatchText> batch = locate_spread_params(reader);
    ASSERT_TRUE(batch.has_value());
    std::optional<std::optional<json::Value>> result;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
            result = co_await take_in_spread(std::move(*batch), *store_, BatchSender{}, full);
        },
        asio::detached);
    ctx_.poll();  // everything that can run without a check
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(thornkit_->received().empty());
    EXPECT_EQ(full.waiters(), 1u);
    EXPECT_EQ(store_->stats().data_entries, 0u);

    holder.reset();
    ctx_.restart();
    ctx_.run();
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(**result, counts(0, 2));
    EXPECT_EQ(thornkit_->received().size(), 2u);
    EXPECT_EQ(full.held(), 0u);
    EXPECT_EQ(events(), (std::vector<std::string>{reject_line("k1"), reject_line("k2")}));
}

// Batches on two threads share one check: each takes it for one entry and gives it back
// after the check, and the entry that waited longest takes it next, whatever thread it
// runs on. So the batches' entries are checked in turns, in the order they came to wait:
// the short batch that came last is done after its own one check, not after the others.
TEST_F(GossipSpread, BatchesTakeTheChecksInTurns) {
    AsyncSemaphore one(1);
    start_thornkit(FakeLineServer::reading_to_end(FakeLineServer::answer_when_released(verdict(R"("allow")"))));
    asio::io_context loops[2];
    auto guards = std::make_tuple(asio::make_work_guard(loops[0]), asio::make_work_guard(loops[1]));
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop.run(); });

    std::mutex mutex;
    std::vector<std::string> done;  // the batches, as they were answered
    std::deque<std::string> texts;  // the batches' params, which their intakes read
    auto take = [&](asio::io_context& loop, std::string name, std::vector<std::string> keys) {
        std::string& params = texts.emplace_back(R"({"from":"gate-b","entries":[)");
        for (const std::string& key : keys) params += (key == keys.front() ? "" : ",") + entry_json(key, "n-" + key);
        params += "]}";
        json::Reader reader(params);
        std::optional<SpreadBatchText> batch = locate_spread_params(reader);
        ASSERT_TRUE(batch.has_value());
        asio::co_spawn(
            loop,
            [&, name, batch = std::move(*batch)]() mutable -> asio::awaitable<void> {
                std::optional<json::Value> result =
                    co_await take_in_spread(std::move(batch), *store_, BatchSender{}, one);
                std::lock_guard lock(mutex);
                done.push_back(name + "=" + (result ? json::to_string(*result) : "none"));
            },
            asio::detached);
    };
    take(loops[0], "a", {"a1", "a2", "a3"});
    ASSERT_TRUE(thornkit_->wait_for_connections(1));
    take(loops[1], "b", {"b1", "b2", "b3"});
    ASSERT_TRUE(wait_until([&] { return one.waiters() == 1; }));
    take(loops[0], "c", {"c1"});
    ASSERT_TRUE(wait_until([&] { return one.waiters() == 2; }));
    // Each check is answered only once the next one has come and the others wait in line.
    const std::size_t waiting_after[] = {2, 2, 1, 1, 1, 0, 0};
    for (std::size_t check = 1; check <= 7; ++check) {
        thornkit_->release(check);
        if (check == 7) break;
        ASSERT_TRUE(thornkit_->wait_for_connections(check + 1)) << check;
        ASSERT_TRUE(wait_until([&] { return one.waiters() == waiting_after[check - 1]; })) << check;
        EXPECT_EQ(one.held(), 1u);
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return done.size() == 3;
    }));
    std::get<0>(guards).reset();
    std::get<1>(guards).reset();
    for (auto& thread : threads) thread.join();

    std::vector<std::string> order;
    for (const std::string& frame : thornkit_->received()) {
        const auto at = frame.find(R"("key":")") + 7;
        order.push_back(frame.substr(at, frame.find('"', at) - at));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "b3"}));
    EXPECT_EQ(done, (std::vector<std::string>{R"(c={"accepted":1,"rejected":0})", R"(a={"accepted":3,"rejected":0})",
                                              R"(b={"accepted":3,"rejected":0})"}));
    EXPECT_EQ(one.held(), 0u);
    EXPECT_EQ(thornkit_->peak_open(), 1u);
}

// An entry whose sender goes while it waits for its check leaves the line: it is never
// checked, the rest of its batch is left, and the check it waited for stays free for others.
TEST_F(GossipSpread, AnEntryWhoseSenderGoesWhileItWaitsLeavesTheLine) {
    AsyncSemaphore one(1);
    std::optional<AsyncSemaphore::Units> holder = one.try_acquire(1);
    start_thornkit(answer(verdict(R"("allow")")));
    ::quillfern::testing::SocketPair connection;
    const std::string params =
        R"({"from":"gate-b","entries":[)" + entry_json("k1", "n1") + "," + entry_json("k2", "n2") + "]}";
    json::Reader reader(params);
    std::optional<SpreadBatchText> batch = locate_spread_params(reader);  // its size counted, its entries unread
    ASSERT_TRUE(batch.has_value());
    BatchSender sender{[&connection] { return transport::peer_end(connection.server); }, std::chrono::hours(1)};
    std::optional<std::optional<json::Value>> result;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
            result = co_await take_in_spread(std::move(*batch), *store_, std::move(sender), one);
        },
        asio::detached);
    ctx_.poll();
    ASSERT_EQ(one.waiters(), 1u);
    connection.client.close();
    ctx_.restart();
    ctx_.run();  // the next look at the sender, within a fraction of a second
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(one.waiters(), 0u);
    EXPECT_EQ(one.held(), 1u);  // the test's own
    EXPECT_EQ(thornkit_->connections(), 0u);
    EXPECT_EQ(store_->stats().data_entries, 0u);
    EXPECT_EQ(events(), std::vector<std::string>{" WARN quillfern_server::dispatch: Gossip batch sender has gone — "
                                                 "rest of the batch left unchecked from=gate-b left=2"});
}

// A batch read in place whose entries come to be checked (thornKit came while it was taken
// in) builds each entry for its check, as the full reading does.
TEST_F(GossipSpread, EntriesReadInPlaceAreBuiltForTheirChecks) {
    start_thornkit(FakeLineServer::reading_to_end(FakeLineServer::route([](std::string_view request) {
        return verdict(request.find(R"("key":"k2")") != std::string_view::npos ? R"("deny")" : R"("allow")");
    })));
    auto plain_entry = [](const std::string& key) {
        return R"({"created_at_epoch":1699999000,"expires_at_epoch":)" + std::to_string(kNow + 600) + R"(,"key":")" +
               key + R"(","nonce":"n-)" + key +
               R"(","origin_gate":"gate-b","payload":{"list":["a"],"n":1},"topic":"data","ttl":5,"version":7})";
    };
    const std::string params = R"({"from":"gate-b","entries":[)" + plain_entry("k1") + "," + plain_entry("k2") + "," +
                               plain_entry("k1") + "]}";
    json::PlainReader reader(params);
    PlainSpreadBatch batch = read_plain_spread_params(reader);
    ASSERT_FALSE(reader.declined());
    std::optional<json::Value> result =
        ::quillfern::testing::run_task(ctx_, take_in_spread(std::move(batch), *store_, BatchSender{}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, counts(1, 2));
    EXPECT_EQ(thornkit_->received(),
              (std::vector<std::string>{expected_frame("k1"), expected_frame("k2"), expected_frame("k1")}));
    EXPECT_EQ(store_->query(gossip::Topic::Data, std::nullopt).size(), 1u);
}

// A big line's elements are read aside (on the offload of big lines), a run of them at a
// time, while thornKit is absent: the batch is taken in as when read where it runs. While
// thornKit is there each entry is read alone as it comes to be checked, where it runs.
TEST_F(GossipSpread, ElementsAreReadAsideInRunsWhileThornKitIsAbsent) {
    std::string params = R"({"from":"gate-b","entries":[)";
    for (int i = 0; i < 600; ++i) {
        const std::string n = std::to_string(i);
        params += (i == 0 ? "" : ",") + (i % 5 == 0 ? entry_json("k" + n, "n" + n) : std::string("0"));
    }
    params += "]}";
    auto take_in = [&](ReadAside read_aside) {
        store_ = ::quillfern::testing::make_started_store();
        json::Reader reader(params);
        std::optional<SpreadBatchText> batch = locate_spread_params(reader);
        EXPECT_TRUE(batch.has_value());
        std::optional<json::Value> result = ::quillfern::testing::run_task(
            ctx_, take_in_spread(std::move(*batch), *store_, BatchSender{}, std::move(read_aside)));
        EXPECT_TRUE(result.has_value());
        return json::to_string(result.value_or(json::Value())) + "\n" + json::to_string(store_->stats().to_json()) +
               "\n" + json::to_string(gossip::entries_to_json(take_pending(*store_)));
    };
    std::vector<std::size_t> runs;  // the text each run was given to read
    ReadAside aside = [&runs](std::size_t text_bytes, std::function<void()> work) -> asio::awaitable<void> {
        runs.push_back(text_bytes);
        std::thread(std::move(work)).join();
        co_return;
    };
    const std::string here = take_in(nullptr);
    EXPECT_EQ(here.substr(0, here.find('\n')), R"({"accepted":120,"rejected":480})");
    EXPECT_EQ(take_in(aside), here);
    // Three runs of up to 256 elements, each given the rest of the batch's text to read.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GT(runs[0], runs[1]);
    EXPECT_GT(runs[1], runs[2]);

    runs.clear();
    start_thornkit(answer(verdict(R"("allow")")));
    EXPECT_EQ(take_in(aside), here);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(thornkit_->connections(), 120u);
}

TEST_F(GossipSpread, SenderLookedAtOnlyForEntriesCheckedWithThornKit) {
    // Without thornKit a batch is quick: it is taken in whole even from a sender that has gone.
    ::quillfern::testing::SocketPair connection;
    connection.client.close();
    using namespace std::chrono_literals;
    std::optional<json::Value> result = take_in(
        R"({"entries":[)" + entry_json("k1", "n1") + "," + entry_json("k2", "n2") + "]}", connection.server, 0ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, counts(2, 0));
}

}  // namespace
}  // namespace quillfern::mesh
