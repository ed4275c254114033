/*
 * Tests the JSON library from both ends: bytes go in through `json::parse` or a `json::Reader`
 * cursor, and values come out through `json::Writer`. The reading tests turn a result or its error
 * into one string and compare it with a table, so wording and position are both fixed by the
 * expectations. A cursor is used in document order, with `next_element` before an array element
 * and `finish` last, to refuse trailing bytes. The writing tests compare exact text and, for
 * strings and doubles, read the text back to show that nothing was lost.
 */
#include <brelix/json.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace json = brelix::common::json;
using brelix::Status;
using namespace std::string_literals;

namespace {

// Binary mode keeps the bytes as they are on disk; text mode could translate line endings on some
// platforms and so change what is parsed. An empty file and one that cannot be opened both give an
// empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// True when `text` ends with " at line L column C" (both numbers present).
bool is_positioned(std::string_view text) {
    // Finds the start of the run of digits that ends just before `end`, or npos if there is none.
    // For a text ending in "column 12" it returns the index of the `1`.
    const auto digits_before = [&](std::size_t end) {
        std::size_t start = end;
        while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
        return start < end ? start : std::string_view::npos;
    };
    const std::size_t column = digits_before(text.size());
    if (column == std::string_view::npos || !text.substr(0, column).ends_with(" column ")) return false;
    // The 8 is the length of " column ", spaces included. The subtraction cannot wrap, because the
    // check above has just found those characters in front of the number.
    const std::size_t line = digits_before(column - 8);
    return line != std::string_view::npos && text.substr(0, line).ends_with(" at line ");
}

// Folds both outcomes into one string, so a table row can compare them directly. Input that is
// wrongly accepted shows up as "(accepted)" in the failure message instead of reading an error
// that is not there.
std::string parse_error(std::string_view bytes) {
    auto value = json::parse(bytes);
    return value ? "(accepted)" : value.error();
}

// A small record for the record-reading rules: x and name required, flag optional.
struct Point {
    // The defaults matter: an optional field that is absent leaves its member untouched, so `flag`
    // stays false for `{"x": 3, "name": "a"}`.
    std::uint64_t x = 0;
    std::string name;
    bool flag = false;
};

// The order of the fields here is part of the format. It gives the positions in the array form, so
// `[3, "a", true]` fills x, name and flag, and it decides which missing field is reported first.
// The lambdas hold `point` by reference and write into it directly, so a failed read can leave it
// partly filled.
Status read_point(json::Reader& reader, Point& point) {
    return json::read_record(reader, "Point", json::required("x", [&](json::Reader& r) { return r.read_u64(point.x); }),
                             json::required("name", [&](json::Reader& r) { return r.read_string(point.name); }),
                             json::optional("flag", [&](json::Reader& r) { return r.read_bool(point.flag); }));
}

// "ok x name flag" or the error text.
std::string point_outcome(std::string_view bytes) {
    json::Reader reader(bytes);
    Point point;
    Status status = read_point(reader, point);
    // `finish` runs only after a good record, so the first error is the one reported. It is what
    // turns a second value after the record into "trailing characters".
    if (status) status = reader.finish();
    if (!status) return status.error();
    return "ok " + std::to_string(point.x) + " " + point.name + " " + (point.flag ? "true" : "false");
}

}  // namespace

// The prefix of the file name gives the verdict: `y_` must parse, `n_` must be refused with a
// position. For other names either verdict passes, as long as the document parser and the cursor
// agree.
TEST(JsonTestSuite, AcceptsRefusesAndSurvivesEveryFile) {
    const std::filesystem::path folder = BRELIX_TESTDATA_DIR "/jsontestsuite";
    int counted = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        const std::string bytes = read_file(entry.path());
        auto value = json::parse(bytes);
        // The cursor's own skipping must agree with the document parser.
        json::Reader reader(bytes);
        Status skipped = reader.skip_value();
        // Skipping one value says nothing about the bytes behind it, while `parse` takes the whole
        // document. Without `finish` the two would differ on input such as `[1] x`.
        if (skipped) skipped = reader.finish();
        EXPECT_EQ(skipped.has_value(), value.has_value()) << name;
        ++counted;
        if (name.starts_with("y_")) {
            EXPECT_TRUE(value) << name << ": " << value.error();
        } else if (name.starts_with("n_")) {
            // This is an ASSERT because the next line reads the error, which exists only if
            // parsing failed. A failure here ends the whole test, including the count below.
            ASSERT_FALSE(value) << name;
            EXPECT_TRUE(is_positioned(value.error())) << name << ": " << value.error();
        }
    }
    // Guards against a loop that passes because it saw little or nothing, for example with an
    // empty data folder. Adding or removing a `.json` file there means changing this number.
    EXPECT_EQ(counted, 318);
}

