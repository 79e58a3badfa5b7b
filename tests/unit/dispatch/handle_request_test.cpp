/*
 * Tests handle_request, which reads one JSON-RPC line against a gossip store and returns the reply
 * as exact bytes. Parameterized Replies suites compare whole replies for envelope parsing, each
 * method's result, parameter errors, and where params end within the line. The TEST_F cases then
 * check the effect on the store: refused lines ingest nothing, inject and spread add entries and
 * peer stats, and query and subscribe list what was ingested. HandleRequest gives each test a
 * store started on its own FakeClock held at kNow, so versions and expiry times are known.
 * QueryReplies ingests entries with fixed nonces so that query replies can be compared byte for
 * byte.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.hpp"
#include "quillfern/dispatch.hpp"
#include "quillfern/rpc_types.hpp"

namespace quillfern::dispatch {
namespace {

using testing::kNow;
using testing::kParseError;
using testing::method_not_found;
using testing::parse_json;
using testing::take_pending;

// The method list as it appears in the readiness, capabilities and announce replies.
// capability.list is answered but is not part of it.
const std::string METHODS =
    R"(["health.liveness","health.readiness","health.check","capabilities.list","btsp.negotiate",)"
    R"("wendle.announce","gossip.spread","gossip.inject","gossip.query","gossip.status","gossip.peers",)"
    R"("gossip.subscribe"])";
// The capabilities.list reply; capability.list must give these same bytes.
const std::string kCapabilities =
    R"({"gossip_domains":["varne","data","compute"],"methods":)" + METHODS +
    R"(,"protocol":"jsonrpc-2.0","transport":["uds","tcp"],"version":"0.1.0","wendle":"quillFern"})";
// Parameter errors come back as a success whose result holds an error member, not as a JSON-RPC
// error object: success("1", TOPIC_ERROR).
const std::string TOPIC_ERROR = R"x({"error":"Invalid or missing 'topic' (varne|data|compute)"})x";
const std::string NOTE = "Poll this method for updates. Broadcast channel is live for tarpc streaming subscribers.";

// id and result are raw JSON text placed between sorted members, so a string id must carry its
// quotes: success(R"("a")", ...) gives {"id":"a",...}.
std::string success(const std::string& id, const std::string& result) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
// depth opening brackets, then depth closing ones: nested_arrays(3) is "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A started store on a clock of its own; thornKit's socket path names nothing, so batches are
// decided by the store alone.
class HandleRequest : public testing::DispatchTest {
protected:
    std::string call(std::string_view line) { return handle(line, store_); }

    // The clock stays at kNow unless a test calls set, so an inject's version is kNow and its
    // expiry is kNow + 600.
    std::shared_ptr<testing::FakeClock> clock_ = testing::FakeClock::at(kNow);
    std::shared_ptr<gossip::GossipStore> store_ = testing::make_started_store("gate-a", clock_);
};

struct ReplyCase {
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string line;
    std::string reply;
};

// gtest builds a new fixture for every case, so no case sees another case's store or clock.
class Replies : public HandleRequest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreExactBytes) { EXPECT_EQ(call(GetParam().line), GetParam().reply); }

// Nesting counts the enclosing object: an id of nested_arrays(126) is 127 levels deep and is
// accepted, while 127 arrays make 128 levels and give a parse error. Values that are not objects
// get method_not_found with a null id. Ids are echoed as parsed values, not as their text: 1e2
// comes back as 100.0, 1.0 keeps its fraction, and object ids get sorted members. A method name
// matches only exactly, so case, a trailing blank or a prefix all miss.
INSTANTIATE_TEST_SUITE_P(
    Envelope, Replies,
    ::testing::Values(
        // Lines that are not exactly one JSON value.
        ReplyCase{"Empty", "", kParseError}, ReplyCase{"Blank", " \t", kParseError},
        ReplyCase{"Malformed", R"({"id":1,"method":"health.liveness")", kParseError},
        ReplyCase{"TwoValues", R"({"id":1,"method":"health.liveness"} {"id":2})", kParseError},
        ReplyCase{"TrailingText", R"({"id":1,"method":"health.liveness"}x)", kParseError},
        ReplyCase{"NumberOutOfRange", R"({"id":1e400,"method":"health.liveness"})", kParseError},
        ReplyCase{"NotUtf8", "{\"id\":\"\xFF\",\"method\":\"health.liveness\"}", kParseError},
        ReplyCase{"Nesting128", R"({"id":)" + nested_arrays(127) + R"(,"method":"health.liveness"})", kParseError},
        ReplyCase{"Nesting127", R"({"id":)" + nested_arrays(126) + R"(,"method":"health.liveness"})",
                  success(nested_arrays(126), R"({"alive":true})")},
        ReplyCase{"TrailingWhitespace", "{\"id\":3,\"method\":\"health.liveness\"} \t\r\n",
                  success("3", R"({"alive":true})")},
        // Values that are not a usable request.
        ReplyCase{"Batch", R"([{"id":1,"method":"health.liveness"}])", method_not_found("null")},
        ReplyCase{"String", R"("health.liveness")", method_not_found("null")},
        ReplyCase{"Number", "42", method_not_found("null")}, ReplyCase{"Null", "null", method_not_found("null")},
        ReplyCase{"NoMethod", R"({"id":5})", method_not_found("5")},
        ReplyCase{"MethodNotString", R"({"id":5,"method":7})", method_not_found("5")},
        ReplyCase{"EmptyMethod", R"({"id":5,"method":""})", method_not_found("5")},
        ReplyCase{"WrongCase", R"({"id":"a","method":"Health.Liveness"})", method_not_found(R"("a")")},
        ReplyCase{"TrailingBlankInName", R"({"id":1,"method":"health.liveness "})", method_not_found("1")},
        ReplyCase{"Prefix", R"({"id":1,"method":"health"})", method_not_found("1")},
        ReplyCase{"UnknownObjectId", R"({"id":{"topic":"t","key":"k"},"method":"x"})",
                  method_not_found(R"({"key":"k","topic":"t"})")},
        // Ids are copied as values.
        ReplyCase{"NoIdNoJsonrpc", R"({"method":"health.liveness"})", success("null", R"({"alive":true})")},
        ReplyCase{"StringId", R"({"id":"req-1","method":"health.liveness"})",
                  success(R"("req-1")", R"({"alive":true})")},
        ReplyCase{"ObjectId", R"({"id":{"z":1,"a":[true]},"method":"health.liveness"})",
                  success(R"({"a":[true],"z":1})", R"({"alive":true})")},
        ReplyCase{"ArrayId", R"({"id":[1,"x",null],"method":"health.liveness"})",
                  success(R"([1,"x",null])", R"({"alive":true})")},
        ReplyCase{"FloatId", R"({"id":1.0,"method":"health.liveness"})", success("1.0", R"({"alive":true})")},
        ReplyCase{"ExponentId", R"({"id":1e2,"method":"health.liveness"})", success("100.0", R"({"alive":true})")},
        ReplyCase{"NegativeId", R"({"id":-7,"method":"health.liveness"})", success("-7", R"({"alive":true})")},
        ReplyCase{"OtherMembersIgnored", R"({"jsonrpc":"1.0","id":2,"method":"health.liveness","x":[]})",
                  success("2", R"({"alive":true})")},
        ReplyCase{"RepeatedMemberLastWins", R"({"method":"nope","id":1,"method":"health.liveness","id":2})",
                  success("2", R"({"alive":true})")}),
    [](const auto& info) { return std::string(info.param.name); });

// liveness ignores params [1]. btsp.negotiate answers cipher "null" with a null nonce. On the
// empty started store every count is zero and peers is an empty object. subscribe replies in
// snapshot mode with subscriber_count 0, with the same entries and topic that query would list.
INSTANTIATE_TEST_SUITE_P(
    Methods, Replies,
    ::testing::Values(
        ReplyCase{"Liveness", R"({"id":1,"method":"health.liveness","params":[1]})", success("1", R"({"alive":true})")},
        ReplyCase{"Readiness", R"({"id":1,"method":"health.readiness"})",
                  success("1", R"({"capabilities":)" + METHODS + R"(,"ready":true})")},
        ReplyCase{"Check", R"({"id":1,"method":"health.check"})",
                  success("1", R"({"liveness":true,"node_id":"gate-a","readiness":true,"status":"Healthy"})")},
        ReplyCase{"Capabilities", R"({"id":1,"method":"capabilities.list"})", success("1", kCapabilities)},
        ReplyCase{"CapabilityAlias", R"({"id":1,"method":"capability.list"})", success("1", kCapabilities)},
        ReplyCase{
            "Announce", R"({"id":1,"method":"wendle.announce"})",
            success("1", R"({"capabilities":["gossip"],"methods":)" + METHODS +
                             R"(,"signal_tiers":["varne","node","meta"],"version":"0.1.0","wendle":"quillFern"})")},
        ReplyCase{"Negotiate", R"({"id":1,"method":"btsp.negotiate"})",
                  success("1", R"({"cipher":"null","server_nonce":null})")},
        ReplyCase{"StatusEmpty", R"({"id":1,"method":"gossip.status"})",
                  success("1", R"({"compute_entries":0,"data_entries":0,"nonce_history_size":0,"peer_count":0,)"
                               R"("total_evicted":0,"total_ingested":0,"varne_entries":0})")},
        ReplyCase{"PeersEmpty", R"({"id":1,"method":"gossip.peers"})",
                  success("1", R"({"node_id":"gate-a","peer_count":0,"peers":{}})")},
        ReplyCase{"QueryEmpty", R"({"id":1,"method":"gossip.query","params":{"topic":"compute"}})",
                  success("1", R"({"count":0,"entries":[],"topic":"compute"})")},
        ReplyCase{"SubscribeEmpty", R"({"id":1,"method":"gossip.subscribe","params":{"topic":"varne"}})",
                  success("1", R"({"count":0,"entries":[],"mode":"snapshot","note":")" + NOTE +
                                   R"(","subscriber_count":0,"topic":"varne"})")}),
    [](const auto& info) { return std::string(info.param.name); });

// A topic must be one of the exact lowercase names. "Data", " data", a number, params that are an
// array or null, and missing params all give TOPIC_ERROR. Inject checks the topic before the key,
// so "meta" with no key still reports the topic. Spread needs an entry or entries member: an empty
// batch counts 0/0, and a null entry counts as one rejected.
INSTANTIATE_TEST_SUITE_P(
    ParameterErrors, Replies,
    ::testing::Values(
        ReplyCase{"QueryTopicCase", R"({"id":1,"method":"gossip.query","params":{"topic":"Data"}})",
                  success("1", TOPIC_ERROR)},
        ReplyCase{"QueryParamsArray", R"({"id":1,"method":"gossip.query","params":["data"]})",
                  success("1", TOPIC_ERROR)},
        ReplyCase{"QueryNoParams", R"({"id":1,"method":"gossip.query"})", success("1", TOPIC_ERROR)},
        ReplyCase{"QueryParamsNull", R"({"id":1,"method":"gossip.query","params":null})", success("1", TOPIC_ERROR)},
        ReplyCase{"QueryTopicNotString", R"({"id":1,"method":"gossip.query","params":{"topic":1}})",
                  success("1", TOPIC_ERROR)},
        ReplyCase{"QueryTopicBlank", R"({"id":1,"method":"gossip.query","params":{"topic":" data"}})",
                  success("1", TOPIC_ERROR)},
        ReplyCase{"SubscribeNoTopic", R"({"id":1,"method":"gossip.subscribe","params":{}})", success("1", TOPIC_ERROR)},
        ReplyCase{"InjectNoParams", R"({"id":1,"method":"gossip.inject"})", success("1", TOPIC_ERROR)},
        ReplyCase{"InjectBadTopicNoKey", R"({"id":1,"method":"gossip.inject","params":{"topic":"meta"}})",
                  success("1", TOPIC_ERROR)},
        ReplyCase{"InjectNoKey", R"({"id":1,"method":"gossip.inject","params":{"topic":"data"}})",
                  success("1", R"({"error":"Missing 'key'"})")},
        ReplyCase{"InjectKeyNotString", R"({"id":1,"method":"gossip.inject","params":{"topic":"data","key":5}})",
                  success("1", R"({"error":"Missing 'key'"})")},
        ReplyCase{"SpreadNoParams", R"({"id":1,"method":"gossip.spread"})",
                  success("1", R"({"error":"Missing 'entry' or 'entries' param"})")},
        ReplyCase{"SpreadParamsString", R"({"id":1,"method":"gossip.spread","params":"x"})",
                  success("1", R"({"error":"Missing 'entry' or 'entries' param"})")},
        ReplyCase{"SpreadEmptyBatch", R"({"id":1,"method":"gossip.spread","params":{"entries":[]}})",
                  success("1", R"({"accepted":0,"rejected":0})")},
        ReplyCase{"SpreadNullEntry", R"({"id":1,"method":"gossip.spread","params":{"entry":null}})",
                  success("1", R"({"accepted":0,"rejected":1})")}),
    [](const auto& info) { return std::string(info.param.name); });

// The params are read by the method the request finally names, wherever they stand in the
// line; params that no method reads are still checked like any value.
INSTANTIATE_TEST_SUITE_P(
    Params, Replies,
    ::testing::Values(
        ReplyCase{"QueryParamsBeforeTheMethod", R"({"params":{"topic":"compute"},"id":1,"method":"gossip.query"})",
                  success("1", R"({"count":0,"entries":[],"topic":"compute"})")},
        ReplyCase{"QueryRepeatedMemberLastWins",
                  R"({"id":1,"method":"gossip.query","params":{"topic":"nope","topic":"compute","key_prefix":1}})",
                  success("1", R"({"count":0,"entries":[],"topic":"compute"})")},
        ReplyCase{"QueryRepeatedParamsLastWins",
                  R"({"id":1,"method":"gossip.query","params":{"topic":"compute"},"params":{"topic":"Data"}})",
                  success("1", TOPIC_ERROR)},
        ReplyCase{"QueryOtherMemberMalformed",
                  R"({"id":1,"method":"gossip.query","params":{"topic":"compute","pad":[1,]}})", kParseError},
        ReplyCase{"LastMethodReadsTheParams",
                  R"({"id":1,"method":"gossip.query","params":{"topic":"compute"},"method":"gossip.peers"})",
                  success("1", R"({"node_id":"gate-a","peer_count":0,"peers":{}})")},
        ReplyCase{"UnreadParamsMalformed", R"({"id":1,"method":"health.liveness","params":{"a":[1,]}})", kParseError},
        ReplyCase{"UnreadParamsNotUtf8", "{\"id\":1,\"method\":\"gossip.status\",\"params\":[\"\xFF\"]}", kParseError},
        ReplyCase{"UnknownMethodParamsMalformed", R"({"params":[1,],"id":1,"method":"nope"})", kParseError},
        ReplyCase{"UnknownMethodParamsBeforeIt", R"({"params":{"topic":"data"},"id":1,"method":"nope"})",
                  method_not_found("1")},
        ReplyCase{"ParamsNesting127", R"({"id":1,"method":"health.liveness","params":)" + nested_arrays(126) + "}",
                  success("1", R"({"alive":true})")},
        ReplyCase{"ParamsNesting128", R"({"id":1,"method":"health.liveness","params":)" + nested_arrays(127) + "}",
                  kParseError},
        ReplyCase{"UnknownMethodParamsNesting128", R"({"id":1,"method":"nope","params":)" + nested_arrays(127) + "}",
                  kParseError},
        // Where the params end: brackets and quotes inside strings do not count.
        ReplyCase{"ParamsStringWithBracketsAndQuotes", R"({"id":1,"method":"gossip.query","params":"x\"}]\\"})",
                  success("1", TOPIC_ERROR)},
        ReplyCase{"ParamsObjectWithBracketsInStrings",
                  R"({"id":1,"method":"gossip.query","params":{"pad":"]}\"{[","topic":"compute"},"id":2})",
                  success("2", R"({"count":0,"entries":[],"topic":"compute"})")},
        ReplyCase{"ReplacedParamsMalformed",
                  R"({"id":1,"method":"gossip.query","params":{"topic":"data","key""z"},"params":null})", kParseError},
        ReplyCase{"ReplacedParamsNotUtf8", "{\"id\":1,\"params\":\"\xFF\",\"method\":\"health.liveness\",\"params\":1}",
                  kParseError},
        ReplyCase{"ReplacedParamsWellFormed", R"({"id":1,"method":"health.liveness","params":[1,{}],"params":{}})",
                  success("1", R"({"alive":true})")},
        ReplyCase{"ParamsStringNotClosed", R"({"id":1,"method":"gossip.query","params":"x\"})", kParseError},
        ReplyCase{"ParamsNotClosed", R"({"id":1,"method":"health.liveness","params":[[{"a":[1]})", kParseError},
        ReplyCase{"ParamsClosedTooOften", R"({"id":1,"method":"health.liveness","params":[1]]})", kParseError},
        ReplyCase{"ParamsTwoValues", R"({"id":1,"method":"health.liveness","params":1 2})", kParseError},
        ReplyCase{"ParamsNumberThenString", R"({"id":1,"method":"health.liveness","params":1"x"})", kParseError},
        ReplyCase{"ParamsLiteralMisspelt", R"({"id":1,"method":"health.liveness","params":nul})", kParseError},
        ReplyCase{"ParamsEmpty", R"({"id":1,"method":"health.liveness","params":})", kParseError},
        ReplyCase{"ParamsAtTheEnd", R"({"id":1,"method":"health.liveness","params":)", kParseError},
        ReplyCase{"ParamsNumberBeforeTheClose", R"({"id":1,"method":"health.liveness","params":-1.5e3})",
                  success("1", R"({"alive":true})")},
        ReplyCase{"ParamsLiteralWithBlanksAround", "{\"id\":1,\"method\":\"health.liveness\",\"params\": \t true \r\n}",
                  success("1", R"({"alive":true})")}),
    [](const auto& info) { return std::string(info.param.name); });

// Every method reads its params (or drops them) before it acts, so none answers a line
// whose params are not JSON, and none acts on it.
TEST_F(HandleRequest, EveryMethodRefusesParamsThatAreNotJson) {
    // Every method name gets three kinds of params that are not JSON: an object with a trailing
    // comma, a string holding a byte that is not UTF-8, and unbalanced brackets.
    for (std::string_view method : rpc_types::kMethodNames) {
        // The first params also hold a topic, a key and empty entries, which inject, query and
        // spread would accept if the line could be read.
        for (const char* params : {R"({"topic":"data","key":"k","entries":[],"x":[1,]})", R"(["\xFF"])", "[{]}"}) {
            const std::string line =
                std::string(R"({"id":1,"method":")") + std::string(method) + R"(","params":)" + params + "}";
            EXPECT_EQ(call(line), kParseError) << line;
        }
    }
    // Nothing ingested and no peer recorded, so no method acted before refusing the line.
    EXPECT_EQ(store_->stats().total_ingested, 0u);
    EXPECT_TRUE(store_->peer_stats().empty());
}

TEST_F(HandleRequest, ParameterErrorsTouchNoStore) {
    // A missing key, then a topic in the wrong case; both fail before the store is used.
    call(R"({"id":1,"method":"gossip.inject","params":{"topic":"data"}})");
    call(R"({"id":1,"method":"gossip.inject","params":{"topic":"Data","key":"k"}})");
    // Stats equal a default StoreStats and nothing waits to be forwarded, so a refused inject
    // leaves no trace.
    EXPECT_EQ(store_->stats(), gossip::StoreStats{});
    EXPECT_TRUE(take_pending(*store_).empty());
}

TEST_F(HandleRequest, ReadinessFollowsTheLifecycleState) {
    // A store that was never started is not ready: readiness is false and check reports Unknown,
    // while liveness stays true.
    store_ = std::make_shared<gossip::GossipStore>("gate-z", clock_);  // never started
    EXPECT_EQ(call(R"({"id":1,"method":"health.readiness"})"),
              success("1", R"({"capabilities":)" + METHODS + R"(,"ready":false})"));
    EXPECT_EQ(call(R"({"id":1,"method":"health.check"})"),
              success("1", R"({"liveness":true,"node_id":"gate-z","readiness":false,"status":"Unknown"})"));
}

TEST_F(HandleRequest, NodeIdIsWrittenAsJsonText) {
    // A node id with quotes and a newline comes back escaped, so the reply is still one line of
    // valid JSON.
    store_ = testing::make_started_store("gate \"q\"\n", clock_);
    EXPECT_EQ(call(R"({"id":1,"method":"gossip.peers"})"),
              success("1", R"({"node_id":"gate \"q\"\n","peer_count":0,"peers":{}})"));
}

TEST_F(HandleRequest, InjectStoresALocalEntry) {
    const std::string inject =
        R"({"id":1,"method":"gossip.inject","params":{"topic":"data","key":"user.alice","payload":{"status":"online"}}})";
    EXPECT_EQ(call(inject), success("1", R"({"node_id":"gate-a","result":"Accepted"})"));
    // Same key in the same second: equal versions.
    EXPECT_EQ(call(inject), success("1", R"({"node_id":"gate-a","result":"Duplicate"})"));

    auto entries = store_->query(gossip::Topic::Data, std::nullopt);
    ASSERT_EQ(entries.size(), 1u);
    const gossip::GossipEntry& entry = entries.front();
    EXPECT_EQ(gossip::text_of(entry.key), "user.alice");
    EXPECT_EQ(gossip::text_of(entry.origin_gate), "gate-a");
    EXPECT_EQ(gossip::payload_of(entry.payload), parse_json(R"({"status":"online"})"));
    // A local inject gets ttl 8 and expires 600 seconds after its version, which is the clock's
    // kNow.
    EXPECT_EQ(entry.ttl, 8);
    EXPECT_EQ(entry.version, kNow);
    EXPECT_EQ(entry.expires_at_epoch, kNow + 600);
    EXPECT_EQ(take_pending(*store_).size(), 2u);  // one forward copy per inject, whatever its outcome
}

TEST_F(HandleRequest, InjectPayloadDefaultsToAnEmptyObject) {
    struct Case {
        const char* params;
        const char* key;
        const char* payload;
    };
    // A missing payload is stored as {}, while an explicit null stays null, so the default applies
    // only when the member is absent. An array payload is kept as it is.
    for (const Case& c : {Case{R"({"topic":"varne","key":"no-payload"})", "no-payload", "{}"},
                          Case{R"({"topic":"varne","key":"null-payload","payload":null})", "null-payload", "null"},
                          Case{R"({"topic":"varne","key":"list","payload":[1,"a"]})", "list", R"([1,"a"])"}}) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(call(std::string(R"({"id":1,"method":"gossip.inject","params":)") + c.params + "}"),
                  success("1", R"({"node_id":"gate-a","result":"Accepted"})"));
        // A prefix equal to the whole key selects just that entry of varne.
        auto entries = store_->query(gossip::Topic::Varne, std::string_view(c.key));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(gossip::payload_of(entries.front().payload), parse_json(c.payload));
    }
}

TEST_F(HandleRequest, InjectKeysTheStoreRefuses) {
    // An empty key, a key of 257 characters and a key containing a tab (escaped in the JSON) are
    // refused by the store. The request itself still succeeds, with result Rejected and no error
    // member.
    for (const std::string& key : {std::string(""), std::string(257, 'k'), std::string("a\\tb")}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(call(R"({"id":1,"method":"gossip.inject","params":{"topic":"data","key":")" + key + R"("}})"),
                  success("1", R"({"node_id":"gate-a","result":"Rejected"})"));
    }
}

// Entries ingested with known nonces, so query replies can be compared byte for byte.
class QueryReplies : public HandleRequest {
protected:
    // Builds an entry from origin gate-b with ttl 5, version 42, created ten seconds before kNow,
    // and asserts that the store accepts it. `from` names the sending peer; only then does the
    // store record peer stats, as PeersAndStatusReportTheStore shows.
    void ingest(const char* topic, const char* key, const char* nonce, json::Value payload,
                std::optional<std::string_view> from = std::nullopt, std::uint64_t expires = kNow + 600) {
        gossip::GossipEntry entry;
        // `topic` must be a name that parse_topic accepts.
        entry.topic = *gossip::parse_topic(topic);
        entry.key = gossip::share_text(key);
        entry.payload = gossip::share_payload(std::move(payload));
        entry.origin_gate = gossip::share_text("gate-b");
        entry.nonce = nonce;
        entry.ttl = 5;
        entry.version = 42;
        entry.created_at_epoch = kNow - 10;
        entry.expires_at_epoch = expires;
        ASSERT_EQ(store_->ingest(std::move(entry), from), gossip::IngestOutcome::Accepted);
    }

    // Collects the keys a query or subscribe reply lists and checks that count equals the number
    // of distinct keys.
    std::set<std::string> keys_in(const std::string& reply) {
        json::Value parsed = parse_json(reply);
        std::set<std::string> keys;
        for (const json::Value& entry : parsed["result"]["entries"]) keys.insert(entry["key"].get<std::string>());
        EXPECT_EQ(parsed["result"]["count"], keys.size());
        return keys;
    }
};

// The stored form of the first entry: the payload members come out sorted (a before b) though b
// was written first, the newline is escaped, and the epochs are kNow - 10 and kNow + 600 from
// ingest.
const std::string ALICE =
    R"({"created_at_epoch":1699999990,"expires_at_epoch":1700000600,"key":"user.alice","nonce":"n-1",)"
    R"("origin_gate":"gate-b","payload":{"a":"x\ny","b":[1,2.5,null]},"topic":"data","ttl":5,"version":42})";

TEST_F(QueryReplies, WriteEntriesInTheirJsonForm) {
    ingest("data", "user.alice", "n-1", parse_json(R"({"b":[1,2.5,null],"a":"x\ny"})"));
    EXPECT_EQ(call(R"({"id":9,"method":"gossip.query","params":{"topic":"data"}})"),
              success("9", R"({"count":1,"entries":[)" + ALICE + R"(],"topic":"data"})"));
    EXPECT_EQ(call(R"({"id":9,"method":"gossip.subscribe","params":{"topic":"data","key_prefix":"user."}})"),
              success("9", R"({"count":1,"entries":[)" + ALICE + R"(],"mode":"snapshot","note":")" + NOTE +
                               R"(","subscriber_count":0,"topic":"data"})"));
}

TEST_F(QueryReplies, MatchTheRecordsOwnJsonForm) {
    // The payloads hold a control character, a non-ASCII letter, a negative number and a large
    // float, a null payload and empty containers. The reply must equal entries_to_json of the
    // store's own query, so the reply writer and the record's own JSON form agree on each of them.
    ingest("compute", "job.1", "n-1", parse_json(R"({"s":"é\u0001/","n":-3,"f":1e16})"));
    ingest("compute", "job.2", "n-2", nullptr);
    ingest("compute", "job.3", "n-3", parse_json(R"([[],{}])"));
    auto entries = store_->query(gossip::Topic::Compute, std::nullopt);
    json::Value expected = {
        {"count", entries.size()}, {"entries", gossip::entries_to_json(entries)}, {"topic", "compute"}};
    // A null id is echoed as null.
    EXPECT_EQ(call(R"({"id":null,"method":"gossip.query","params":{"topic":"compute"}})"),
              success("null", json::to_string(expected)));
}

TEST_F(QueryReplies, KeyPrefixSelectsEntries) {
    ingest("data", "user.alice", "n-1", 1);
    ingest("data", "user.bob", "n-2", 2);
    ingest("data", "host.x", "n-3", 3);
    ingest("data", "user.old", "n-4", 4, std::nullopt, kNow + 1);
    ingest("varne", "user.varne", "n-5", 5);
    // user.old expires at kNow + 1, so moving the clock to exactly that second already drops it
    // from listings.
    clock_->set(kNow + 1);  // user.old expires: not listed any more
    struct Case {
        const char* prefix_member;
        std::set<std::string> keys;
    };
    const std::set<std::string> all{"host.x", "user.alice", "user.bob"};
    // A key_prefix that is empty, null or not a string selects the whole topic. A string prefix is
    // case-sensitive and must start the key, so "user.bobby" and "User" match nothing. The varne
    // entry never appears in a data listing.
    for (const Case& c :
         {Case{"", all}, Case{R"(,"key_prefix":"")", all}, Case{R"(,"key_prefix":5)", all},
          Case{R"(,"key_prefix":null)", all}, Case{R"(,"key_prefix":"user.")", {"user.alice", "user.bob"}},
          Case{R"(,"key_prefix":"user.bob")", {"user.bob"}}, Case{R"(,"key_prefix":"user.bobby")", {}},
          Case{R"(,"key_prefix":"User")", {}}}) {
        SCOPED_TRACE(c.prefix_member);
        // query and subscribe must select the same keys for each prefix.
        for (const char* method : {"gossip.query", "gossip.subscribe"}) {
            EXPECT_EQ(keys_in(call(std::string(R"({"id":1,"method":")") + method + R"(","params":{"topic":"data")" +
                                   c.prefix_member + "}}")),
                      c.keys);
        }
    }
}

TEST_F(QueryReplies, PeersAndStatusReportTheStore) {
    // The first entry is sent by gate-b, so gate-b shows one received entry with its last exchange
    // at kNow. The second entry has no sender and adds no peer. Status counts both ingests and two
    // remembered nonces.
    ingest("data", "user.alice", "n-1", 1, "gate-b");
    ingest("varne", "user.bob", "n-2", 2);
    EXPECT_EQ(call(R"({"id":1,"method":"gossip.peers"})"),
              success("1", R"({"node_id":"gate-a","peer_count":1,"peers":{"gate-b":{"entries_received":1,)"
                           R"("entries_rejected":0,"entries_sent":0,"last_exchange_epoch":1700000000}}})"));
    EXPECT_EQ(call(R"({"id":1,"method":"gossip.status"})"),
              success("1", R"({"compute_entries":0,"data_entries":1,"nonce_history_size":2,"peer_count":1,)"
                           R"("total_evicted":0,"total_ingested":2,"varne_entries":1})"));
}

// Where the params end, found sixteen bytes at a time: strings with brackets, quotes and
// runs of backslashes, and nested containers, at every offset from where blocks start.
TEST_F(HandleRequest, ParamsEndFoundAtEveryOffset) {
    // Every line must get the compute reply with id 2. The id member after params only counts if
    // the end of params is found correctly; a wrong end gives id 1 or a parse error.
    const std::string compute = success("2", R"({"count":0,"entries":[],"topic":"compute"})");
    const std::vector<std::string> pads = {
        R"("]}[{")",
        R"("x\"]}")",
        R"("\\")",
        R"("]]]]}}}}\\\"")",
        R"([[[{"a":[]}]]])",
        R"(["\"", "]", {"}":"{"}])",
        R"("{{{{{{{{{{{{{{{{")",
    };
    for (const std::string& pad : pads) {
        // shift runs from 0 to 39 's' characters, which moves each pad's brackets, quotes and
        // backslashes through every position of a sixteen-byte block, more than twice over.
        for (std::size_t shift = 0; shift < 40; ++shift) {
            const std::string line = R"({"id":1,"method":"gossip.query","params":{"s":")" + std::string(shift, 's') +
                                     R"(","pad":)" + pad + R"(,"topic":"compute"},"id":2})";
            EXPECT_EQ(call(line), compute) << line;
            // The same params not closed: the line does not read.
            const std::string open = R"({"id":1,"method":"gossip.query","params":{"s":")" + std::string(shift, 's') +
                                     R"(","pad":)" + pad + R"(,"topic":"compute")";
            EXPECT_EQ(call(open), kParseError) << open;
        }
    }
}

TEST_F(HandleRequest, SpreadIngestsFromTheSender) {
    const std::string entry =
        R"({"topic":"data","key":"k1","payload":{},"origin_gate":"gate-b","nonce":"n-9","ttl":3,"version":1,)"
        R"("created_at_epoch":1699999000,"expires_at_epoch":1700000100})";
    // The same entry sent twice in one batch: the first copy is accepted and the identical second
    // one rejected. gate-b, named in `from`, is credited with one received and one rejected entry.
    EXPECT_EQ(
        call(R"({"id":4,"method":"gossip.spread","params":{"from":"gate-b","entries":[)" + entry + "," + entry + "]}}"),
        success("4", R"({"accepted":1,"rejected":1})"));
    auto peers = store_->peer_stats();
    ASSERT_EQ(peers.count("gate-b"), 1u);
    EXPECT_EQ(peers["gate-b"].entries_received, 1u);
    EXPECT_EQ(peers["gate-b"].entries_rejected, 1u);
}

}  // namespace
}  // namespace quillfern::dispatch
