/*
 * Checks how the release manifest is read, written and validated, with the path, time and expiry
 * helpers that go with it. Small string builders assemble JSON that differs from a valid document
 * in one place. read_manifest takes it, and the result is reduced to "ok" or the exact error text,
 * so a changed wording or a changed order of checks fails a test. Other tests start from records,
 * pass them through write_manifest and compare what comes back. The order the cases pin down is
 * JSON syntax and types first, then the format number, the common file list, the languages, and
 * the launcher entry. The tests share only constant strings, so they can run in any order.
 */
#include <brelix/json.hpp>
#include <brelix/manifest.hpp>

#include <gtest/gtest.h>

#include <string>

using brelix::common::FileEntry;
using brelix::common::Lang;
using brelix::common::Launcher;
using brelix::common::Manifest;
using brelix::common::object_path;
using brelix::common::read_manifest;
using brelix::common::write_manifest;
namespace json = brelix::common::json;

namespace {

// A digest is 64 lower-case hex digits. This one serves wherever its value does not matter, and
// cutting or extending it gives digests of 63 and 65 digits.
const std::string hash_a(64, 'a');
// Its first two digits differ from each other and from those after them, so the folder prefix in
// the object path test can only match if it is cut from the right place.
const std::string hash_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Goes through the library's own writer, so quotes, backslashes and control characters in a test
// path arrive escaped and reach the path rules instead of failing as JSON. A raw byte such as 0xFF
// has to pass through unchanged, since a case below looks for it in the input.
std::string json_string(std::string_view text) { return json::Writer().string(text).take(); }

// The size is fixed at 1 and "once" is left out, so a reader has to fill in false for it.
std::string entry(std::string_view p, std::string_view h = hash_a) {
    return "{\"p\":" + json_string(p) + ",\"h\":" + json_string(h) + ",\"s\":1}";
}

// The code and name are quoted here, but `files` is pasted in as JSON text, so a caller passes a
// whole array such as "[" + entry("x") + "]".
std::string lang(std::string_view code, std::string_view name = "Name", std::string_view files = "[]") {
    return "{\"code\":" + json_string(code) + ",\"name\":" + json_string(name) + ",\"files\":" + std::string(files) +
           "}";
}

// The default language of `document`. It is needed because a manifest with an empty language list
// is refused, which would hide the error a case is after.
const std::string english = lang("en", "English");

// All four arguments are pasted in as raw JSON, so a case can put a value of the wrong type in any
// of these places. The member order matters too: several expected positions are found by searching
// for text such as a closing brace followed by "files".
std::string document(std::string_view files, std::string_view langs = "[" + english + "]",
                     std::string_view launcher = "", std::string_view format = "1") {
    std::string text = "{\"format\":" + std::string(format) + ",\"serial\":7,\"created\":\"2024-05-01\",";
    // An empty argument leaves the key out altogether; passing "null" writes the key with a null
    // value. The reader must treat both as no launcher.
    if (!launcher.empty()) text += "\"launcher\":" + std::string(launcher) + ",";
    return text + "\"files\":" + std::string(files) + ",\"langs\":" + std::string(langs) + "}";
}

// Success and failure share one string, so a table of cases can hold both and a wrong verdict
// shows the actual error text.
std::string outcome(std::string_view bytes) {
    auto manifest = read_manifest(bytes);
    return manifest ? "ok" : manifest.error();
}

// The reader's verdict on one list: the common files when `label` is "files", otherwise the files
// of the language `label`.
std::string list_outcome(const std::vector<FileEntry>& files, const std::string& label) {
    // The records are written out and read back, so the verdict comes from the reader's rules.
    Manifest manifest;
    manifest.format = 1;
    if (label == "files") {
        manifest.files = files;
        // A language with no files is added only so that the manifest is not refused for having
        // none; the list under test is the common one.
        manifest.langs.push_back(Lang{"en", "English", {}});
    } else {
        // Here the common list stays empty, so a duplicate can only come from within the
        // language's own list, and the error starts with its code.
        manifest.langs.push_back(Lang{label, "Name", files});
    }
    return outcome(write_manifest(manifest));
}

// Every message that names a path, for one path in the manifest's own list.
std::string path_outcome(std::string_view p) { return outcome(document("[" + entry(p) + "]")); }

}  // namespace

