// JSON writing for scripts: what any parser reads back, the escapes, the
// order of members.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/json.h"
#include "support/json_check.h"

namespace {

// Checks the JSON writer by comparing its exact text with literals, then passes that text to
// JsonCheck, so a literal that repeats the writer's mistake can still fail. The second test also
// gives the checker malformed text, since a checker that accepted everything would prove nothing.
TEST(JsonTest, StringsEscapeWhatJsonRequires)
{
    struct Case {
        std::string text;
        std::string json;
    } const cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"Windows\\qzv.bts", "\"Windows\\\\qzv.bts\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {std::string("a\nb\r\t\x01", 6), "\"a\\u000ab\\u000d\\u0009\\u0001\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::JsonString(c.text), c.json) << c.text;
        EXPECT_TRUE(qzv::test::JsonCheck::Valid(c.json)) << c.json;
    }
}

TEST(JsonTest, ObjectsKeepTheirMembersInOrderAndNumbersStayFinite)
{
    // The count is 2^64 - 1, which a double would round up to 2^64. NaN has no JSON form, hence
    // null.
    const std::string text = sim::JsonObject()
                                 .String("name", "x")
                                 .Number("count", 18446744073709551615ull)
                                 .Bool("ok", false)
                                 .Raw("ratio", sim::JsonNumber(0.12345, 2))
                                 .Raw("none", sim::JsonNumber(std::nan("")))
                                 .Raw("inner", sim::JsonObject().Number("a", 1).Text())
                                 .Text();
    EXPECT_EQ(text, "{\"name\":\"x\",\"count\":18446744073709551615,\"ok\":false,\"ratio\":0.12,"
                    "\"none\":null,\"inner\":{\"a\":1}}");
    EXPECT_TRUE(qzv::test::JsonCheck::Valid(text));
    EXPECT_EQ(sim::JsonObject().Text(), "{}");
    EXPECT_EQ(sim::JsonArray().Text(), "[]");
    EXPECT_EQ(sim::JsonArray().Raw("1").Raw(sim::JsonString("a")).Text(), "[1,\"a\"]");
    for (const char* bad : {"{\"a\":}", "{\"a\" 1}", "[1,]", "\"\\x\"", "01", "{} x", "nul"}) {
        EXPECT_FALSE(qzv::test::JsonCheck::Valid(bad)) << bad;
    }
}

}  // namespace
