// gossip.spread lines in their plain form, read in one pass with the entries as views:
// every plain line gives the reply and store that the full reading of the same line
// gives, and every line that is not plain is declined and answered by the full reading,
// byte for byte.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.hpp"
#include "envelope.hpp"
#include "fake_line_server.hpp"
#include "quillfern/dispatch.hpp"
#include "quillfern/mesh.hpp"

namespace quillfern::dispatch {
namespace {

using testing::contents;
using testing::kNow;
using testing::kParseError;
using testing::read_in_full;
using testing::take_pending;

// One mebibyte, 1 << 20 = 1048576 bytes; the head test uses it to build a 3 MiB id.
const std::size_t MIB = std::size_t{1} << 20;

// One entry with its members in the order given by the batch script's peers (not sorted).
std::string entry(const std::string& key, const std::string& nonce, std::uint64_t version = 7,
                  const std::string& payload = R"({"list":["a",2],"n":1})", std::uint64_t ttl = 5,
                  std::uint64_t expires = kNow + 600) {
    return R"({"topic":"data","key":")" + key + R"(","payload":)" + payload + R"(,"origin_gate":"gate-b","nonce":")" +
           nonce + R"(","ttl":)" + std::to_string(ttl) + R"(,"version":)" + std::to_string(version) +
           R"(,"created_at_epoch":1699999000,"expires_at_epoch":)" + std::to_string(expires) + "}";
}

// The same members sorted, as a gate's sweep writes them.
std::string sorted_entry(const std::string& key, const std::string& nonce, const std::string& payload) {
    // Apart from member order, this entry differs from entry(): topic compute, origin gate-c, ttl
    // 3 and version 11. Only key, nonce and payload vary.
    return R"({"created_at_epoch":1699999000,"expires_at_epoch":)" + std::to_string(kNow + 600) + R"(,"key":")" + key +
           R"(","nonce":")" + nonce + R"(","origin_gate":"gate-c","payload":)" + payload +
           R"(,"topic":"compute","ttl":3,"version":11})";
}

// Params go last in this envelope, and the id is always 3, which is the id that counts() puts in
// its replies.
std::string line_of(const std::string& params) {
    return R"({"jsonrpc":"2.0","id":3,"method":"gossip.spread","params":)" + params + "}";
}

// `from` is JSON text, not a name, so a case can pass a number such as 42 or an escaped string.
// The default is the quoted "gate-b".
std::string batch(const std::vector<std::string>& entries, const std::string& from = R"("gate-b")") {
    std::string text = R"({"from":)" + from + R"(,"entries":[)";
    // A comma goes before every entry but the first, so an empty vector gives "entries":[].
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + "]}";
}

// Whether the line reads in its plain form, every part of it.
bool reads_plain(std::string_view line) {
    // A line counts as plain only when open succeeds, the method is gossip.spread, and finish
    // returns true once the params have been read. The params result itself is dropped, because
    // only the outcome of finish matters here.
    std::optional<detail::PlainRequest> request = detail::PlainRequest::open(line);
    if (!request || request->method() != "gossip.spread") return false;
    static_cast<void>(mesh::read_plain_spread_params(request->params()));
    return request->finish();
}

// `name` becomes the suffix of the generated test name (see the name generator on each suite).
// `line` is the whole request.
struct LineCase {
    std::string name;
    std::string line;
    std::string reply;  // the reply expected, empty when only the agreement is checked
};

// GoogleTest calls this to print a parameter in its failure messages. It prints only the line,
// because the name already shows in the test's name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

