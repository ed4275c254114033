#include <brelix/text.hpp>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

using namespace std::string_literals;
using brelix::common::is_valid_utf8;
using brelix::common::quoted_form;
using brelix::common::to_lower;

TEST(Utf8, AcceptsWellFormedAndRefusesEveryIllFormedShape) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"\xC3\xA9t\xC3\xA9", true},  // été
        {"\xE2\x82\xAC", true},       // €
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
        {"\xEF\xBF\xBF", true},       // U+FFFF, a noncharacter but well-formed
        {"\x7F"s + "\0"s, true},      // DEL and NUL are ASCII
        {"\x80", false},              // stray continuation byte
        {"abcdefgh\xBF", false},      // after the eight-byte fast path
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong three-byte
        {"\xF0\x80\x80\xAF", false},  // overlong four-byte
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xED\xBF\xBF", false},      // surrogate U+DFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},  // lead byte that never occurs
        {"\xFF", false},
        {"\xE2\x82", false},   // cut short at the end
        {"\xE2\x82x", false},  // cut short before ASCII
        {"\xC3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << quoted_form(c.bytes);
}

TEST(ToLower, AppliesTheFullContextualMapping) {
    const std::pair<std::string, std::string> cases[] = {
        {"Data/Textures/HERO.PAK", "data/textures/hero.pak"},
        {"already/lower_case-1.txt", "already/lower_case-1.txt"},
        {"\xC3\x84pfel/\xC3\x9C"
         "BER",
         "\xC3\xA4pfel/\xC3\xBC"
         "ber"},                                                                   // Äpfel/ÜBER
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος, final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα, sigma not final
        {"\xCE\x9F\xCE\xA3/x", "\xCE\xBF\xCF\x82/x"},                              // a slash ends the word
        {"\xCE\x9F\xCE\xA3.txt", "\xCE\xBF\xCF\x83.txt"},                          // a dot is looked through: not final
        {"\xC4\xB0", "i\xCC\x87"},           // İ -> i + combining dot (full mapping)
        {"\xE1\xBA\x9E", "\xC3\x9F"},        // ẞ -> ß
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},    // fullwidth A -> fullwidth a
        {"Mixed\xC3\x89", "mixed\xC3\xA9"},  // ASCII prefix then non-ASCII
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << quoted_form(in);
}

TEST(ToLower, IgnoresTheProcessLocale) {
    // Turkish rules would turn "I" into a dotless i; paths must compare the same everywhere.
    const std::string saved = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    const std::string lower = to_lower("INDEX\xC3\x89");
    uloc_setDefault(saved.c_str(), &status);
    EXPECT_EQ(lower, "index\xC3\xA9");
}

TEST(ToLower, AsciiLowerIsIdentity) {
    EXPECT_EQ(to_lower("data/file_01.pak"), "data/file_01.pak");
    EXPECT_EQ(to_lower("data/File.pak"), "data/file.pak");
}

TEST(QuotedForm, EscapesOnlyWhatWouldBeInvisibleOrAmbiguous) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"Data/x.pak", R"("Data/x.pak")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {"nul\0here"s, R"("nul\0here")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"esc\x1b", R"("esc\u{1b}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"c1\xC2\x85", R"("c1\u{85}")"},  // NEL, a C1 control
        {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
         "\"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},   // letters stand
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},         // emoji stand
        {"e\xCC\x81", R"("e\u{301}")"},                       // combining acute accent
        {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},  // format character
        {"no\xC2\xA0"
         "break",
         R"("no\u{a0}break")"},  // a space other than U+0020
        {"line\xE2\x80\xA8sep", R"("line\u{2028}sep")"},
        {"private\xEE\x80\x80", R"("private\u{e000}")"},
        {"bad\xFF"
         "byte",
         R"("bad\u{fffd}byte")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out);
}

// Three figures in every unit, with rounding that carries into the next figure or unit.
TEST(ByteText, ThreeFiguresRoundedAsAsked) {
    using brelix::common::byte_text;
    using brelix::common::Rounding;
    const struct {
        std::uint64_t bytes;
        Rounding rounding;
        const char* text;
    } cases[] = {
        {0, Rounding::up, "0 bytes"},
        {999, Rounding::nearest, "999 bytes"},
        {1000, Rounding::down, "1.00 kB"},
        {2'700'000, Rounding::nearest, "2.70 MB"},
        {20'149'999, Rounding::nearest, "20.1 MB"},
        {201'000'000, Rounding::up, "201 MB"},
        {1'234'567'890, Rounding::down, "1.23 GB"},
        {1'234'567'890, Rounding::up, "1.24 GB"},
        {1'235'000'000, Rounding::nearest, "1.24 GB"},  // halves go up
        {9'999, Rounding::down, "9.99 kB"},
        {9'999, Rounding::up, "10.0 kB"},
        {99'950, Rounding::nearest, "100 kB"},
        {999'499, Rounding::nearest, "999 kB"},
        {999'500, Rounding::nearest, "1.00 MB"},
        {999'999, Rounding::down, "999 kB"},
        {UINT64_MAX, Rounding::down, "18.4 EB"},
        {UINT64_MAX, Rounding::up, "18.5 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(byte_text(c.bytes, c.rounding), c.text) << c.bytes;
}