// Lines and columns start at 1, and columns count bytes: in the `0xFF` case the two bytes of the
// preceding letter fill columns 3 and 4, so the fault is at 5. The position depends on the kind of
// fault. A bad literal is reported at its first letter, a bad escape at its backslash, a bad
// number at the character that breaks it, and an unterminated string at the end of input.
TEST(JsonReader, SyntaxErrorsSayWhatAndWhere) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "expected a value, found end of input at line 1 column 1"},
        {"  \n ", "expected a value, found end of input at line 2 column 2"},
        {"[1,]", "expected a value, found `]` at line 1 column 4"},
        {"[1 2]", "expected `,` or `]`, found `2` at line 1 column 4"},
        {"{\"a\":1,}", "expected a string key, found `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:`, found `1` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`, found `\"` at line 1 column 8"},
        {"{\n  \"a\": 01\n}", "invalid number: leading zero, found `1` at line 2 column 9"},
        {"-", "invalid number: expected a digit, found end of input at line 1 column 2"},
        {"1.", "invalid number: expected a digit after `.`, found end of input at line 1 column 3"},
        {"1e+", "invalid number: expected a digit in the exponent, found end of input at line 1 column 4"},
        {"[1x]", "invalid number: unexpected character, found `x` at line 1 column 3"},
        {"tru", "invalid literal, expected `true` at line 1 column 1"},
        {"[nul]", "invalid literal, expected `null` at line 1 column 2"},
        {"[1] x", "trailing characters, found `x` at line 1 column 5"},
        {"[1]//", "trailing characters, found `/` at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected a value, found U+FEFF at line 1 column 1"},
        {"\"abc", "unterminated string at line 1 column 5"},
        {"\"a\tb\"", "unescaped control character in string, found U+0009 at line 1 column 3"},
        {"\"\\x\"", "invalid escape, found `x` at line 1 column 2"},
        {"\"\\u12\"", "invalid escape: expected four hexadecimal digits after `\\u` at line 1 column 2"},
        {"\"\\ud800\"", "lone surrogate in string at line 1 column 2"},
        {"\"\\ud800\\u0041\"", "lone surrogate in string at line 1 column 2"},
        {"\"\\udc00\"", "lone surrogate in string at line 1 column 2"},
        {"[\"ok\",\n \"\xC3\xA9\xFF\"]", "invalid UTF-8 in string, found byte 0xFF at line 2 column 5"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string, found byte 0xED at line 1 column 2"},
        {"[1]\r\n]", "trailing characters, found `]` at line 2 column 1"},
    };
    for (const auto& [input, text] : cases) EXPECT_EQ(parse_error(input), text) << input;
}

TEST(JsonReader, NestingLimit) {
    // Exactly `max_depth` arrays inside each other, which is the deepest input still accepted. The
    // expected messages spell out 128 and 129, so they have to change together with the constant.
    const std::string deepest = std::string(json::max_depth, '[') + std::string(json::max_depth, ']');
    EXPECT_TRUE(json::parse(deepest));
    const std::string too_deep = "[" + deepest + "]";
    // Column 129 is the first bracket beyond the limit, so the fault is reported on the way in,
    // before a closing bracket is seen.
    EXPECT_EQ(parse_error(too_deep), "nesting deeper than 128 levels at line 1 column 129");
    // The cursor must stop at the same bracket as the parser, since skipping a value also has to
    // follow its nesting.
    json::Reader reader(too_deep);
    EXPECT_EQ(reader.skip_value().error(), "nesting deeper than 128 levels at line 1 column 129");
}