TEST(ReadManifest, ObjectFormIntoRecords) {
    const std::string bytes = R"({
  "format": 1,
  "serial": 42,
  "created": "2024-05-01T10:00:00Z",
  "launcher": {"version": "1.0.5", "h": ")" +
                              hash_b + R"(", "s": 0},
  "files": [
    {"p": "Brelix.exe", "h": ")" +
                              hash_a + R"(", "s": 1048576},
    {"p": "Data/setup.cfg", "h": ")" +
                              hash_b + R"(", "s": 3, "once": true}
  ],
  "langs": [
    {"code": "en", "name": "English", "files": []},
    {"code": "pt_br", "name": "Portugu\u00eas", "files": [{"p": "Data/Lang.pak", "h": ")" +
                              hash_a + R"(", "s": 18446744073709551615}]}
  ]
})";
    // Here and in other tests, success is asserted before the result is used, with the reader's
    // error as the message.
    auto manifest = read_manifest(bytes);
    ASSERT_TRUE(manifest) << manifest.error();
    Manifest expected;
    expected.format = 1;
    expected.serial = 42;
    expected.created = "2024-05-01T10:00:00Z";
    expected.launcher = Launcher{"1.0.5", hash_b, 0};
    expected.files = {FileEntry{"Brelix.exe", hash_a, 1048576, false}, FileEntry{"Data/setup.cfg", hash_b, 3, true}};
    expected.langs = {
        Lang{"en", "English", {}},
        Lang{"pt_br", "Portugu\xC3\xAAs", {FileEntry{"Data/Lang.pak", hash_a, 18446744073709551615u, false}}}};
    EXPECT_EQ(*manifest, expected);
}

// Takes one plain document as the base and compares every other spelling of it against those
// records, so an unknown key or the array form may not change any field.
TEST(ReadManifest, SkippedKeysDefaultsAndPositionalFormGiveTheSameRecords) {
    // The skipped value is nested and holds a "p" of its own. A reader that skipped only flat
    // values, or matched keys at any depth, would take that 2 for a path. It is put into the
    // manifest, a file entry and a language, since each kind of object has to skip it.
    const std::string extra = R"("zz":{"nested":[1,{"p":2}]})";
    const std::string plain = document("[" + entry("a.pak") + "]", "[" + english + "]");
    const std::string with_unknown_keys =
        R"({"format":1,)" + extra + R"(,"serial":7,"created":"2024-05-01","files":[{"p":"a.pak",)" + extra +
        R"(,"h":")" + hash_a + R"(","s":1}],"langs":[{)" + extra + R"(,"code":"en","name":"English","files":[]}]})";
    const std::string with_null_launcher = document("[" + entry("a.pak") + "]", "[" + english + "]", "null");
    // In the array form the place decides the field. The file entry has three values, so "once"
    // may be left off the end and reads as false.
    const std::string positional =
        R"([1, 7, "2024-05-01", null, [["a.pak", ")" + hash_a + R"(", 1]], [["en", "English", []]]])";
    // Three values are given, yet the error says length 4: a launcher left off the end counts as
    // null, and the first value truly missing is the file list. Column 20 is the closing bracket.
    const std::string positional_short = R"([1, 7, "2024-05-01"])";
    auto base = read_manifest(plain);
    ASSERT_TRUE(base) << base.error();
    EXPECT_FALSE(base->launcher);
    EXPECT_FALSE(base->files[0].once);
    for (const std::string& same : {with_unknown_keys, with_null_launcher, positional}) {
        auto other = read_manifest(same);
        ASSERT_TRUE(other) << same << ": " << other.error();
        EXPECT_EQ(*other, *base) << same;
    }
    EXPECT_EQ(outcome(positional_short),
              "manifest: invalid length 4, expected struct Manifest with 6 elements at line 1 column 20");

    // The positional form as documented: 1, 7, a string, null, an empty array, one language as an array.
    auto example = read_manifest(R"([1, 7, "", null, [], [["en", "English", []]]])");
    ASSERT_TRUE(example) << example.error();
    EXPECT_EQ(example->serial, 7u);
    EXPECT_EQ(example->created, "");
    EXPECT_FALSE(example->launcher);
    ASSERT_EQ(example->langs.size(), 1u);
    EXPECT_TRUE(example->files.empty());
}

