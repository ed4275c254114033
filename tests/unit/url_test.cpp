// The WHATWG URL parser against the web-platform-tests URL suite, plus the record's fields.

#include "url.hpp"

#include <brelix/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using brelix::app::parse_url;
using brelix::app::serialize_path;
using brelix::app::serialize_url;
using brelix::app::Url;

// One object of a suite file: its text members, whether its base is null, whether it must fail.
struct Case {
    std::map<std::string, std::string> text;  // string members
    bool base_is_null = true;
    bool failure = false;
};

// The suite writes a few lone surrogates (an escaped D900), which a browser turns into U+FFFD before it
// parses the URL; the product's JSON reader refuses them, so they become escaped FFFDs first.
std::string with_lone_surrogates_replaced(const std::string& text) {
    const auto unit_at = [&](std::size_t at) -> std::optional<unsigned long> {
        if (at + 6 > text.size() || text.compare(at, 2, "\\u") != 0) return std::nullopt;
        return std::stoul(text.substr(at + 2, 4), nullptr, 16);
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            out += text[at++];
            continue;
        }
        const auto unit = unit_at(at);
        if (unit && *unit >= 0xd800 && *unit <= 0xdbff) {
            const auto low = unit_at(at + 6);
            if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                out.append(text, at, 12);
                at += 12;
                continue;
            }
        }
        if (unit && *unit >= 0xd800 && *unit <= 0xdfff) {
            out += "\\ufffd";
            at += 6;
            continue;
        }
        out.append(text, at, 2);  // any other escape, "\\" among them, as it stands
        at += 2;
    }
    return out;
}

