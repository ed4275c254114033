/*
 * Checks how the saved state becomes JSON text, how that text is read back, and how it is kept in
 * launcher.json inside a folder. The first tests work on text alone: they compare exact bytes from
 * encode_saved and feed decode_saved good and broken input. The later ones give each test its own
 * temporary folder, plant or inspect files with the small helpers below, and go through
 * load_saved, write_saved and save_saved. The last group drives Process objects, where a change is
 * made in memory first, a save then merges it with the file, and known() gives the resulting state
 * to compare with what a new load reads.
 */
#include "saved.hpp"
#include "platform/file.hpp"
#include "test_files.hpp"
#include "test_saved.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using brelix::app::change_saved;
using brelix::app::decode_saved;
using brelix::app::encode_saved;
using brelix::app::load_saved;
using brelix::app::Rec;
using brelix::app::refresh_saved;
using brelix::app::save_saved;
using brelix::app::Saved;
using brelix::app::SavedChanges;
using brelix::app::SaveGate;
using brelix::app::TrustedKey;
using brelix::app::write_saved;
namespace fs = std::filesystem;

namespace {

// Sixty-four characters, the length of a SHA-256 in hex. Decoding does not insist on that length:
// the cases below also use "h1" and "h2" as hashes.
const std::string digest(64, 'a');

using brelix::test::record;
using Process = brelix::test::SavedProcess;
using brelix::test::TempDir;

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed by the
// end of the statement and the next line of a test can already read the bytes. Binary mode keeps
// line ends as given.
void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Tells a rewritten file from an untouched one even when the bytes are equal, since a save that
// renames a new file into place changes the inode. Gives 0 when the file's information cannot be
// had.
std::uint64_t get_inode(const fs::path& path) {
    auto info = brelix::app::platform::file_info(path);
    return info ? info->inode : 0;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

// Pins the layout byte for byte: two-space indents, members in a fixed order, an empty object for
// no files and no line end after the last brace. Any change here also makes existing files count
// as foreign text, which the next save rewrites.
TEST(SavedFile, DefaultRecordIsExactlyTheseBytes) {
    EXPECT_EQ(encode_saved(Saved{}),
              "{\n"
              "  \"serial\": 0,\n"
              "  \"lang\": \"\",\n"
              "  \"first_play_done\": false,\n"
              "  \"music\": true,\n"
              "  \"volume\": 0.35,\n"
              "  \"files\": {}\n"
              "}");
}

TEST(SavedFile, FilesLayoutInKeyByteOrder) {
    Saved saved;
    saved.serial = 12;
    saved.lang = "en";
    // Small enough to need an exponent, which must come out as 1e-7 and not in the padded form
    // 1e-07 that printf gives.
    saved.volume = 1e-7;
    // The last number is above 2^53, so passing it through a double would lose its final digits.
    saved.files["data/b.pak"] = Rec{digest, 5, 1'700'000'000'123'456'789};
    saved.files["\xC3\xA9t\xC3\xA9.txt"] = Rec{digest, 0, 0};  // non-ASCII sorts after ASCII
    // The largest values both numbers can hold, 2^64-1 and 2^128-1, to show that neither is cut or
    // rounded. The quotes in the path must be escaped. It is inserted last but written first,
    // because "data/a" sorts before "data/b".
    saved.files["data/a \"q\".pak"] = Rec{digest, 18446744073709551615u, ~brelix::common::json::uint128{0}};
    const std::string a = "\"" + digest + "\"";
    EXPECT_EQ(encode_saved(saved),
              "{\n"
              "  \"serial\": 12,\n"
              "  \"lang\": \"en\",\n"
              "  \"first_play_done\": false,\n"
              "  \"music\": true,\n"
              "  \"volume\": 1e-7,\n"
              "  \"files\": {\n"
              "    \"data/a \\\"q\\\".pak\": {\n"
              "      \"h\": " +
                  a +
                  ",\n"
                  "      \"s\": 18446744073709551615,\n"
                  "      \"m\": 340282366920938463463374607431768211455\n"
                  "    },\n"
                  "    \"data/b.pak\": {\n"
                  "      \"h\": " +
                  a +
                  ",\n"
                  "      \"s\": 5,\n"
                  "      \"m\": 1700000000123456789\n"
                  "    },\n"
                  "    \"\xC3\xA9t\xC3\xA9.txt\": {\n"
                  "      \"h\": " +
                  a +
                  ",\n"
                  "      \"s\": 0,\n"
                  "      \"m\": 0\n"
                  "    }\n"
                  "  }\n"
                  "}");
    // Reading the text back must restore every field, including the escaped path and the 128-bit
    // number, so the writer and the reader are held to the same format.
    auto back = decode_saved(encode_saved(saved));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, saved);
}

TEST(SavedFile, ChosenRunnerAndSpeedLimitAreWrittenLastAndOnlyWhenSet) {
    Saved saved;
    // A path with quotes and a space, so the runner needs the same escaping as the file paths do.
    saved.runner = "/home/p/wine \"ge\"/bin/wine";
    saved.speed_limit = 5'000'000;
    EXPECT_EQ(encode_saved(saved),
              "{\n"
              "  \"serial\": 0,\n"
              "  \"lang\": \"\",\n"
              "  \"first_play_done\": false,\n"
              "  \"music\": true,\n"
              "  \"volume\": 0.35,\n"
              "  \"files\": {},\n"
              "  \"runner\": \"/home/p/wine \\\"ge\\\"/bin/wine\",\n"
              "  \"speed_limit\": 5000000\n"
              "}");
    auto back = decode_saved(encode_saved(saved));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, saved);
    saved.runner.clear();   // "auto" is the absence of the member
    saved.speed_limit = 0;  // and so is "no limit"
    EXPECT_EQ(encode_saved(saved), encode_saved(Saved{}));
}

