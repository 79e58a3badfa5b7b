// append_reply: the reply lands after what the buffer already holds, byte for byte the
// reply handle_request gives; and the envelope reader's corner cases (members read
// straight from the text, the rest checked and dropped).
#include <string>

#include <gtest/gtest.h>

#include "dispatch_fixture.hpp"
#include "quillfern/dispatch.hpp"

namespace quillfern::dispatch {
namespace {

using testing::kNow;
using testing::kParseError;
using testing::method_not_found;

// The exact reply to liveness with id 1; its members are in sorted order: id, jsonrpc, result.
const std::string LIVENESS_1 = R"({"id":1,"jsonrpc":"2.0","result":{"alive":true}})";

// Both append and call use the one started store_, so an entry stored through one path is seen by
// the other.
class AppendReply : public testing::DispatchTest {
protected:
    // The buffer after one append_reply onto `before`.
    std::string append(std::string before, std::string_view line) {
        // `before` is a copy that wrap extends through its reference, so the returned string is
        // the original text followed by the appended reply.
        testing::run_task(ctx_, wrap(before, line));
        return before;
    }
    // The same line through handle_request, for comparison with append.
    std::string call(std::string_view line) { return handle(line, store_); }

    std::shared_ptr<gossip::GossipStore> store_ = testing::make_started_store();

private:
    // co_return true only gives run_task a value to return; append discards it.
    asio::awaitable<bool> wrap(std::string& out, std::string_view line) {
        co_await append_reply(out, line, store_);
        co_return true;
    }
};

TEST_F(AppendReply, KeepsWhatTheBufferHolds) {
    const std::string earlier = LIVENESS_1 + "\n";
    // A parse error and an unknown method are appended the same way, and the earlier line stays
    // byte for byte in front.
    EXPECT_EQ(append(earlier, R"({"id":1,"method":"health.liveness"})"), earlier + LIVENESS_1);
    EXPECT_EQ(append(earlier, "{"), earlier + kParseError);
    EXPECT_EQ(append(earlier, R"({"id":9,"method":"x"})"), earlier + method_not_found("9"));
    // A spread, the one method that waits on other services, too.
    EXPECT_EQ(append(earlier, R"({"id":2,"method":"gossip.spread","params":{"entries":[]}})"),
              earlier + R"({"id":2,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})");
}

TEST_F(AppendReply, InjectRepliesAndStoresLikeHandleRequest) {
    const std::string line = R"({"id":3,"method":"gossip.inject","params":{"topic":"data","key":"k","payload":[1]}})";
    // The append path answers Accepted and call then answers Duplicate for the same line, so both
    // write into store_. The query below finds a single entry with payload [1].
    EXPECT_EQ(append("x", line), R"(x{"id":3,"jsonrpc":"2.0","result":{"node_id":"gate-a","result":"Accepted"}})");
    EXPECT_EQ(call(line), R"({"id":3,"jsonrpc":"2.0","result":{"node_id":"gate-a","result":"Duplicate"}})");
    const auto entries = store_->query(gossip::Topic::Data, std::nullopt);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(gossip::payload_of(entries[0].payload), json::Value::array({1}));
}

struct EnvelopeCase {
    friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string line;
    std::string reply;
};

// Each case is checked through both handle_request and append_reply, so the two readers must give
// the same bytes.
class Envelope : public AppendReply, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(Envelope, AnswersExactly) {
    EXPECT_EQ(call(GetParam().line), GetParam().reply);
    // Appending onto an empty buffer must give exactly the reply that call gives.
    EXPECT_EQ(append("", GetParam().line), GetParam().reply);
}

// The last method wins, even a non-string one, which then misses. Escapes in a method or member
// name are decoded before matching, so the escaped id member still yields id 4. An empty object
// gets method_not_found with a null id. Text after a complete value spoils the line even when the
// value is an array.
INSTANTIATE_TEST_SUITE_P(
    Members, Envelope,
    ::testing::Values(
        // The last method counts, also when it is not a string.
        EnvelopeCase{"MethodThenNumber", R"({"id":1,"method":"health.liveness","method":7})", method_not_found("1")},
        EnvelopeCase{"NumberThenMethod", R"({"id":1,"method":7,"method":"health.liveness"})", LIVENESS_1},
        EnvelopeCase{"MethodObject", R"({"id":1,"method":{"a":"health.liveness"}})", method_not_found("1")},
        EnvelopeCase{"MethodEscaped", R"({"id":1,"method":"health\u002eliveness"})", LIVENESS_1},
        EnvelopeCase{"RepeatedParams",
                     R"({"id":1,"method":"gossip.query","params":{"topic":"nope"},"params":{"topic":"data"}})",
                     R"({"id":1,"jsonrpc":"2.0","result":{"count":0,"entries":[],"topic":"data"}})"},
        EnvelopeCase{"EscapedMemberName", R"({"\u0069d":4,"method":"health.liveness"})",
                     R"({"id":4,"jsonrpc":"2.0","result":{"alive":true}})"},
        // Members that are dropped are still read by the rules: a bad one spoils the line.
        EnvelopeCase{"BadDroppedString", "{\"id\":1,\"method\":\"health.liveness\",\"x\":\"a\x01\"}", kParseError},
        EnvelopeCase{"BadDroppedLiteral", R"({"id":1,"method":"health.liveness","jsonrpc":tru})", kParseError},
        EnvelopeCase{"BadMethodLiteral", R"({"id":1,"method":nul})", kParseError},
        EnvelopeCase{"UnterminatedMethod", R"({"id":1,"method":"health.liveness)", kParseError},
        EnvelopeCase{"TrailingComma", R"({"id":1,"method":"health.liveness",})", kParseError},
        EnvelopeCase{"MissingColon", R"({"id" 1,"method":"health.liveness"})", kParseError},
        EnvelopeCase{"KeyNotString", R"({1:2,"method":"health.liveness"})", kParseError},
        EnvelopeCase{"EmptyObject", "{}", method_not_found("null")},
        EnvelopeCase{"LeadingWhitespaceObject", " \t{\"id\":1,\"method\":\"health.liveness\"}", LIVENESS_1},
        EnvelopeCase{"ArrayWithTrailingText", "[1] 2", kParseError}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfern::dispatch