// Each case has one JSON error and names the text where the reader must stop. A missing field is
// reported at the closing brace, because only there is it known to be absent: in
// {"format":1,"files":[],"langs":[]} that is column 34. A value of the wrong type is reported
// where the value starts.
TEST(ReadManifest, JsonStageTexts) {
    const std::string en = "[" + english + "]";
    // The launcher's closing brace is followed directly by "files" in `document`, which is how the
    // case tells that brace from the others.
    const std::string launcher_without_s = "{\"version\":\"1\",\"h\":\"" + hash_a + "\"}";
    struct Case {
        std::string input;
        std::string description;  // the reader's text before the position
        std::string spot;         // the position is where the last occurrence of this text starts
    };
    const Case cases[] = {
        {R"({"format":1,"serial":7,"created":"","files":[],"files":[],"langs":[]})", "duplicate field `files`",
         R"("files")"},
        {R"({"format":1,"files":[],"langs":[]})", "missing field `serial`", "}"},  // serial and created both absent
        {R"({"serial":1,"created":"","files":[],"langs":[]})", "missing field `format`", "}"},
        {R"({"Format":1,"serial":1,"created":"","files":[],"langs":[]})", "missing field `format`", "}"},
        {document("[]", en, "", "4294967296"),
         "invalid value: integer `4294967296`, expected an unsigned 32-bit integer", "4294967296"},
        {document("[]", en, "", "-1"), "invalid value: integer `-1`, expected an unsigned 32-bit integer", "-1"},
        {document("[]", en, "", "1.0"), "invalid type: number `1.0`, expected an unsigned 32-bit integer", "1.0"},
        {document("[]", en, "", "null"), "invalid type: null, expected an unsigned 32-bit integer", "null"},
        {document("null", en), "invalid type: null, expected a sequence", "null"},
        {document("[5]", en), "invalid type: integer `5`, expected struct FileEntry", "5"},
        {document("[\"a\"]", en), "invalid type: string \"a\", expected struct FileEntry", "\"a\""},
        {document("[]", "{}"), "invalid type: map, expected a sequence", "{}"},
        {document("[]", "[\"en\"]"), "invalid type: string \"en\", expected struct Lang", "\"en\""},
        {document("[]", en, "5"), "invalid type: integer `5`, expected struct Launcher", "5"},
        {document("[]", en, launcher_without_s), "missing field `s`", "},\"files\""},
        {document(R"([{"p":"a","h":"h","s":-5}])", en),
         "invalid value: integer `-5`, expected an unsigned 64-bit integer", "-5"},
        {document(R"([{"p":"a","h":"h","s":1,"once":"yes"}])", en), "invalid type: string \"yes\", expected a boolean",
         "\"yes\""},
        {document(R"([{"p":"a","h":"h","s":1,"once":null}])", en), "invalid type: null, expected a boolean", "null"},
        {document(R"([{"p":1,"h":"h","s":1}])", en), "invalid type: integer `1`, expected a string", "1,\"h\""},
        {document(R"([{"h":"h","s":1}])", en), "missing field `p`", "}],\"langs\""},
        {document(R"([["a","h"]])", en), "invalid length 2, expected struct FileEntry with 4 elements", "]]"},
        {document(R"([["a","h",1,true,0]])", en),
         "invalid length: too many elements, expected struct FileEntry with 4 elements", "0]]"},
        {document("[]", R"([["en"]])"), "invalid length 1, expected struct Lang with 3 elements", "]]"},
        {document("[]", en, R"(["1.0"])"), "invalid length 1, expected struct Launcher with 3 elements", "],\"files\""},
        {R"([1, 7, "", null, [], [], 0])",
         "invalid length: too many elements, expected struct Manifest with 6 elements", "0]"},
        {R"([1, 7, "x"])", "invalid length 4, expected struct Manifest with 6 elements", "]"},
        {R"([1, 7, "x", null])", "invalid length 4, expected struct Manifest with 6 elements", "]"},
        {R"([1])", "invalid length 1, expected struct Manifest with 6 elements", "]"},
        {"[]", "invalid length 0, expected struct Manifest with 6 elements", "]"},
        {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest", "\"manifest\""},
        {document("[" + entry("a\xFF") + "]", en), "invalid UTF-8 in string, found byte 0xFF", "\xFF"},
        // The JSON stage runs to the end before any rule is looked at.
        {document("[]", "[]", "", "2") + ",", "trailing characters, found `,`", ","},
    };
    for (const Case& c : cases) {
        // The last occurrence is taken because the text may also appear earlier: "5" is in the
        // created date as well, and a duplicate "files" is reported at its second key. Columns
        // count from 1, hence at + 1.
        const std::size_t at = c.input.rfind(c.spot);
        // Without this check a mistyped spot would give npos, and adding 1 would wrap it to column
        // 0 and blame the reader.
        ASSERT_NE(at, std::string::npos) << c.input;
        EXPECT_EQ(outcome(c.input), "manifest: " + c.description + " at line 1 column " + std::to_string(at + 1))
            << c.input;
    }
    // Empty input has no character to point at, so the position is where the first one would be.
    EXPECT_EQ(outcome(""), "manifest: expected a value, found end of input at line 1 column 1");
    // These two span several lines, which the table cannot express: each line break raises the
    // line number and starts the columns again at 1. The x follows one space on the third line,
    // hence column 2.
    EXPECT_EQ(outcome(document("[]", en) + "\n\n x"), "manifest: trailing characters, found `x` at line 3 column 2");
    EXPECT_EQ(outcome("[1,\n 7,\n \"\",\n null,\n [],\n [[\"en\",\"English\",[]]],\n]"),
              "manifest: expected a value, found `]` at line 7 column 1");
    // White space after the document is allowed, which write_manifest depends on, as its text ends
    // in a line break.
    EXPECT_EQ(outcome(document("[]", en) + " \r\n\t"), "ok");
}