TEST(SavedFile, TrustedKeyIsWrittenLastAndOnlyWhenSet) {
    Saved saved;
    saved.speed_limit = 1;
    // Different fill letters for the two parts, so that swapping key and root would be noticed.
    saved.manifest_key = TrustedKey{std::string(64, 'c'), std::string(64, 'a')};
    const std::string text = encode_saved(saved);
    EXPECT_TRUE(
        text.ends_with("  \"speed_limit\": 1,\n"
                       "  \"manifest_key\": {\n"
                       "    \"key\": \"" +
                       std::string(64, 'c') +
                       "\",\n"
                       "    \"root\": \"" +
                       std::string(64, 'a') +
                       "\"\n"
                       "  }\n"
                       "}"))
        << text;
    EXPECT_EQ(decode_saved(text).value(), saved);

    // A change with an empty key takes the member away again.
    SavedChanges changes;
    // The change is applied to the state and also gathered in `changes`. The state loses its key,
    // while `changes` keeps the empty one: it marks a removal still to be carried to the file,
    // which an unset member could not express.
    change_saved(saved, changes, SavedChanges{.manifest_key = TrustedKey{}});
    EXPECT_FALSE(saved.manifest_key);
    EXPECT_EQ(encode_saved(saved).find("manifest_key"), std::string::npos);
    ASSERT_TRUE(changes.manifest_key);
    EXPECT_TRUE(changes.manifest_key->key.empty());
}

