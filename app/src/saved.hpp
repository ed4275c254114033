#pragma once
// The player's state in launcher.json: preferences and one record per installed game file.
// A missing or damaged file never stops the launcher; it starts from the defaults instead.

#include <brelix/json.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brelix::app {

// One installed file.
struct Rec {
    std::string h;                // SHA-256 as listed in the manifest
    std::uint64_t s = 0;          // size in bytes
    common::json::uint128 m = 0;  // modification time at install, ns since 1970 (0 when unknown)
    bool operator==(const Rec&) const = default;
};

// The manifest key this launcher trusts in place of its compiled-in one, reached along a key
// statement, and the compiled-in key it started from: a build with another key compiled in (a
// self-update that ships the new key) trusts its own and drops this.
struct TrustedKey {
    std::string key;   // 64 lower-case hexadecimal characters
    std::string root;  // the compiled-in key when the chain was followed
    bool operator==(const TrustedKey&) const = default;
};

struct Saved {
    std::uint64_t serial = 0;
    std::string lang;
    bool first_play_done = false;
    bool music = true;
    double volume = 0.35;
    std::map<std::string, Rec> files;  // lower-cased manifest path -> record, in byte order
    // The program Windows programs of the game start through, as the player chose it; empty for
    // "auto" (wine on the PATH). Written to the file only when set.
    std::string runner;
    // The player's download speed limit in bytes per second, for everything the launcher fetches;
    // 0 for none. Written to the file only when set.
    std::uint64_t speed_limit = 0;
    // Written to the file only when set, which it is only while it differs from the compiled-in key.
    std::optional<TrustedKey> manifest_key;
    bool operator==(const Saved&) const = default;
};

// What one process changed in the saved state since its last save. A save lays exactly these
// over what is on disk, so it never undoes what another process on the same folder saved meanwhile.
struct SavedChanges {
    std::optional<std::uint64_t> serial{};  // raised to at least this: the serial never goes down
    std::optional<std::string> lang{};
    bool first_play_done = false;  // set; it is never cleared
    std::optional<bool> music{};
    std::optional<double> volume{};
    std::map<std::string, std::optional<Rec>> files{};  // a record set, or erased when none
    std::optional<std::string> runner{};                // empty: back to "auto"
    std::optional<std::uint64_t> speed_limit{};         // 0: no limit
    std::optional<TrustedKey> manifest_key{};           // an empty key: back to the compiled-in one
    [[nodiscard]] bool empty() const;
};

// Lays `changes` over `saved`.
void apply_changes(Saved& saved, const SavedChanges& changes);

// Adds `newer` to `changes`; where both change one field or record, `newer` wins.
void add_changes(SavedChanges& changes, SavedChanges newer);

// Makes `change` to `saved` and keeps it in `changes` for the next save. The caller holds the
// saved-state lock that guards both.
void change_saved(Saved& saved, SavedChanges& changes, SavedChanges change);

// Decodes launcher.json's bytes: an object (unknown keys skipped, absent keys at their defaults)
// or an array of the fields in order (missing trailing ones at their defaults); `files` maps
// paths to Rec objects or [h, s, m] arrays. A volume outside 0..1 (a hand-edited file) is clamped
// into it. Fails with the JSON reader's text on any problem: a wrong type, null, a negative or
// fractional integer, a repeated key, text after the value.
Result<Saved> decode_saved(std::string_view bytes);

// The file's exact text: two-space pretty layout, keys in field order, no trailing newline.
std::string encode_saved(const Saved& saved);

// Reads launcher_dir/launcher.json; the defaults as a whole when it is missing, unreadable or
// fails to decode. Reports nothing.
Saved load_saved(const std::filesystem::path& launcher_dir);

// Serialises the saves of one process on one launcher folder; the App owns one.
struct SaveGate {
    std::mutex lock;
    std::string on_disk;  // the text this process last wrote or took in as launcher.json; under `lock`
    // Whether on_disk is exactly encode_saved of the state it holds, as every text this process
    // writes is: a save with nothing to add to such a file would write the same bytes, and need
    // not encode them to find that out. Under `lock`.
    bool on_disk_encoded = false;
};

// Like load_saved, and notes the bytes it decoded as what `gate` last took in, so the next look at
// launcher.json only compares them instead of decoding the file again (and whether they are the
// state's own encoding).
Saved load_saved(const std::filesystem::path& launcher_dir, SaveGate& gate);

// Writes `saved` to launcher_dir/launcher.json.tmp and renames it over launcher.json. Answers
// false on any failure, which callers drop on purpose. Writers that can overlap, in this process
// or another, use save_saved instead.
bool write_saved(const std::filesystem::path& launcher_dir, const Saved& saved);

// One save, a read-modify-write shared with every process on the folder: under `gate` and the
// folder's save lock (the file launcher.json.lock, waited for a few seconds at most), reads
// launcher.json, lays `changes` over it, writes the result with write_saved and makes it the
// state in memory, with any change made meanwhile laid on top. When the file is missing or does
// not decode, the state in memory is what gets written. `saved` and `changes` are guarded by
// `saved_lock`, which callers must not hold. Silent on failure: the changes stay for the next save.
void save_saved(const std::filesystem::path& launcher_dir, std::mutex& saved_lock, Saved& saved, SavedChanges& changes,
                SaveGate& gate);

// Like save_saved, but writes only when there are changes to write: takes in what other processes
// saved since this one last looked.
void refresh_saved(const std::filesystem::path& launcher_dir, std::mutex& saved_lock, Saved& saved,
                   SavedChanges& changes, SaveGate& gate);

}  // namespace brelix::app