// The length, 1 to 200 bytes, is judged first, then the components from left to right. Within one
// component the order is: empty, "." or "..", then a forbidden character, then a trailing dot or
// space, then a reserved name. So "CON./x" fails for its dot, not its name. A device name is
// matched on the text before the first dot, which is why "aux.tar.gz" is refused and ".con" is
// accepted. Messages quote the path with escapes, so a tab shows as \t.
TEST(ReadManifest, PathRules) {
    const std::string long_name = std::string(196, 'x') + ".pak";  // 200 bytes
    const std::pair<std::string, std::string> cases[] = {
        {long_name, "ok"},
        {"d/" + std::string(194, 'x') + ".pak", "ok"},
        {long_name + "x", "bad path length: \"" + long_name + "x\""},
        {"", "bad path length: \"\""},
        {"/a.pak", "bad path part in \"/a.pak\""},
        {"Data/", "bad path part in \"Data/\""},
        {"Data//a.pak", "bad path part in \"Data//a.pak\""},
        {"./a.pak", "bad path part in \"./a.pak\""},
        {"Data/../a.pak", "bad path part in \"Data/../a.pak\""},
        {".", "bad path part in \".\""},
        {"Data\\a.pak", "bad character in \"Data\\\\a.pak\""},
        {"c:/x", "bad character in \"c:/x\""},
        {"what?.txt", "bad character in \"what?.txt\""},
        {"a\tb", "bad character in \"a\\tb\""},
        {"a\x01z", "bad character in \"a\\u{1}z\""},
        {"a<b", "bad character in \"a<b\""},
        {"a>b", "bad character in \"a>b\""},
        {"say\"hi\"", "bad character in \"say\\\"hi\\\"\""},
        {"a|b", "bad character in \"a|b\""},
        {"*.pak", "bad character in \"*.pak\""},
        {"del\x7f.pak", "ok"},
        {"Donn\xC3\xA9"
         "es/\xE6\x97\xA5\xE6\x9C\xAC.pak",
         "ok"},
        {"readme.", "trailing dot or space in \"readme.\""},
        {"x ", "trailing dot or space in \"x \""},
        {"dir /x", "trailing dot or space in \"dir /x\""},
        {"...", "trailing dot or space in \"...\""},
        {"CON.txt", "reserved name in \"CON.txt\""},
        {"Lpt3", "reserved name in \"Lpt3\""},
        {"aux.tar.gz", "reserved name in \"aux.tar.gz\""},
        {"Data/nul", "reserved name in \"Data/nul\""},
        {"com9/x", "reserved name in \"com9/x\""},
        {"PRN", "reserved name in \"PRN\""},
        {"com0", "ok"},
        {"com10", "ok"},
        {"console.cfg", "ok"},
        {"nulx", "ok"},
        {".con", "ok"},
        {"lpt", "ok"},
        {"c\xC3\xB6m1", "ok"},  // only A-Z and a-z fold
        // The launcher's staging folder, in any letter case, and a file of its name.
        {".brelix-tmp/x.part", "reserved name in \".brelix-tmp/x.part\""},
        {".Brelix-TMP/a/b", "reserved name in \".Brelix-TMP/a/b\""},
        {".brelix-tmp", "reserved name in \".brelix-tmp\""},
        {"Data/.brelix-tmp/x", "ok"},
        {".brelix-tmpx/x", "ok"},
        {"brelix-tmp/x", "ok"},
        // One component is examined completely before the next, in rule order.
        {"a:/..", "bad character in \"a:/..\""},
        {"CON./x", "trailing dot or space in \"CON./x\""},
        {"CON/a:b", "reserved name in \"CON/a:b\""},
        {"../CON", "bad path part in \"../CON\""},
    };
    for (const auto& [p, text] : cases) EXPECT_EQ(path_outcome(p), text) << p;
}