TEST(SavedFile, DecodeCases) {
    Saved music_off;
    music_off.music = false;
    Saved lang_only;
    lang_only.lang = "de";
    // The array form carries no names, so position decides: serial, lang, first_play_done, music,
    // volume, files, the order in which the object form writes them.
    Saved array_full;
    array_full.serial = 5;
    array_full.lang = "fr";
    array_full.first_play_done = true;
    array_full.music = false;
    array_full.volume = 1;
    array_full.files["x"] = Rec{"h1", 2, 3};
    // Only the first two places are given; the rest keep their defaults, so music stays true and
    // volume stays 0.35.
    Saved array_short;
    array_short.serial = 5;
    array_short.lang = "fr";
    Saved with_runner;
    with_runner.music = false;
    with_runner.runner = "/opt/wine-9/bin/wine";
    Saved loud;
    loud.volume = 1.0;
    Saved silent;
    silent.volume = 0.0;
    // One record comes as an object with its members in the order m, s, h, the other as an array
    // whose order h, s, m is fixed: ["h2", 1, 2] is hash "h2", size 1, m 2.
    Saved with_files;
    with_files.files["data/x.pak"] = Rec{digest, 10, 20};
    with_files.files["y"] = Rec{"h2", 1, 2};

    struct Case {
        std::string name;
        std::string bytes;
        std::optional<Saved> decoded;  // none: the file is refused, so load gives the defaults
    };
    // An unknown member or a number out of range is tolerated, so volume 1.7 becomes 1 and -0.2
    // becomes 0. A wrong type, a repeated key, even with equal values, an incomplete record or
    // trailing text refuses the whole document. The array form ends after six places, so a seventh
    // is refused too.
    const Case cases[] = {
        {"only music false", R"({"music": false})", music_off},
        {"empty object", "{}", Saved{}},
        {"unknown member skipped", R"({"theme": {"dark": [1, 2]}, "lang": "de"})", lang_only},
        {"array form", R"([5, "fr", true, false, 1, {"x": {"h": "h1", "s": 2, "m": 3}}])", array_full},
        {"short array form", R"([5, "fr"])", array_short},
        {"records as objects or arrays",
         "{\"files\": {\"data/x.pak\": {\"m\": 20, \"s\": 10, \"h\": \"" + digest + "\"}, \"y\": [\"h2\", 1, 2]}}",
         with_files},
        {"chosen runner", R"({"runner": "/opt/wine-9/bin/wine", "music": false})", with_runner},
        {"runner not a text", R"({"runner": true})", std::nullopt},
        {"speed limit not a whole number", R"({"speed_limit": 1.5})", std::nullopt},
        {"trusted key without its root", R"({"manifest_key": {"key": "ab"}})", std::nullopt},
        {"trusted key as a text", R"({"manifest_key": "ab"})", std::nullopt},
        {"volume above 1 is clamped", R"({"volume": 1.7})", loud},
        {"volume below 0 is clamped", R"({"volume": -0.2})", silent},
        {"volume null", R"({"volume": null})", std::nullopt},
        {"key given twice", R"({"lang": "en", "lang": "de"})", std::nullopt},
        {"wrong type", R"({"music": "yes"})", std::nullopt},
        {"serial as text", R"({"serial": "1"})", std::nullopt},
        {"negative serial", R"({"serial": -1})", std::nullopt},
        {"fractional serial", R"({"serial": 1.5})", std::nullopt},
        {"text after the object", R"({"music": false} x)", std::nullopt},
        {"second object after the first", R"({"music": false}{})", std::nullopt},
        {"rec without m", R"({"files": {"a": {"h": "h", "s": 1}}})", std::nullopt},
        {"rec array too short", R"({"files": {"a": ["h", 1]}})", std::nullopt},
        {"rec with null m", R"({"files": {"a": {"h": "h", "s": 1, "m": null}}})", std::nullopt},
        {"files path given twice", R"({"files": {"a": ["h", 1, 2], "a": ["h", 1, 2]}})", std::nullopt},
        {"files as a list", R"({"files": []})", std::nullopt},
        {"array form too long", R"([0, "", false, true, 0.5, {}, 1])", std::nullopt},
        {"empty file", "", std::nullopt},
        {"null document", "null", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"cut short", R"({"music": fal)", std::nullopt},
    };
    for (const Case& c : cases) {
        auto decoded = decode_saved(c.bytes);
        if (c.decoded) {
            // A failed ASSERT leaves the whole test, so the cases after it do not run; the name in
            // the message tells how far it came.
            ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
            EXPECT_EQ(*decoded, *c.decoded) << c.name;
        } else {
            EXPECT_FALSE(decoded) << c.name;
        }
        // Load itself: what decodes is taken whole, anything else gives the defaults whole.
        TempDir dir;
        put(dir.path() / "launcher.json", c.bytes);
        // One refused member costs the good ones beside it too: nothing is salvaged from a file
        // that does not decode.
        EXPECT_EQ(load_saved(dir.path()), c.decoded.value_or(Saved{})) << c.name;
    }
}

