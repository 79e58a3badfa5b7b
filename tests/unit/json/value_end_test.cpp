// Where one value ends, found by its brackets and quotes alone: brackets and quotes inside
// strings do not count, an escaped quote does not end a string, and a value cut short has
// no end. Values longer than a block are scanned a block at a time.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quillfern/json.hpp"

namespace quillfern::json {
namespace {

struct EndCase {
    std::string text;
    std::size_t at;
    std::optional<std::size_t> end;
};

TEST(ValueEnd, EndsWhereTheValueDoes) {
    const std::string long_string = "\"" + std::string(40, 'x') + "]}\\\"[{" + std::string(40, 'y') + "\"";
    const std::string in_blocks = R"([{"a":"]]]]}}}}","b":[[[]]],"c":"\\"},)" + std::string(40, ' ') + R"(["\\\""]])";
    const EndCase cases[] = {
        {R"("abc" ,1)", 0, 5},
        {R"("a\"b",)", 0, 6},
        {R"("a\\"x)", 0, 5},
        {"123,4", 0, 3},
        {"-1.5e3}", 0, 6},
        {"true]", 0, 4},
        {"null", 0, 4},
        {"7 ", 0, 1},
        {"xx[1] ", 2, 5},
        {R"([1,[2],{"a":"]"}] x)", 0, 17},
        {R"({"a":{"b":"}{"},"c":[]},)", 0, 23},
        {long_string + ",", 0, long_string.size()},
        {"[" + long_string + "]", 0, long_string.size() + 2},
        {in_blocks + "]", 0, in_blocks.size()},
        // Cut short: no end.
        {R"({"a":"}")", 0, std::nullopt},
        {"[", 0, std::nullopt},
        {R"("abc)", 0, std::nullopt},
        {R"("abc\")", 0, std::nullopt},
        {"[" + long_string, 0, std::nullopt},
        {"[1]", 3, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const EndCase& c : cases) {
        EXPECT_EQ(value_end(c.text, c.at), c.end) << c.text << " at " << c.at;
    }
}

}  // namespace
}  // namespace quillfern::json