// For one entry the path is checked first, then the digest, then whether it was listed before. So
// a repeated path with a bad digest reports the digest. The duplicate message names the later
// entry, in its own spelling.
TEST(ReadManifest, DigestAndDuplicateRules) {
    // Right length and valid hex, but in capitals: digests are not folded to lower case.
    const std::string upper(64, 'A');
    const std::string en = "[" + english + "]";
    // Paths are compared in lower case by Unicode rules. A capital sigma at the end of a word
    // becomes the final form, so the first spelling equals the second but not the third. Folding
    // letter by letter would get both cases wrong.
    const std::string sigma_upper = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/x";  // ΟΔΟΣ/x
    const std::string sigma_final = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/x";  // οδος/x
    const std::string sigma_plain = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83/x";  // οδοσ/x: not what ΟΔΟΣ maps to
    // Lists are separate: "x" in the common files, "X" in one language and "x" in another are all
    // accepted. Only a repeat within one list is refused.
    const std::pair<std::string, std::string> cases[] = {
        {document("[" + entry("Data/X.pak", upper) + "]"), "bad hash for Data/X.pak"},
        {document("[" + entry("Data/X.pak", hash_a.substr(1)) + "]"), "bad hash for Data/X.pak"},
        {document("[" + entry("Data/X.pak", hash_a + "a") + "]"), "bad hash for Data/X.pak"},
        {document("[" + entry("Data/X.pak", std::string(63, 'a') + "g") + "]"), "bad hash for Data/X.pak"},
        {document("[" + entry("a\tb", "x") + "]"), "bad character in \"a\\tb\""},  // path before digest
        {document("[" + entry("a\tb", "x") + "]", "[" + lang("en") + "]"), "bad character in \"a\\tb\""},
        {document("[" + entry("Data/A.pak") + "," + entry("data/b.pak") + "," + entry("data/a.PAK") + "]"),
         "files: data/a.PAK listed twice"},
        {document("[]", "[" + lang("en", "English", "[" + entry("X") + "," + entry("x") + "]") + "]"),
         "en: x listed twice"},
        {document("[" + entry(sigma_upper) + "," + entry(sigma_final) + "]"),
         "files: " + sigma_final + " listed twice"},
        {document("[" + entry(sigma_upper) + "," + entry(sigma_plain) + "]"), "ok"},
        {document("[" + entry("\xC3\x84.pak") + "," + entry("\xC3\xA4.PAK") + "]"), "files: \xC3\xA4.PAK listed twice"},
        {document("[" + entry("x") + "]",
                  "[" + lang("en", "E", "[" + entry("X") + "]") + "," + lang("de", "D", "[" + entry("x") + "]") + "]"),
         "ok"},
        {document("[" + entry("\xE2\x84\xAA.pak") + "," + entry("k.pak") + "]"),
         "files: k.pak listed twice"},  // Kelvin sign
        // Within a list the first problem in list order wins, whichever rule it breaks.
        {document("[" + entry("a") + "," + entry("A") + "," + entry("b?") + "]"), "files: A listed twice"},
        {document("[" + entry("a") + "," + entry("b?") + "," + entry("A") + "]"), "bad character in \"b?\""},
        {document("[" + entry("a") + "," + entry("A", "x") + "]"), "bad hash for A"},
        // Each list is checked before the next: the common list, then each language in order.
        {document("[" + entry("a") + "," + entry("A") + "]", "[" + lang("EN") + "]"), "files: A listed twice"},
        {document("[]", "[" + lang("en", "E", "[" + entry("a?") + "]") + "," + lang("e") + "]"),
         "bad character in \"a?\""},
    };
    for (const auto& [input, text] : cases) EXPECT_EQ(outcome(input), text) << input;
}