// Both parameterised suites and the TEST_F cases derive from this fixture, so all of them share
// answer() and the seeded store.
class PlainSpread : public testing::DispatchTest, public ::testing::WithParamInterface<LineCase> {
protected:
    // The reply and the store's contents after the line, on a store that holds key "held"
    // at version 9 under nonce "seen" already.
    std::string answer(const std::string& line, std::string* reply = nullptr) {
        // Each call gets a fresh started store. That lets two calls, one on the plain line and one
        // on its read_in_full form, start from the same state.
        auto store = ::quillfern::testing::make_started_store();
        // The seed puts key "held" at version 9 under nonce "seen" into the store. The cases
        // NonceHeldAlready and VersionHeldAlready depend on it.
        const std::string seed = line_of(batch({entry("held", "seen", 9)}));
        static_cast<void>(handle(seed, store));
        // What the seed left pending is taken off and dropped, so the two runs differ only by what
        // the tested line does.
        static_cast<void>(take_pending(*store));
        const std::string text = handle(line, store);
        if (reply) *reply = text;
        // The reply, a newline, then the store's contents: one string comparison then checks both.
        // The array-form test cuts at the first '\n', so it relies on the reply containing no
        // newline.
        return text + "\n" + contents(*store);
    }
};

// ---- Lines taken in their plain form ---------------------------------------------------

class PlainLines : public PlainSpread {};

// Each plain case must read plain while its read_in_full form must not. Both must then leave the
// same reply and the same store.
TEST_P(PlainLines, ReadPlainAndAgreeWithTheFullReading) {
    const std::string& line = GetParam().line;
    // Asserting here keeps a line that has silently stopped reading plain from passing on
    // agreement alone.
    ASSERT_TRUE(reads_plain(line));
    ASSERT_FALSE(reads_plain(read_in_full(line)));
    std::string reply;
    EXPECT_EQ(answer(line, &reply), answer(read_in_full(line)));
    if (!GetParam().reply.empty()) {
        EXPECT_EQ(reply, GetParam().reply);
    }
}

// For lines built by line_of, whose id is 3. Lines with another id spell out their whole reply
// instead.
std::string counts(int accepted, int rejected) {
    return R"({"id":3,"jsonrpc":"2.0","result":{"accepted":)" + std::to_string(accepted) + R"(,"rejected":)" +
           std::to_string(rejected) + "}}";
}

// Worked outcomes on the seeded store: in SameNonceTwice the second n1 is refused (1,1). In
// NonceHeldAlready the nonce "seen" came with the seed (0,1). In VersionHeldAlready, versions 9
// and 8 are both no newer than the held 9 (0,2). In NewerVersionThenOlder, 10 and then 12 are
// taken, and 11 is then older than 12 (2,1). Entries expiring at kNow or carrying ttl 0 are
// refused. Keys of length 0 or 257 are refused, and a nonce of 1025 bytes is refused where 1024 is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Spread, PlainLines,
    ::testing::Values(
        LineCase{"Batch", line_of(batch({entry("a", "n1"), entry("b", "n2")})), counts(2, 0)},
        LineCase{"SweepLayout",
                 R"({"id":null,"jsonrpc":"2.0","method":"gossip.spread","params":{"entries":[)" +
                     sorted_entry("a", "n1", R"("text")") + "," + sorted_entry("b", "n2", "[]") +
                     R"(],"from":"gate-c"}})",
                 R"({"id":null,"jsonrpc":"2.0","result":{"accepted":2,"rejected":0}})"},
        LineCase{
            "StringIdAfterParams",
            R"({"method":"gossip.spread","params":)" + batch({entry("a", "n1")}) + R"(,"id":"x-1","jsonrpc":"2.0"})",
            R"({"id":"x-1","jsonrpc":"2.0","result":{"accepted":1,"rejected":0}})"},
        LineCase{"LargestId", R"({"id":18446744073709551615,"method":"gossip.spread","params":{"entries":[]}})",
                 R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"WhiteSpaceBetweenTokens",
                 " {\"id\" : 3 ,\r\n\"method\":\t\"gossip.spread\", \"params\" : { \"entries\" : [ " +
                     entry("a", "n1") + " , " + entry("b", "n2") + " ] } } ",
                 counts(2, 0)},
        LineCase{"OneEntry", line_of(R"({"entry":)" + entry("a", "n1") + "}"), counts(1, 0)},
        LineCase{"NoSender", line_of(R"({"entries":[)" + entry("a", "n1") + "]}"), counts(1, 0)},
        LineCase{"EmptyBatch", line_of(R"({"entries":[],"from":"gate-b"})"), counts(0, 0)},
        LineCase{"SameNonceTwice", line_of(batch({entry("a", "n1"), entry("b", "n1")})), counts(1, 1)},
        LineCase{"NonceHeldAlready", line_of(batch({entry("a", "seen")})), counts(0, 1)},
        LineCase{"VersionHeldAlready", line_of(batch({entry("held", "n1", 9), entry("held", "n2", 8)})), counts(0, 2)},
        LineCase{"NewerVersionThenOlder",
                 line_of(batch({entry("held", "n1", 10), entry("held", "n2", 12), entry("held", "n3", 11)})),
                 counts(2, 1)},
        LineCase{"ExpiredAndNoHopsLeft",
                 line_of(batch({entry("a", "n1", 7, "1", 5, kNow), entry("b", "n2", 7, "1", 0)})), counts(0, 2)},
        LineCase{"KeysRefused", line_of(batch({entry("", "n1"), entry(std::string(257, 'k'), "n2")})), counts(0, 2)},
        LineCase{"OversizedNonce", line_of(batch({entry("a", std::string(1025, 'n')), entry("b", "n2")})),
                 counts(1, 1)},
        LineCase{"LongNonceKept", line_of(batch({entry("a", std::string(1024, 'n'))})), counts(1, 0)},
        LineCase{"PayloadForms",
                 line_of(batch({entry("a", "p1", 7, R"({"a":{"b":[true,false,null,-12,0]},"b":{},"c":[[]]})"),
                                entry("b", "p2", 7, "-9223372036854775"), entry("c", "p3", 7, "9999999999999999999"),
                                entry("d", "p4", 7, R"("é → 🌿")"), entry("e", "p5", 7, "null"),
                                entry("f", "p6", 7, R"({"":1,"A":2,"a":3,"é":4})")})),
                 counts(6, 0)},
        LineCase{"LargestNumbers",
                 line_of(batch({entry("a", "n1", 18446744073709551615u, "0", 255, 18446744073709551615u)})),
                 counts(1, 0)},
        LineCase{"SenderWithUtf8", line_of(batch({entry("a", "n1")}, R"("gäte-ß")")), counts(1, 0)}),
    [](const auto& info) { return info.param.name; });