TEST(SavedFile, MissingOrUnreadableFileGivesDefaults) {
    TempDir dir;
    EXPECT_EQ(load_saved(dir.path()), Saved{});
    // The name exists now but cannot be read as a file, which must give the same defaults as a
    // missing one.
    fs::create_directory(dir.path() / "launcher.json");  // a folder where the file should be
    EXPECT_EQ(load_saved(dir.path()), Saved{});
    EXPECT_EQ(load_saved(dir.path() / "no such folder"), Saved{});
}

TEST(SavedFile, UnknownMemberIsNotWrittenBack) {
    TempDir dir;
    put(dir.path() / "launcher.json", R"({"extra": 1, "lang": "de"})");
    Saved saved = load_saved(dir.path());
    EXPECT_EQ(saved.lang, "de");
    write_saved(dir.path(), saved);
    EXPECT_EQ(get(dir.path() / "launcher.json").find("extra"), std::string::npos);
}

// A save with nothing new writes the state's own text: a file in another layout, or with a
// member this build does not know, is rewritten once; the file it wrote is then left alone.
TEST(SavedFile, SaveWithNothingNewRewritesOnlyAFileThatIsNotItsOwnText) {
    TempDir dir;
    const fs::path file = dir.path() / "launcher.json";
    // Another layout, an unknown member, and the array form: each decodes, yet none equals what
    // encode_saved would write for the same state.
    for (const char* bytes : {R"({"lang": "de"})", R"({"extra": 1, "lang": "de"})", R"([3, "de"])"}) {
        put(file, bytes);
        SaveGate gate;
        std::mutex lock;
        SavedChanges changes;
        Saved saved = load_saved(dir.path(), gate);
        // `changes` is empty here, so the rewrite comes only from the difference between the
        // file's text and the state's own. The gate is the one the load was given, and must be
        // passed on to the save.
        save_saved(dir.path(), lock, saved, changes, gate);
        EXPECT_EQ(get(file), encode_saved(saved)) << bytes;
        // Taken after the first save, because that one is expected to replace the file; from here
        // on the inode must stay the same.
        const std::uint64_t inode = get_inode(file);
        save_saved(dir.path(), lock, saved, changes, gate);
        EXPECT_EQ(get_inode(file), inode) << bytes;
        // A fresh start on the file it wrote leaves it too.
        SaveGate fresh;
        Saved again = load_saved(dir.path(), fresh);
        save_saved(dir.path(), lock, again, changes, fresh);
        EXPECT_EQ(get_inode(file), inode) << bytes;
    }
}

TEST(SavedFile, SaveReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    // Neither valid JSON nor a usable state, so the process starts from the defaults and the save
    // must still get through. The leftover temporary must not block it either.
    put(dir.path() / "launcher.json", "old");
    put(dir.path() / "launcher.json.tmp", "partial leftover of a failed save");
    Process process(dir.path());
    process.change({.lang = "en"});
    process.save();
    EXPECT_EQ(get(dir.path() / "launcher.json"), encode_saved(process.known()));
    EXPECT_FALSE(fs::exists(dir.path() / "launcher.json.tmp"));
    EXPECT_EQ(load_saved(dir.path()).lang, "en");
}

TEST(SavedFile, FailedSaveIsSilentAndKeepsTheOldFile) {
    TempDir dir;
    Saved saved;
    // Differs from the serial 1 in the file below, so reading 1 afterwards proves that the old
    // file survived.
    saved.serial = 3;
    // No folder at all: nothing is written and nothing is thrown.
    write_saved(dir.path() / "missing", saved);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    // The temporary name taken by a folder: the old file stays as it was.
    put(dir.path() / "launcher.json", R"({"serial": 1})");
    // A folder cannot be opened for writing as a file, so the write fails before the rename and
    // the target is never touched.
    fs::create_directory(dir.path() / "launcher.json.tmp");
    write_saved(dir.path(), saved);
    EXPECT_EQ(load_saved(dir.path()).serial, 1u);
    // The target taken by a folder: the rename fails, the state in memory is untouched.
    TempDir other;
    fs::create_directory(other.path() / "launcher.json");
    write_saved(other.path(), saved);
    EXPECT_TRUE(fs::is_directory(other.path() / "launcher.json"));
    EXPECT_EQ(saved.serial, 3u);
}