// A code has 2 to 8 characters, where hyphens, capitals and letters beyond ASCII are refused. A
// repeated code gets the same message as a malformed one. Names run to 40 bytes and launcher
// versions to 20, and neither may be empty. The launcher is looked at after the languages, so with
// both wrong the language is named.
TEST(ReadManifest, LanguageAndLauncherRules) {
    const std::string forty(40, 'n');
    // Twenty letters of two bytes each make exactly 40 bytes, the limit. One more "n" gives 41
    // bytes but only 21 letters, so a check that counted letters would wrongly accept it.
    const std::string forty_bytes_of_twenty_letters = [] {
        std::string name;
        for (int i = 0; i < 20; ++i) name += "\xC3\xA9";
        return name;
    }();
    const std::string launcher_ok = "{\"version\":\"1.0.5\",\"h\":\"" + hash_a + "\",\"s\":0}";
    const std::pair<std::string, std::string> cases[] = {
        {document("[]", "[]"), "no languages"},
        {document("[]", "[" + lang("en_us") + "]"), "ok"},
        {document("[]", "[" + lang("abcdefgh") + "]"), "ok"},
        {document("[]", "[" + lang("en") + "," + lang("en") + "]"), "bad language code \"en\""},
        {document("[]", "[" + lang("en-us") + "]"), "bad language code \"en-us\""},
        {document("[]", "[" + lang("EN") + "]"), "bad language code \"EN\""},
        {document("[]", "[" + lang("e") + "]"), "bad language code \"e\""},
        {document("[]", "[" + lang("abcdefghi") + "]"), "bad language code \"abcdefghi\""},
        {document("[]", "[" + lang("e\"n") + "]"), "bad language code \"e\\\"n\""},
        {document("[]", "[" + lang("\xC3\xA9n") + "]"), "bad language code \"\xC3\xA9n\""},
        {document("[]", "[" + lang("en", forty) + "]"), "ok"},
        {document("[]", "[" + lang("en", forty + "n") + "]"), "bad language name"},
        {document("[]", "[" + lang("en", forty_bytes_of_twenty_letters) + "]"), "ok"},
        {document("[]", "[" + lang("en", forty_bytes_of_twenty_letters + "n") + "]"), "bad language name"},
        {document("[]", "[" + lang("en", "") + "]"), "bad language name"},
        {document("[]", "[" + lang("e", "") + "]"), "bad language code \"e\""},  // code before name
        {document("[]", "[" + english + "]", launcher_ok), "ok"},
        {document("[]", "[" + english + "]", "{\"version\":\"\",\"h\":\"" + hash_a + "\",\"s\":1}"),
         "bad launcher entry"},
        {document("[]", "[" + english + "]",
                  "{\"version\":\"" + std::string(20, 'v') + "\",\"h\":\"" + hash_a + "\",\"s\":1}"),
         "ok"},
        {document("[]", "[" + english + "]",
                  "{\"version\":\"" + std::string(21, 'v') + "\",\"h\":\"" + hash_a + "\",\"s\":1}"),
         "bad launcher entry"},
        {document("[]", "[" + english + "]", "{\"version\":\"1\",\"h\":\"" + std::string(64, 'A') + "\",\"s\":1}"),
         "bad launcher entry"},
        {document("[]", "[" + lang("e") + "]", "{\"version\":\"\",\"h\":\"\",\"s\":1}"), "bad language code \"e\""},
        // The format comes first, whatever else is wrong.
        {document("[" + entry("") + "]", "[]", "{\"version\":\"\",\"h\":\"\",\"s\":1}", "2"),
         "unknown manifest format 2"},
        {document("[]", "[" + english + "]", "", "0"), "unknown manifest format 0"},
    };
    for (const auto& [input, text] : cases) EXPECT_EQ(outcome(input), text) << input;
}

// The first duplicate means the first entry that repeats an earlier one, not the one whose
// original comes first.
TEST(FileList, LargeListsFindTheFirstDuplicateInListOrder) {
    std::vector<FileEntry> files;
    for (int i = 0; i < 5000; ++i)
        files.push_back(FileEntry{"Data/File" + std::to_string(i) + ".pak", hash_a, 1, false});
    EXPECT_EQ(list_outcome(files, "files"), "ok");
    // File7 stands long before File4321 in the list, but the repeat of 4321 comes first and must
    // be the one named. The bad path at the end must not be reported either, as it comes later
    // still.
    files.push_back(FileEntry{"data/file4321.PAK", hash_a, 1, false});
    files.push_back(FileEntry{"DATA/FILE7.PAK", hash_a, 1, false});
    files.push_back(FileEntry{"bad?", hash_a, 1, false});
    EXPECT_EQ(list_outcome(files, "files"), "files: data/file4321.PAK listed twice");

    // The same through the reader, where entries are checked as they are read.
    std::string list = "[";
    // The list holds just its opening bracket until the first entry is added, so a size above 1
    // means a comma is due. Only the path is taken over; entry() supplies the same digest and size
    // the records have.
    for (const FileEntry& file : files) list += (list.size() > 1 ? "," : "") + entry(file.p);
    EXPECT_EQ(outcome(document(list + "]")), "files: data/file4321.PAK listed twice");
}

// Checking the same list twice must give the same answer. If the paths seen were kept from one
// call to the next, the second call would report a.pak as listed twice.
TEST(FileList, EachListStartsWithAnEmptySet) {
    const std::vector<FileEntry> files = {FileEntry{"a.pak", hash_a, 1, false}, FileEntry{"B.pak", hash_a, 2, true}};
    EXPECT_EQ(list_outcome(files, "files"), "ok");
    EXPECT_EQ(list_outcome(files, "files"), "ok");
    EXPECT_EQ(list_outcome({}, "en"), "ok");
    // The two entries differ in digest, size and "once", but the path alone decides that they are
    // duplicates.
    EXPECT_EQ(list_outcome({files[1], FileEntry{"b.PAK", hash_b, 0, false}}, "de"), "de: b.PAK listed twice");
}