// ---- Lines read in full --------------------------------------------------------------------

class DeclinedLines : public PlainSpread {};

// A declined line and its read_in_full form are both read in full, yet the two answers must still
// match byte for byte, reply and store.
TEST_P(DeclinedLines, AreDeclinedAndAnsweredByTheFullReading) {
    const std::string& line = GetParam().line;
    EXPECT_FALSE(reads_plain(line));
    std::string reply;
    EXPECT_EQ(answer(line, &reply), answer(read_in_full(line)));
    if (!GetParam().reply.empty()) {
        EXPECT_EQ(reply, GetParam().reply);
    }
}

// nested(3) is "[[[]]]", so nested(65) is 65 arrays deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The entry with the value of one member written as `value`.
std::string replaced(std::string text, const std::string& name, const std::string& value) {
    // `at` skips the name plus its two quotes and the colon. For "ttl" that is 3 + 3 = 6
    // characters, so `at` lands on the value's first character. The value runs to the next ',' or
    // '}', so this suits scalar values like the version and ttl numbers.
    const std::size_t at = text.find('"' + name + "\":") + name.size() + 3;
    const std::size_t end = text.find_first_of(",}", at);
    return text.replace(at, end - at, value);
}

// The entry with one more member at its end.
std::string with_member(const std::string& extra) {
    // Drops the entry's closing brace and appends ",extra}". With "version":9 the entry then
    // carries two version members, the later one last.
    std::string text = entry("a", "n1");
    return text.substr(0, text.size() - 1) + "," + extra + "}";
}