// Two processes on one folder, each with a stale picture of the other: every save lays only its
// own changes over the file, and takes in the other's.
TEST(SavedFile, SavesOfTwoProcessesNeverUndoEachOther) {
    TempDir dir;
    // Both are built while the folder is still empty, so neither knows of the other's later
    // changes until it saves or refreshes.
    Process update(dir.path());  // brelixctl installing
    Process window(dir.path());  // the window, started before the install

    SavedChanges installed = record("data/a.pak", 1);
    installed.files.emplace("data/b.pak", Rec{digest, 2, 2});
    installed.serial = 5;
    update.change(std::move(installed));
    update.save();

    // Members left out of the braces are not part of the change. The window still has serial 0 and
    // no files, and its save must not push those stale values over the install.
    window.change({.music = false, .runner = "/opt/wine/bin/wine", .speed_limit = 2'000'000});
    window.save();
    Saved expected;
    expected.serial = 5;
    expected.music = false;
    expected.runner = "/opt/wine/bin/wine";
    expected.speed_limit = 2'000'000;
    expected.files = {{"data/a.pak", Rec{digest, 1, 1}}, {"data/b.pak", Rec{digest, 2, 2}}};
    EXPECT_EQ(load_saved(dir.path()), expected);
    EXPECT_EQ(window.known(), expected);  // so its next `info` and check start from the install

    // A record erased and a lower serial from a stale side: the erase is a change, the serial never drops.
    SavedChanges stale;
    // An empty optional marks the record as erased; leaving the path out would mean no change to
    // it.
    stale.files.emplace("data/a.pak", std::nullopt);
    // Lower than the 5 already in the file. `expected` is deliberately not adjusted for it below,
    // so the merged serial has to stay 5.
    stale.serial = 3;
    stale.lang = "th";
    update.change(std::move(stale));
    update.save();
    expected.files.erase("data/a.pak");
    expected.lang = "th";
    EXPECT_EQ(load_saved(dir.path()), expected);
    EXPECT_EQ(update.known(), expected);  // it took in the music switched off by the window

    // Refreshing takes in the other's save and writes nothing of its own.
    const std::string before = get(dir.path() / "launcher.json");
    window.refresh();
    EXPECT_EQ(window.known(), expected);
    EXPECT_EQ(get(dir.path() / "launcher.json"), before);
}

TEST(SavedFile, FailedSaveKeepsItsChangesForTheNext) {
    TempDir dir;
    Process process(dir.path());
    process.change({.lang = "en"});
    process.save();
    // The temporary name taken by a folder makes the write fail, as a full disk would.
    fs::create_directory(dir.path() / "launcher.json.tmp");
    process.change({.music = false});
    process.save();
    // The file still has the default from the first save, while memory already holds the new
    // value; the two differ until a save succeeds.
    EXPECT_TRUE(load_saved(dir.path()).music);
    EXPECT_FALSE(process.known().music);
    fs::remove(dir.path() / "launcher.json.tmp");
    // An unrelated change, so if music is off in the file after this save, that can only come from
    // the change kept since the failed one.
    process.change({.volume = 0.5});
    process.save();
    Saved saved = load_saved(dir.path());
    EXPECT_FALSE(saved.music);
    EXPECT_EQ(saved.volume, 0.5);
    EXPECT_EQ(saved.lang, "en");
}

TEST(SavedFile, DamagedFileIsReplacedByTheStateInMemory) {
    TempDir dir;
    Process process(dir.path());
    process.change(record("data/a.pak", 1));
    process.save();
    // This text does not decode, so a load would give the defaults. Merging onto those would lose
    // the record of data/a.pak, which is why the state in memory has to be written instead.
    put(dir.path() / "launcher.json", R"({"music": fal)");  // torn by a program of another kind
    process.change({.lang = "en"});
    process.save();
    EXPECT_EQ(load_saved(dir.path()), process.known());
    // Guards against both sides of the comparison above being equally empty: the record saved
    // before the damage must still be there.
    EXPECT_EQ(load_saved(dir.path()).files.size(), 1u);
}