// The digest's first two digits name the folder, and the file name keeps the whole digest,
// including those two.
TEST(ObjectPath, DigestPrefixAsFolder) {
    EXPECT_EQ(object_path(hash_b), "o/01/" + hash_b);
    EXPECT_EQ(object_path("ab" + std::string(62, 'c')), "o/ab/ab" + std::string(62, 'c'));
}

// The values are chosen to break a careless writer: the largest 64-bit serial, quotes inside a
// string, non-ASCII paths and names, and languages out of alphabetical order, which must keep
// their order.
TEST(WriteManifest, ReadsBackToTheSameRecords) {
    Manifest manifest;
    manifest.format = 1;
    manifest.serial = 18446744073709551615u;
    manifest.created = "2026-12-13 \"night\"";
    manifest.launcher = Launcher{"1.0.5", hash_b, 0};
    manifest.files = {FileEntry{"Brelix.exe", hash_a, 7, false}, FileEntry{"Config/Ünïcode ΣΑΣ.ini", hash_b, 0, true}};
    manifest.langs = {Lang{"th_th", "ไทย", {FileEntry{"Data/th.pak", hash_a, 1, false}}}, Lang{"en", "English", {}}};
    auto text = brelix::common::write_manifest(manifest);
    EXPECT_EQ(text.back(), '\n');
    auto read = read_manifest(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, manifest);
    // With the launcher gone, reading back must give no launcher, not one with empty fields.
    manifest.launcher.reset();
    EXPECT_EQ(read_manifest(brelix::common::write_manifest(manifest)).value(), manifest);
}

TEST(WriteManifest, ALargeManifestReadsBackWhole) {
    // Tens of thousands of entries: the lists then span megabytes, the size from which their
    // memory is laid out differently, and the read goes past several of its pages.
    Manifest manifest;
    manifest.format = 1;
    for (int i = 0; i < 60'000; ++i) {
        std::string h = std::to_string(i);
        // Pads the number on the left with "f" to 64 digits, so 12345 becomes 59 times "f" and
        // then 12345. Each entry gets its own valid digest, and entries that were swapped or
        // repeated on reading would show.
        h.insert(0, 64 - h.size(), 'f');
        manifest.files.push_back(FileEntry{"Data/Zone" + std::to_string(i % 97) + "/File" + std::to_string(i) + ".pak",
                                           h, static_cast<std::uint64_t>(i) * 4099, i % 13 == 0});
    }
    manifest.langs = {Lang{"en", "English", {}}, Lang{"de", "Deutsch", {FileEntry{"Data/de.pak", hash_a, 1, false}}}};
    // Fills the first language and not the last, so a second long list has to end correctly for
    // the short one after it to be read.
    for (int i = 0; i < 20'000; ++i)
        manifest.langs[0].files.push_back(FileEntry{"Data/en/" + std::to_string(i) + ".pak", hash_b, 1, false});
    auto read = read_manifest(write_manifest(manifest));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, manifest);

    // Repeats entry 7, which is in Zone7 because 7 % 97 is 7, in other letter case. Its original
    // is near the start and this is entry 60,001, so every path must still be remembered at the
    // end of a long list.
    manifest.files.push_back(FileEntry{"data/zone7/FILE7.pak", hash_b, 0, false});
    EXPECT_EQ(read_manifest(write_manifest(manifest)).error(), "files: data/zone7/FILE7.pak listed twice");
}

// The release time of an announced build: an object member only, written when there is one, and
// skipped by a reader that does not know it (it then reads as any other unknown key).
TEST(ReadManifest, ReleaseTimeIsAnOptionalObjectMember) {
    Manifest manifest;
    manifest.format = 1;
    manifest.serial = 2;
    manifest.langs = {Lang{"en", "English", {}}};
    // An unset time leaves the key out; it is not written as null.
    EXPECT_EQ(write_manifest(manifest).find("release_at"), std::string::npos);
    manifest.release_at = "2027-02-01T18:00:00Z";
    const std::string written = write_manifest(manifest);
    EXPECT_EQ(read_manifest(written).value(), manifest);
    // A reader must still accept a null here and take it as no time, unlike "once", where null is
    // an error.
    auto null_time = read_manifest(R"({"format":1,"serial":2,"created":"","files":[],"langs":[)" + english +
                                   R"(],"release_at":null})");
    ASSERT_TRUE(null_time) << null_time.error();
    EXPECT_FALSE(null_time->release_at);
    // The positional form keeps its six values.
    EXPECT_EQ(read_manifest(R"([1, 2, "", null, [], [["en", "English", []]], "2027-02-01T18:00:00Z"])").error(),
              "manifest: invalid length: too many elements, expected struct Manifest with 6 elements at line 1 "
              "column 47");
}