// Declining changes only how a line is read, never the answer. The expectations show that refusals
// follow the member's meaning: a fraction, a number beyond 64 bits, or a negative version or ttl
// makes the entry rejected (0,1), while unknown or repeated members are still accepted. A leading
// zero, a depth of 200, a raw tab and invalid UTF-8 fail to parse. When both "entries" and "entry"
// are present, EntriesAndEntry gives 0,0, so the entry member is not counted there. With params
// repeated, the later batch of two gives 2,0.
INSTANTIATE_TEST_SUITE_P(
    Spread, DeclinedLines,
    ::testing::Values(
        LineCase{"EscapeInMemberName", line_of(batch({R"({"t\u006fpic":"data",)" + entry("a", "n1").substr(16)})),
                 counts(1, 0)},
        LineCase{"EscapeInPayload", line_of(batch({entry("a", "n1", 7, R"("a\nb")")})), counts(1, 0)},
        LineCase{"EscapeWrittenOtherwise", line_of(batch({entry("a", "n1", 7, R"("\u0041")")})), counts(1, 0)},
        LineCase{"EscapeInKey", line_of(batch({entry("a\\u0062", "n1")})), counts(1, 0)},
        LineCase{"EscapeInSender", line_of(batch({entry("a", "n1")}, R"("gate\/b")")), counts(1, 0)},
        LineCase{"PayloadFraction", line_of(batch({entry("a", "n1", 7, "2.50")})), counts(1, 0)},
        LineCase{"PayloadExponent", line_of(batch({entry("a", "n1", 7, "1e3")})), counts(1, 0)},
        LineCase{"PayloadMinusZero", line_of(batch({entry("a", "n1", 7, "-0")})), counts(1, 0)},
        LineCase{"PayloadBeyond64Bits", line_of(batch({entry("a", "n1", 7, "18446744073709551616")})), counts(1, 0)},
        LineCase{"PayloadLeadingZero", line_of(batch({entry("a", "n1", 7, "01")})), kParseError},
        LineCase{"PayloadKeysUnsorted", line_of(batch({entry("a", "n1", 7, R"({"b":1,"a":2})")})), counts(1, 0)},
        LineCase{"PayloadKeyRepeated", line_of(batch({entry("a", "n1", 7, R"({"a":1,"a":2})")})), counts(1, 0)},
        LineCase{"PayloadWhiteSpaceInside", line_of(batch({entry("a", "n1", 7, R"({"a": 1})")})), counts(1, 0)},
        LineCase{"Payload65Deep", line_of(batch({entry("a", "n1", 7, nested(65))})), counts(1, 0)},
        LineCase{"Payload200Deep", line_of(batch({entry("a", "n1", 7, nested(200))})), kParseError},
        LineCase{"PayloadControlByte", line_of(batch({entry("a", "n1", 7, "\"a\tb\"")})), kParseError},
        LineCase{"PayloadInvalidUtf8", line_of(batch({entry("a", "n1", 7, "\"\xED\xA0\x80\"")})), kParseError},
        LineCase{"VersionFraction", line_of(batch({replaced(entry("a", "n1"), "version", "1.0")})), counts(0, 1)},
        LineCase{"TtlOver255", line_of(batch({entry("a", "n1", 7, "1", 256)})), counts(0, 1)},
        LineCase{"VersionBeyond64Bits", line_of(batch({replaced(entry("a", "n1"), "version", "18446744073709551616")})),
                 counts(0, 1)},
        LineCase{"NegativeTtl", line_of(batch({replaced(entry("a", "n1"), "ttl", "-1")})), counts(0, 1)},
        LineCase{"UnknownMember", line_of(batch({with_member(R"("extra":1)")})), counts(1, 0)},
        LineCase{"RepeatedMember", line_of(batch({with_member(R"("version":9)")})), counts(1, 0)},
        LineCase{"RepeatedKey", line_of(batch({with_member(R"("key":"b")")})), counts(1, 0)},
        LineCase{"RepeatedPayload", line_of(batch({with_member(R"("payload":[9])")})), counts(1, 0)},
        LineCase{"TopicAsMap", line_of(batch({R"({"topic":{"data":null},)" + entry("a", "n1").substr(16)})),
                 counts(1, 0)},
        LineCase{"UnknownTopic", line_of(batch({R"({"topic":"other",)" + entry("a", "n1").substr(16)})), counts(0, 1)},
        LineCase{"MissingMember", line_of(batch({R"({"topic":"data","key":"a"})"})), counts(0, 1)},
        LineCase{"EntryAsArray", line_of(batch({R"(["data","k",1,"g","n",1,1,1,)" + std::to_string(kNow + 9) + "]"})),
                 counts(1, 0)},
        LineCase{"ElementNotAnEntry", line_of(batch({"5", entry("a", "n1")})), counts(1, 1)},
        LineCase{"SenderNotAString", line_of(batch({entry("a", "n1")}, "42")), counts(1, 0)},
        LineCase{"SenderRepeated", line_of(R"({"from":"x","entries":[],"from":"y"})"), counts(0, 0)},
        LineCase{"EntriesAndEntry", line_of(R"({"entries":[],"entry":)" + entry("a", "n1") + "}"), counts(0, 0)},
        LineCase{"EntryAndEntries",
                 line_of(R"({"entry":)" + entry("a", "n1") + R"(,"entries":[)" + entry("b", "n2") + "]}"),
                 counts(1, 0)},
        LineCase{"EntriesRepeated",
                 line_of(R"({"entries":[)" + entry("a", "n1") + R"(],"entries":[)" + entry("b", "n2") + "]}"),
                 counts(1, 0)},
        LineCase{"EntryRepeated", line_of(R"({"entry":)" + entry("a", "n1") + R"(,"entry":)" + entry("b", "n2") + "}"),
                 counts(1, 0)},
        LineCase{"NoEntries", line_of(R"({"from":"x"})"),
                 R"({"id":3,"jsonrpc":"2.0","result":{"error":"Missing 'entry' or 'entries' param"}})"},
        LineCase{"ParamsNotAnObject", line_of("[]"),
                 R"({"id":3,"jsonrpc":"2.0","result":{"error":"Missing 'entry' or 'entries' param"}})"},
        LineCase{"NegativeId", R"({"id":-1,"method":"gossip.spread","params":{"entries":[]}})",
                 R"({"id":-1,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"FractionId", R"({"id":1.5,"method":"gossip.spread","params":{"entries":[]}})",
                 R"({"id":1.5,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"ObjectId", R"({"id":{"b":1,"a":2},"method":"gossip.spread","params":{"entries":[]}})",
                 R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"IdRepeated", R"({"id":1,"method":"gossip.spread","params":{"entries":[]},"id":2})",
                 R"({"id":2,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"JsonrpcRepeated",
                 R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"gossip.spread","params":{"entries":[]}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"ParamsRepeated",
                 R"({"id":3,"method":"gossip.spread","params":)" + batch({entry("a", "n1")}) + R"(,"params":)" +
                     batch({entry("b", "n2"), entry("c", "n3")}) + "}",
                 counts(2, 0)},
        LineCase{"ParamsBeforeMethod", R"({"id":1,"params":{"entries":[]},"method":"gossip.spread"})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"MethodAgainAfterParams",
                 R"({"id":1,"method":"gossip.spread","params":{"entries":[]},"method":"gossip.status"})", ""},
        LineCase{"JsonrpcNotAString", R"({"jsonrpc":2,"id":1,"method":"gossip.spread","params":{"entries":[]}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"accepted":0,"rejected":0}})"},
        LineCase{"TrailingBytes", line_of(batch({entry("a", "n1")})) + "x", kParseError},
        LineCase{"TrailingComma", line_of(batch({entry("a", "n1")}) + ","), kParseError},
        LineCase{"CutShort", line_of(batch({entry("a", "n1")})).substr(0, 80), kParseError},
        LineCase{"NotAnObject", R"(["gossip.spread"])",
                 R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"}),
    [](const auto& info) { return info.param.name; });

// The fake server stands in for thornKit on a socket in the test directory. It answers deny when
// the request text holds "key":"bad" and allow otherwise.
TEST_F(PlainSpread, EntriesCheckedWithThornKitAreTakenInAsWhenReadInFull) {
    // thornKit denies key "bad" and allows the rest: each entry is built for its check.
    const std::string deny = R"({"id":1,"jsonrpc":"2.0","result":{"verdict":"deny"}})"
                             "\n";
    const std::string allow = R"({"id":1,"jsonrpc":"2.0","result":{"verdict":"allow"}})"
                              "\n";
    auto thornkit = ::quillfern::testing::FakeLineServer::on_unix_socket(
        dir_.file("absent.sock"), ::quillfern::testing::FakeLineServer::route([&](std::string_view request) {
            // The match is on raw request text, so an entry sent to the check must carry its key
            // written exactly as "key":"bad".
            return request.find(R"("key":"bad")") != std::string_view::npos ? deny : allow;
        }));
    // Expected count 2,2: "a" is taken, "bad" is denied, the second "a" repeats nonce n1 and is
    // refused, and "c" is taken.
    const std::string line = line_of(batch({entry("a", "n1"), entry("bad", "n2"), entry("a", "n1"), entry("c", "n3")}));
    ASSERT_TRUE(reads_plain(line));
    std::string reply;
    EXPECT_EQ(answer(line, &reply), answer(read_in_full(line)));
    EXPECT_EQ(reply, counts(2, 2));
}

// Entries in array form, among elements that are no entries, are read in full a slice at
// a time: the store takes them in the order the plain reading of the same entries in object
// form takes them, with the same outcomes, across many slices.
TEST_F(PlainSpread, ArrayFormEntriesAreTakenInAsTheirObjectForm) {
    // The same 700 entries are built twice, as objects and as arrays, and the array line also
    // holds stray elements.
    std::vector<std::string> objects;
    std::vector<std::string> arrays;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < 700; ++i) {
        // Few keys, versions out of order, nonces seen again, entries expired or out of hops.
        const std::string key = "k" + std::to_string(i % 7);
        // i % 450 makes indices 450 to 699 reuse the nonces of indices 0 to 249, so those entries
        // arrive with nonces already seen.
        const std::string nonce = "n" + std::to_string(i % 450);
        // (i * 37) % 23 + 1 gives versions from 1 to 23 that jump around. For i = 0, 1, 2 that is
        // 1, 15, 6, so many entries are older than the one held.
        const std::uint64_t version = (i * 37) % 23 + 1;
        const std::uint64_t ttl = i % 6;
        // Every fiftieth entry expires at kNow, and i % 6 gives every sixth entry ttl 0; both
        // kinds are refused.
        const std::uint64_t expires = i % 50 == 0 ? kNow : kNow + 600;
        const std::string payload = R"({"i":)" + std::to_string(i) + "}";
        objects.push_back(entry(key, nonce, version, payload, ttl, expires));
        // The array form lists the values in the same order entry() writes the object's members.
        arrays.push_back(R"(["data",")" + key + R"(",)" + payload + R"(,"gate-b",")" + nonce + R"(",)" +
                         std::to_string(ttl) + "," + std::to_string(version) + ",1699999000," +
                         std::to_string(expires) + "]");
        // After every index divisible by 3, a bare 0 is added, which is no entry. For 0 to 699
        // that is 234 of them, and each should count as one rejection.
        if (i % 3 == 0) {
            arrays.push_back("0");
            ++zeros;
        }
    }
    const std::string plain_line = line_of(batch(objects));
    const std::string array_line = line_of(batch(arrays));
    // The object line must read plain while the array line, with its array-form entries and bare
    // zeros, must not.
    ASSERT_TRUE(reads_plain(plain_line));
    ASSERT_FALSE(reads_plain(array_line));

    std::string plain_reply;
    std::string array_reply;
    const std::string plain_after = answer(plain_line, &plain_reply);
    const std::string array_after = answer(array_line, &array_reply);
    // Compared from the first newline on, so only the store's contents are compared and the
    // replies' different counts are left out.
    EXPECT_EQ(array_after.substr(array_after.find('\n')), plain_after.substr(plain_after.find('\n')));
    const json::Value plain_counts = testing::parse_json(plain_reply).at("result");
    const json::Value array_counts = testing::parse_json(array_reply).at("result");
    // More than 7 accepted means entries replaced earlier ones under the same 7 keys, so taking in
    // newer versions is exercised.
    EXPECT_GT(plain_counts.at("accepted").get<std::size_t>(), 7u);
    EXPECT_EQ(array_counts.at("accepted"), plain_counts.at("accepted"));
    // The extra rejections on the array side must be exactly the bare zeros.
    EXPECT_EQ(array_counts.at("rejected").get<std::size_t>(), plain_counts.at("rejected").get<std::size_t>() + zeros);
}

// handle_request runs directly on ctx_ here. On a fresh store every gossip.status count is zero.
TEST_F(PlainSpread, AnotherMethodIsReadByItsEnvelope) {
    // Plain up to its params, but not a batch: the method's own reading answers it.
    const std::string line = R"({"jsonrpc":"2.0","id":5,"method":"gossip.status","params":{}})";
    auto store = ::quillfern::testing::make_started_store();
    EXPECT_EQ(testing::run_task(ctx_, handle_request(line, store)),
              R"({"id":5,"jsonrpc":"2.0","result":{"compute_entries":0,"data_entries":0,"nonce_history_size":0,)"
              R"("peer_count":0,"total_evicted":0,"total_ingested":0,"varne_entries":0}})");
}

// The members before the params are read in their plain form within the line's first
// 64 KiB only, so that a big line's long id is read in full (on the offload) rather than
// where its connection runs: the reply is the same either way, for every method.
TEST_F(PlainSpread, MembersBeforeTheParamsPastTheHeadAreReadInFull) {
    // id_bytes is the number of 'i' characters inside the quoted id, and plain is whether open is
    // expected to succeed.
    struct HeadCase {
        const char* name;
        std::size_t id_bytes;
        bool plain;
    };
    // Counts the bytes of {"jsonrpc":"2.0","id":" (23), the text before the id's first character.
    constexpr std::size_t kPrefix = std::string_view(R"({"jsonrpc":"2.0","id":")").size();
    // In IdEndingAtTheHeadsEnd, 23 prefix bytes plus kMaxPlainHeadBytes - 24 id bytes put the
    // closing quote on the head's last byte. The line is still read in full, because the method
    // comes after it. IdWithinTheHead leaves 200 bytes, room for the method and the params' name.
    for (const HeadCase& c : {HeadCase{"IdWithinTheHead", detail::kMaxPlainHeadBytes - 200, true},
                              HeadCase{"IdEndingAtTheHeadsEnd", detail::kMaxPlainHeadBytes - kPrefix - 1, false},
                              HeadCase{"IdOfTheHeadsLength", detail::kMaxPlainHeadBytes, false},
                              HeadCase{"IdOfMiBsOnABigLine", 3 * MIB, false}}) {
        SCOPED_TRACE(c.name);
        const std::string id = '"' + std::string(c.id_bytes, 'i') + '"';
        const std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":)";
        auto store = ::quillfern::testing::make_started_store();

        // The same head serves both methods, so the limit is shown to act on every method alike.
        const std::string spread = head + R"("gossip.spread","params":)" + batch({entry("a", "n1")}) + "}";
        EXPECT_EQ(reads_plain(spread), c.plain);
        EXPECT_EQ(handle(spread, store),
                  R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"accepted":1,"rejected":0}})");

        const std::string inject = head + R"("gossip.inject","params":{"topic":"data","key":"k","payload":1}})";
        EXPECT_EQ(detail::PlainRequest::open(inject).has_value(), c.plain);
        EXPECT_EQ(handle(inject, store),
                  R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"node_id":"gate-a","result":"Accepted"}})");
        // Each case has its own store, which gains key "a" from the spread and "k" from the
        // inject.
        EXPECT_EQ(store->stats().data_entries, 2u);
    }
}

TEST_F(PlainSpread, ALineOver8MiBIsReadInFull) {
    // The padding alone is kMaxPlainLineBytes long, so with the envelope around it the line
    // exceeds the limit.
    std::string padding(detail::kMaxPlainLineBytes, 'x');
    const std::string line = line_of(batch({entry("a", "n1", 7, '"' + padding + '"')}));
    // open declines the line by its length alone, yet answer() still expects the one entry to be
    // taken in (1,0).
    EXPECT_FALSE(detail::PlainRequest::open(line).has_value());
    std::string reply;
    static_cast<void>(answer(line, &reply));
    EXPECT_EQ(reply, counts(1, 0));
}

}  // namespace
}  // namespace quillfern::dispatch