TEST(JsonReader, DecodesStrings) {
    // In a raw string literal the backslashes reach the reader unchanged, so it is the reader and
    // not the compiler that decodes the escapes.
    const std::string bytes =
        R"(["plain text that is long enough", "esc\"aped\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00\u0000"])";
    json::Reader reader(bytes);
    ASSERT_TRUE(reader.begin_array("a sequence"));
    bool more = false;
    std::string text;
    ASSERT_TRUE(reader.next_element(more));
    ASSERT_TRUE(reader.read_string(text));
    EXPECT_EQ(text, "plain text that is long enough");
    ASSERT_TRUE(reader.next_element(more));
    ASSERT_TRUE(reader.read_string(text));
    EXPECT_EQ(text, "esc\"aped\\/\b\f\n\r\t");
    // Starts with other content to show that `read_string` replaces the string and does not append
    // to it.
    std::string owned = "previous content";
    ASSERT_TRUE(reader.next_element(more));
    ASSERT_TRUE(reader.read_string(owned));
    EXPECT_EQ(owned, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s + '\0');
    // The call that finds no further element still succeeds and reports the end through `more`. It
    // also takes the closing bracket, which is why `finish` can follow directly.
    ASSERT_TRUE(reader.next_element(more));
    EXPECT_FALSE(more);
    EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, UnsignedIntegersAreRangeCheckedAndWhole) {
    struct Case {
        std::string input;
        // Selects the read call below: 32 and 64 have their own branches, and other values go to
        // the 128-bit one.
        int bits;
        std::string outcome;  // the value in decimal, or the error text
    };
    const std::string u128_max = "340282366920938463463374607431768211455";
    // The pairs sit on both sides of each limit: 4294967295 fits 32 bits and 4294967296 does not.
    // A whole number that does not fit, including `-0`, is an "invalid value", while `1.0` and
    // `1e2` are an "invalid type" although they equal whole numbers. Long strings are cut in the
    // message: 60 letters are shown as 48 and three dots.
    const Case cases[] = {
        {"0", 32, "0"},
        {" 4294967295 ", 32, "4294967295"},
        {"4294967296", 32,
         "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 column 1"},
        {"18446744073709551615", 64, "18446744073709551615"},
        {"18446744073709551616", 64,
         "invalid value: integer `18446744073709551616`, expected an unsigned 64-bit integer at line 1 column 1"},
        {u128_max, 128, u128_max},
        {"340282366920938463463374607431768211456", 128,
         "invalid value: integer `340282366920938463463374607431768211456`, expected an unsigned 128-bit integer at "
         "line 1 column 1"},
        {"-1", 64, "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 1"},
        {"-0", 64, "invalid value: integer `-0`, expected an unsigned 64-bit integer at line 1 column 1"},
        {"1.0", 64, "invalid type: number `1.0`, expected an unsigned 64-bit integer at line 1 column 1"},
        {"1e2", 32, "invalid type: number `1e2`, expected an unsigned 32-bit integer at line 1 column 1"},
        {"\"5\"", 64, "invalid type: string \"5\", expected an unsigned 64-bit integer at line 1 column 1"},
        {"null", 64, "invalid type: null, expected an unsigned 64-bit integer at line 1 column 1"},
        {"true", 64, "invalid type: boolean `true`, expected an unsigned 64-bit integer at line 1 column 1"},
        {"[1]", 64, "invalid type: sequence, expected an unsigned 64-bit integer at line 1 column 1"},
        {"{}", 128, "invalid type: map, expected an unsigned 128-bit integer at line 1 column 1"},
        {"012", 64, "invalid number: leading zero, found `1` at line 1 column 2"},
        {"\"\\q\"", 64, "invalid escape, found `q` at line 1 column 2"},  // a malformed value reports its own fault
        {"\"" + std::string(60, 'a') + "\"", 64,
         "invalid type: string \"" + std::string(48, 'a') +
             "...\", expected an unsigned 64-bit integer at line 1 column 1"},
    };
    for (const Case& c : cases) {
        json::Reader reader(c.input);
        std::string outcome;
        if (c.bits == 32) {
            std::uint32_t value = 0;
            Status status = reader.read_u32(value);
            outcome = status ? std::to_string(value) : status.error();
        } else if (c.bits == 64) {
            std::uint64_t value = 0;
            Status status = reader.read_u64(value);
            outcome = status ? std::to_string(value) : status.error();
        } else {
            json::uint128 value = 0;
            Status status = reader.read_u128(value);
            // `std::to_string` has no 128-bit overload, so the writer produces the decimal text.
            // These rows therefore depend on `Writer::u128` as well, which has its own checks in
            // the writer tests.
            outcome = status ? json::Writer().u128(value).text() : status.error();
        }
        EXPECT_EQ(outcome, c.outcome) << c.input;
    }
}