// The helper takes exactly one form, with two-digit fields, a "T" and a final "Z", and yields
// nothing for anything else.
TEST(ReleaseTime, SecondsOfThePublishersFormOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    };
    // The March 2000 case catches a wrong century rule: 10957 days to the start of 2000, plus 31
    // and 29, make 11017 days, or 951868800 seconds. Were 2000 not counted as a leap year, the
    // result would be a day short.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-02-01T18:00:00Z", 1801504800},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2000-03-01T00:00:00Z", 951868800},
        {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2027-02-01T24:00:00Z", std::nullopt},
        {"2027-02-01T18:00:00", std::nullopt},
        {"2027-02-01 18:00:00Z", std::nullopt},
        {"2027-2-01T18:00:00Z", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(brelix::common::utc_time_seconds(c.text), c.seconds) << c.text;
}

namespace {

// A manifest with one language and, when given, an expiry.
Manifest expiring(std::optional<std::string> expires) {
    Manifest manifest;
    manifest.format = 1;
    manifest.serial = 4;
    manifest.langs = {Lang{"en", "English", {}}};
    // Stored without any check, so a test can build a manifest with a malformed time and leave the
    // refusal to the reader.
    manifest.expires = std::move(expires);
    return manifest;
}

}  // namespace

// The expiry: an object member written only when set; a time of another form is refused with its
// own text, after the signature has held (read_manifest runs only then).
TEST(ReadManifest, ExpiryIsAnOptionalObjectMemberOfThePublishersForm) {
    EXPECT_EQ(write_manifest(expiring(std::nullopt)).find("expires"), std::string::npos);
    const Manifest manifest = expiring("2027-01-09T10:00:00Z");
    EXPECT_EQ(read_manifest(write_manifest(manifest)).value(), manifest);
    // An empty string counts as set: it is written and then refused, not taken for a missing
    // expiry. These texts lack the "manifest: " prefix and the position, since the JSON itself was
    // sound; a value of the wrong type, as in the next check, has both.
    for (const std::string bad : {"2027-01-09", "2027-01-09T10:00:00+01:00", "", "2027-13-01T00:00:00Z"})
        EXPECT_EQ(read_manifest(write_manifest(expiring(bad))).error(), "bad expiry time " + json_string(bad)) << bad;
    EXPECT_EQ(outcome(R"({"format":1,"serial":2,"created":"","files":[],"langs":[)" + english + R"(],"expires":7})"),
              "manifest: invalid type: integer `7`, expected a string at line 1 column 110");
}

// The current time is passed in, so the limits can be tested to the second without a clock. The
// last second of the tolerance is still accepted and the next one is not.
TEST(Expiry, TakenUntilTheToleranceHasPassed) {
    using brelix::common::check_expiry;
    using brelix::common::expiry_tolerance_seconds;
    const std::int64_t expires = *brelix::common::utc_time_seconds("2027-01-09T10:00:00Z");
    const Manifest manifest = expiring("2027-01-09T10:00:00Z");
    // The message gives the manifest's own expiry time, without the tolerance added.
    const std::string text = "the patch server's manifest expired at 2027-01-09T10:00:00Z; try again later";
    struct Case {
        std::int64_t now;
        bool taken;
    };
    const Case cases[] = {
        {expires - 86400, true},
        {expires, true},
        {expires + expiry_tolerance_seconds, true},  // a clock a little ahead
        {expires + expiry_tolerance_seconds + 1, false},
        {expires + 86400 * 365, false},
    };
    for (const Case& c : cases) {
        const auto status = check_expiry(manifest, c.now);
        EXPECT_EQ(bool(status), c.taken) << c.now - expires;
        if (!c.taken) {
            EXPECT_EQ(status.error(), text);
        }
    }
    EXPECT_TRUE(check_expiry(expiring(std::nullopt), expires * 2));  // a manifest without expiry never expires
}

// Going from text to seconds and back must give the same text. Year 0001 lies before 1970, so its
// count is negative, and its year must come back padded to four digits; 9999 is the last year that
// fits the form.
TEST(ReleaseTime, TextOfSecondsReadsBack) {
    for (const std::string text : {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "2000-03-01T00:00:00Z",
                                   "2027-01-09T10:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
        const auto seconds = brelix::common::utc_time_seconds(text);
        ASSERT_TRUE(seconds) << text;
        EXPECT_EQ(brelix::common::utc_time_text(*seconds), text);
    }
}
