#pragma once
// The player's state in launcher.json: preferences and one record per installed game file.
// A missing or damaged file never stops the launcher; it starts from the defaults instead.

#include <brelix/json.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brelix::app {

// One installed file.
struct Rec {
    std::string h;                 // SHA-256 as listed in the manifest
    std::uint64_t s = 0;           // size in bytes
    common::json::uint128 m = 0;   // modification time at install, ns since 1970 (0 when unknown)
    bool operator==(const Rec&) const = default;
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
    bool operator==(const Saved&) const = default;
};

// Decodes launcher.json's bytes: an object (unknown keys skipped, absent keys at their defaults)
// or an array of the fields in order (missing trailing ones at their defaults); `files` maps
// paths to Rec objects or [h, s, m] arrays. Fails with the JSON reader's text on any problem:
// a wrong type, null, a negative or fractional integer, a repeated key, text after the value.
Result<Saved> decode_saved(std::string_view bytes);

// The file's exact text: two-space pretty layout, keys in field order, no trailing newline.
std::string encode_saved(const Saved& saved);

// Reads launcher_dir/launcher.json; the defaults as a whole when it is missing, unreadable or
// fails to decode. Reports nothing.
Saved load_saved(const std::filesystem::path& launcher_dir);

// Serialises the saves of one launcher folder; the App owns one. Saves share the fixed name
// launcher.json.tmp, so two must never write it together; and because each save copies the
// state only once it holds the gate, the copy renamed last is always the newest one.
struct SaveGate {
    std::mutex lock;
};

// Writes `saved` to launcher_dir/launcher.json.tmp and renames it over launcher.json. Every
// failure is dropped on purpose: the in-memory state stays, and the next save tries again.
// Callers that can overlap use save_saved instead.
void write_saved(const std::filesystem::path& launcher_dir, const Saved& saved);

// One save: takes `gate`, copies `saved` under `saved_lock`, releases that lock and writes the
// copy with write_saved. Callers must not hold `saved_lock`. Silent on failure.
void save_saved(const std::filesystem::path& launcher_dir, std::mutex& saved_lock, const Saved& saved,
                SaveGate& gate);

}  // namespace brelix::app