TEST(JsonReader, OtherScalars) {
    json::Reader booleans("[true, false, 1, null]");
    // Starts false, then reads true and then false, so both reads have to change the variable and
    // one that stored nothing would be noticed.
    bool flag = false;
    bool more = false;
    ASSERT_TRUE(booleans.begin_array("a sequence"));
    ASSERT_TRUE(booleans.next_element(more));
    ASSERT_TRUE(booleans.read_bool(flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(booleans.next_element(more));
    ASSERT_TRUE(booleans.read_bool(flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(booleans.next_element(more));
    // The position is that of the offending element, not of the array: `[true, false, ` takes 14
    // bytes, so the `1` is at column 15.
    EXPECT_EQ(booleans.read_bool(flag).error(), "invalid type: integer `1`, expected a boolean at line 1 column 15");

    double number = 0;
    json::Reader integer("7");
    ASSERT_TRUE(integer.read_double(number));
    EXPECT_EQ(number, 7.0);
    json::Reader fraction("-0.35e1");
    ASSERT_TRUE(fraction.read_double(number));
    // Exact comparison is right here, because -3.5 has an exact binary form and a correctly
    // rounded conversion must hit it.
    EXPECT_EQ(number, -3.5);
    // The largest finite double is about 1.8e308, so this number has no finite value. It is
    // refused and not turned into infinity.
    json::Reader huge("1e400");
    EXPECT_EQ(huge.read_double(number).error(), "number `1e400` out of range at line 1 column 1");
    json::Reader text("\"0.5\"");
    EXPECT_EQ(text.read_double(number).error(), "invalid type: string \"0.5\", expected a number at line 1 column 1");

    json::Reader nulls(" null");
    EXPECT_TRUE(nulls.skip_null());
    EXPECT_TRUE(nulls.finish());
    json::Reader not_null("nil");
    EXPECT_FALSE(not_null.skip_null());
    // A failed `skip_null` consumes nothing, so a caller can try it first and then read an
    // ordinary value from the same place. The input shares its first letter with `null`, so
    // looking at that letter alone would not be enough.
    EXPECT_EQ(not_null.offset(), 0u);
}

TEST(JsonRecord, ObjectForm) {
    // Unknown keys are skipped, but their values must still be valid JSON, as the `[1,]` row
    // shows. A duplicate is reported at the opening quote of the second key, and a missing field
    // at the closing brace, the first point where its absence is certain: `{"x": 1}` is 8 bytes
    // long, hence column 8.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"x": 3, "name": "a"})", "ok 3 a false"},
        {R"({"name": "a", "flag": true, "x": 3})", "ok 3 a true"},
        {R"({"x": 3, "extra": {"deep": [1, {"x": "not ours"}]}, "name": "a", "more": null})", "ok 3 a false"},
        {R"({"\u0078": 3, "n\u0061me": "a"})", "ok 3 a false"},  // keys compare after decoding
        {R"({"x": 1, "name": "a", "x": 2})", "duplicate field `x` at line 1 column 23"},
        {"{\"x\": 1,\n \"flag\": true,\n \"flag\": true, \"name\": \"a\"}",
         "duplicate field `flag` at line 3 column 2"},
        {R"({"X": 1, "Name": "a"})", "missing field `x` at line 1 column 21"},  // case counts
        {R"({"flag": false})", "missing field `x` at line 1 column 15"},
        {R"({"x": 1})", "missing field `name` at line 1 column 8"},
        {R"({})", "missing field `x` at line 1 column 2"},
        {R"({"x": -1, "name": "a"})",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 7"},
        {R"({"x": 1, "name": null})", "invalid type: null, expected a string at line 1 column 18"},
        {R"({"x": 1, "name": "a", "flag": 0})", "invalid type: integer `0`, expected a boolean at line 1 column 31"},
        {R"({"x": 1, "name": "a", "skipped": [1,]})", "expected a value, found `]` at line 1 column 37"},
        {R"({"x": 1, "name": "a"} {})", "trailing characters, found `{` at line 1 column 23"},
        {R"("x")", "invalid type: string \"x\", expected struct Point at line 1 column 1"},
        {R"(null)", "invalid type: null, expected struct Point at line 1 column 1"},
        {R"(12)", "invalid type: integer `12`, expected struct Point at line 1 column 1"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(point_outcome(input), outcome) << input;
}

TEST(JsonRecord, PositionalForm) {
    // Only the trailing optional field may be left out, so two or three elements are accepted, yet
    // the length message names all 3. Too few elements are reported at the closing bracket, and a
    // surplus one at its own first byte, column 16 for the `4`.
    const std::pair<std::string, std::string> cases[] = {
        {R"([3, "a"])", "ok 3 a false"},
        {R"([3, "a", true])", "ok 3 a true"},
        {"[\n 3 ,\n \"a\" ,\n true\n]", "ok 3 a true"},
        {R"([3])", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
        {R"([])", "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
        {R"([3, "a", true, 4])",
         "invalid length: too many elements, expected struct Point with 3 elements at line 1 column 16"},
        {R"([3, "a", true,])", "expected a value, found `]` at line 1 column 15"},
        {R"(["a", 3])", "invalid type: string \"a\", expected an unsigned 64-bit integer at line 1 column 2"},
    };
    for (const auto& [input, outcome] : cases) EXPECT_EQ(point_outcome(input), outcome) << input;
}

TEST(JsonRecord, ListsAndMaps) {
    std::vector<Point> points;
    json::Reader list(R"([{"x": 1, "name": "a"}, [2, "b", true]])");
    // `emplace_back` returns a reference into the vector that a later growth may invalidate. That
    // does no harm here, because it is used only while this one element is read. The two elements
    // use the object and the positional form, which may be mixed in one list.
    ASSERT_TRUE(json::read_array(list, [&](json::Reader& r) { return read_point(r, points.emplace_back()); }));
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].name, "b");
    EXPECT_TRUE(points[1].flag);

    json::Reader not_a_list(R"({"x": 1})");
    EXPECT_EQ(json::read_array(not_a_list, [](json::Reader& r) { return r.skip_value(); }).error(),
              "invalid type: map, expected a sequence at line 1 column 1");

    // An escaped outer key stays valid while its value, itself holding escaped keys, is read.
    std::vector<std::pair<std::string, std::uint64_t>> members;
    json::Reader map(R"({"k\u00e9y": {"\u0078": 5, "name": "n"}, "plain": [6, "m"]})");
    ASSERT_TRUE(json::read_map(map, [&](std::string_view key, json::Reader& r) {
        Point point;
        Status status = read_point(r, point);
        members.emplace_back(std::string(key), point.x);
        return status;
    }));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], std::make_pair("k\xC3\xA9y"s, std::uint64_t{5}));
    EXPECT_EQ(members[1], std::make_pair("plain"s, std::uint64_t{6}));
}

// The typed accessors answer with an empty optional or a null pointer when the kind or range does
// not fit, and `find` gives a null pointer for an absent key. The document has
// 18446744073709551616, one more than the largest 64-bit integer, so `as_u64` has no answer for
// it.
TEST(JsonValue, ParsesAndAnswersTypedQuestions) {
    auto value = json::parse(R"({"on": true, "volume": 0.5, "n": 3, "neg": -1, "frac": 1.5, "big": 18446744073709551616,
                                 "code": "en", "list": [null, {}], "code": "de"})");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->find("on")->as_bool(), true);
    EXPECT_EQ(value->find("volume")->as_double(), 0.5);
    EXPECT_EQ(value->find("n")->as_u64(), 3u);
    EXPECT_EQ(value->find("n")->as_double(), 3.0);
    EXPECT_EQ(value->find("neg")->as_u64(), std::nullopt);
    EXPECT_EQ(value->find("frac")->as_u64(), std::nullopt);
    EXPECT_EQ(value->find("big")->as_u64(), std::nullopt);
    EXPECT_EQ(*value->find("code")->as_string(), "de");  // the last of a repeated key, as JSON.parse keeps
    EXPECT_EQ(value->find("on")->as_string(), nullptr);
    EXPECT_EQ(value->find("volume")->as_bool(), std::nullopt);
    EXPECT_EQ(value->find("missing"), nullptr);
    EXPECT_EQ(value->find("list")->items.size(), 2u);
    // Writing keeps more than lookup shows: members stay in source order, both `code` entries
    // survive, and the large integer comes back digit for digit instead of in the form of a
    // rounded double.
    EXPECT_EQ(
        json::Writer().value(*value).take(),
        R"({"on":true,"volume":0.5,"n":3,"neg":-1,"frac":1.5,"big":18446744073709551616,"code":"en","list":[null,{}],"code":"de"})");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
    // Both layouts run the same calls, so the expected texts may differ only in white space. The
    // calls name no commas or indentation; the writer works these out from the nesting. Empty
    // containers stay on one line even in the pretty layout.
    const auto build = [](json::Layout layout) {
        json::Writer writer(layout);
        writer.begin_object()
            .key("a")
            .u64(1)
            .key("empty_object")
            .begin_object()
            .end_object()
            .key("empty_list")
            .begin_array()
            .end_array()
            .key("list")
            .begin_array()
            .u64(1)
            .begin_object()
            .key("b")
            .null()
            .end_object()
            .string("x")
            .end_array()
            .key("nested")
            .begin_object()
            .key("c")
            .boolean(false)
            .end_object()
            .end_object();
        return writer.take();
    };
    EXPECT_EQ(build(json::Layout::compact),
              R"({"a":1,"empty_object":{},"empty_list":[],"list":[1,{"b":null},"x"],"nested":{"c":false}})");
    EXPECT_EQ(build(json::Layout::pretty),
              "{\n"
              "  \"a\": 1,\n"
              "  \"empty_object\": {},\n"
              "  \"empty_list\": [],\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": null\n"
              "    },\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"c\": false\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::Writer(json::Layout::pretty).begin_object().end_object().text(), "{}");
    // Inverting a 128-bit zero sets all bits, giving the largest value, 2^128 - 1.
    EXPECT_EQ(json::Writer().u128(~json::uint128{0}).text(), "340282366920938463463374607431768211455");
    // Either side of the 64-bit boundary, where the digits come by another way.
    EXPECT_EQ(json::Writer().u128(json::uint128{0}).text(), "0");
    EXPECT_EQ(json::Writer().u128(json::uint128{~std::uint64_t{0}}).text(), "18446744073709551615");
    // The 64-bit maximum is widened before 1 is added. Added to the 64-bit value, it would wrap
    // round to 0.
    EXPECT_EQ(json::Writer().u128(json::uint128{~std::uint64_t{0}} + 1).text(), "18446744073709551616");
}

TEST(JsonWriter, StringEscapesReadBack) {
    const std::string text = "q\" b\\ s/ \b\f\n\r\t \x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80"s + '\0';
    const std::string written = json::Writer().string(text).take();
    // Only what JSON requires is escaped: the quote, the backslash and control characters below
    // 0x20, with the short form where one exists. The slash, byte 0x7F and multi-byte UTF-8 pass
    // through unchanged.
    EXPECT_EQ(written, "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\\u0000\"");
    json::Reader reader(written);
    std::string back;
    ASSERT_TRUE(reader.read_string(back));
    EXPECT_EQ(back, text);
}

TEST(JsonWriter, DoublesInTheShortestFormThatReadsBack) {
    // Whole numbers keep a `.0`, and the sign of negative zero survives. The rows place the change
    // to exponent form between 9.5e-6 and 1e-5 at the low end, and between 1e15 and 1e16 at the
    // high end. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself is
    // already rounded to the even neighbour. JSON has no infinity or NaN, hence `null`.
    const std::pair<double, std::string> cases[] = {
        {0.35, "0.35"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e16, "1e16"},
        {1e-5, "0.00001"},
        {9.5e-6, "9.5e-6"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1.25e16, "1.25e16"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json::Writer().f64(value).text(), text) << text;

    // A fixed seed gives the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 20000; ++i) {
        // Random bits reach the whole range of exponents, very small and very large, which random
        // numbers from an interval would hardly do. About one pattern in 2048 is an infinity or
        // NaN; these are skipped, as they are written as `null`.
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) continue;
        const std::string written = json::Writer().f64(value).take();
        json::Reader reader(written);
        double back = 0;
        ASSERT_TRUE(reader.read_double(back)) << written;
        // Compares bits and not values, because `==` would accept 0.0 for -0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << written;
    }
}