// The objects of a suite file, read by the product's JSON reader; the comment lines between
// them are left out.
std::vector<Case> read_suite(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    auto document = brelix::common::json::parse(with_lone_surrogates_replaced(bytes.str()));
    if (!document) throw std::runtime_error(path + ": " + document.error());
    std::vector<Case> cases;
    for (const brelix::common::json::Value& item : document->items) {
        if (item.type != brelix::common::json::Type::object) continue;
        Case c;
        for (const brelix::common::json::Member& member : item.members) {
            if (member.value.type == brelix::common::json::Type::string) {
                c.text[member.key] = member.value.text;
                if (member.key == "base") c.base_is_null = false;
            } else if (member.key == "failure" && member.value.type == brelix::common::json::Type::boolean) {
                c.failure = member.value.boolean;
            }
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

const std::vector<Case>& suite() {
    static const std::vector<Case> cases = read_suite(BRELIX_TESTDATA_DIR "/wpt-url/urltestdata.json");
    return cases;
}

// Compares one parse with the suite's expectation; an empty answer means it matched.
std::string mismatch(const Case& c, const brelix::Result<Url>& parsed) {
    if (c.failure) return parsed ? "accepted as " + serialize_url(*parsed) : "";
    if (!parsed) return "refused: " + parsed.error();
    const Url& url = *parsed;
    std::string port = url.port ? std::to_string(*url.port) : "";
    std::string search = url.query && !url.query->empty() ? "?" + *url.query : "";
    std::string hash = url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
    const std::pair<const char*, std::string> fields[] = {
        {"href", serialize_url(url)},
        {"protocol", url.scheme + ":"},
        {"username", url.username},
        {"password", url.password},
        {"hostname", url.host.value_or("")},
        {"port", port},
        {"pathname", serialize_path(url)},
        {"search", search},
        {"hash", hash},
    };
    for (const auto& [name, actual] : fields) {
        auto expected = c.text.find(name);
        if (expected != c.text.end() && expected->second != actual)
            return std::string(name) + " is '" + actual + "', expected '" + expected->second + "'";
    }
    // The href must read back as the same URL, or a second parse would open something else.
    auto reparsed = parse_url(serialize_url(url));
    if (!reparsed || !(*reparsed == url)) return "the href does not read back as the same URL";
    return "";
}

TEST(WptUrl, AbsoluteInputsMatchTheSuite) {
    int run = 0, passed = 0;
    for (const Case& c : suite()) {
        if (!c.base_is_null) continue;
        ++run;
        std::string problem = mismatch(c, parse_url(c.text.at("input")));
        if (problem.empty())
            ++passed;
        else
            ADD_FAILURE() << "input '" << c.text.at("input") << "': " << problem;
    }
    std::cout << "[ wpt-url  ] absolute inputs: " << passed << " of " << run << " pass\n";
    EXPECT_GT(run, 500);
}

TEST(WptUrl, RelativeInputsMatchTheSuite) {
    int run = 0, passed = 0;
    for (const Case& c : suite()) {
        if (c.base_is_null) continue;
        ++run;
        auto base = parse_url(c.text.at("base"));
        ASSERT_TRUE(base) << "base '" << c.text.at("base") << "': " << base.error();
        std::string problem = mismatch(c, parse_url(c.text.at("input"), &*base));
        if (problem.empty())
            ++passed;
        else
            ADD_FAILURE() << "input '" << c.text.at("input") << "' on '" << c.text.at("base") << "': " << problem;
    }
    std::cout << "[ wpt-url  ] inputs with a base: " << passed << " of " << run << " pass\n";
}

// The suite's data is newer than this system's ICU (Unicode 15.0): for characters assigned later,
// and the few whose UTS #46 status changed since, a different answer is expected here.
bool has_character_newer_than_icu(std::string_view utf8) {
    static constexpr std::pair<UChar32, UChar32> changed_since[] = {
        {0x04c0, 0x04c0},   {0x10a0, 0x10c5},   {0x10c7, 0x10c7},   {0x10cd, 0x10cd},   {0x115f, 0x1160},
        {0x17b4, 0x17b5},   {0x1e9e, 0x1e9e},   {0x2132, 0x2132},   {0x2183, 0x2183},   {0x3164, 0x3164},
        {0xffa0, 0xffa0},   {0x1d173, 0x1d17a}, {0x2f868, 0x2f868}, {0x2f874, 0x2f874}, {0x2f91f, 0x2f91f},
        {0x2f95f, 0x2f95f}, {0x2f9bf, 0x2f9bf},
    };
    for (int32_t i = 0; i < static_cast<int32_t>(utf8.size());) {
        UChar32 c;
        U8_NEXT(utf8.data(), i, static_cast<int32_t>(utf8.size()), c);
        if (c >= 0 && u_charType(c) == U_UNASSIGNED && !(c >= 0xe0100 && c <= 0xe01ef)) return true;
        for (auto [first, last] : changed_since)
            if (c >= first && c <= last) return true;
    }
    return false;
}

// Host conversion through UTS #46, as the suite runs it: "https://" + input + "/x".
TEST(WptUrl, DomainsMatchTheIdnaSuite) {
    int run = 0, passed = 0, newer = 0;
    for (const Case& c : read_suite(BRELIX_TESTDATA_DIR "/wpt-url/IdnaTestV2.json")) {
        const std::string& input = c.text.at("input");
        if (input.empty()) continue;  // "https:///x" would test the authority, not a host
        ++run;
        auto expected = c.text.find("output");
        auto url = parse_url("https://" + input + "/x");
        std::string problem;
        if (expected == c.text.end() && url) problem = "accepted as " + serialize_url(*url);
        if (expected != c.text.end() && !url) problem = "refused: " + url.error();
        if (expected != c.text.end() && url && serialize_url(*url) != "https://" + expected->second + "/x")
            problem = "href is " + serialize_url(*url);
        if (problem.empty())
            ++passed;
        else if (has_character_newer_than_icu(input))
            ++newer;
        else
            ADD_FAILURE() << "input '" << input << "': " << problem;
    }
    std::cout << "[ wpt-url  ] IDNA domains: " << passed << " of " << run << " pass, " << newer
              << " differ by a newer Unicode version than this ICU's\n";
}

// Each UTS #46 option the standard sets, shown by a host that only that option decides.
TEST(Url, DomainToAsciiUsesTheStandardsOptions) {
    const std::string long_label(70, 'x');
    const struct {
        std::string input;
        std::optional<std::string> href;  // none: refused
    } cases[] = {
        {"https://fa\u00df.example/", "https://xn--fa-hia.example/"},                  // non-transitional: ß kept
        {"https://\u05d0\u05d1.example/", "https://xn--4dbc.example/"},                // a right-to-left label
        {"https://\u05d0a.example/", std::nullopt},                                    // CheckBidi
        {"https://a\u200db.example/", std::nullopt},                                   // CheckJoiners
        {"https://-\u00e9-.example/", "https://xn-----bja.example/"},                  // CheckHyphens off
        {"https://\u00e9\uff3f.example/", "https://xn--_-9fa.example/"},               // UseSTD3ASCIIRules off
        {"https://\u00e9" + long_label + "/", "https://xn--" + long_label + "-9cg/"},  // VerifyDnsLength off
        {"https://EXAMPLE.com./", "https://example.com./"},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://exa%00mple.com/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url) << c.input << " accepted as " << serialize_url(*url);
            continue;
        }
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(serialize_url(*url), *c.href);
    }
}

TEST(Url, RecordHoldsNormalisedParts) {
    auto url = parse_url(" HTTPS://Us%65r:p@ss@EXAMPLE.com:443/a/./b/%2E%2e/c?q r#f g\n");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "Us%65r");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, std::nullopt);
    EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(url->query, "q%20r");
    EXPECT_EQ(url->fragment, "f%20g");
    EXPECT_EQ(serialize_url(*url), "https://Us%65r:p%40ss@example.com/a/c?q%20r#f%20g");

    auto opaque = parse_url("mailto:Someone@Example.com");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->host, std::nullopt);
    EXPECT_EQ(opaque->opaque_path, "Someone@Example.com");
}

TEST(Url, RefusesTextThatIsNotUtf8) {
    for (std::string_view bytes : {"https://example.com/\xff", "https://ex\xc3(ample.com/", "https://\xed\xa0\x80/"}) {
        auto url = parse_url(bytes);
        ASSERT_FALSE(url) << bytes;
        EXPECT_EQ(url.error(), "invalid url: not utf-8");
    }
    // Percent-encoded ill-formed UTF-8 reaches the host parser, which must refuse it too.
    EXPECT_FALSE(parse_url("https://ex%ffample.com/"));
}

}  // namespace
