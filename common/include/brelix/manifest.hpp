#pragma once
// The signed patch manifest as plain values, and the rules every manifest must meet
// before anything acts on it.

#include <brelix/result.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brelix::common {

struct FileEntry {
    std::string p;  // path under the game folder, "/"-separated
    std::string h;  // SHA-256, 64 lower-case hex characters
    std::uint64_t s = 0;
    bool once = false;
    bool operator==(const FileEntry&) const = default;
};

struct Lang {
    std::string code;
    std::string name;
    std::vector<FileEntry> files;
    bool operator==(const Lang&) const = default;
};

struct Launcher {
    std::string version;
    std::string h;
    std::uint64_t s = 0;
    bool operator==(const Launcher&) const = default;
};

struct Manifest {
    std::uint32_t format = 0;
    std::uint64_t serial = 0;
    std::string created;
    std::optional<Launcher> launcher;
    std::vector<FileEntry> files;
    std::vector<Lang> langs;
    // When a build announced ahead of its release becomes current, as the publisher wrote it
    // ("2027-02-01T18:00:00Z"); none for a build published as current. Object form only: a reader
    // that does not know it skips it.
    std::optional<std::string> release_at;
    // Until when the publisher vouches for this manifest being current, in the same form (UTC);
    // none for a manifest that never expires. Object form only, like `release_at`.
    std::optional<std::string> expires;
    bool operator==(const Manifest&) const = default;
};

// Calls visit(entry) for every entry of the common files, then of each language, in list order.
// A manifest being built (not const) gives the visitor entries it may change.
template <class SomeManifest, class Visit>
requires std::same_as<std::remove_const_t<SomeManifest>, Manifest>
void for_each_entry(SomeManifest& manifest, Visit&& visit) {
    for (auto& entry : manifest.files) visit(entry);
    for (auto& lang : manifest.langs)
        for (auto& entry : lang.files) visit(entry);
}

// The language a player who chose `code` gets: that one, or the first (the default) when the
// manifest no longer offers it. The manifest must have a language, as every valid one has.
const Lang& chosen_language(const Manifest& manifest, std::string_view code);

// The files the game folder should hold for `lang`, one of the manifest's languages: the common
// entries whose lower-cased path none of the language's entries has, in list order, then the
// language's own entries in order. The entries point into `manifest`.
struct WantedFiles {
    std::vector<const FileEntry*> entries;
    std::vector<std::string> keys;  // the entries' lower-cased paths, in the same order
};
WantedFiles wanted_files(const Manifest& manifest, const Lang& lang);

// Reads the exact bytes of manifest.json (object or positional form) and validates them.
// Fails with "manifest: <json problem> at line L column C" or the first validation text.
Result<Manifest> read_manifest(std::string_view bytes);

// The manifest as the publisher writes it: the object form, members in record order, in the
// two-space pretty layout with a final line end. read_manifest reads it back to an equal value.
std::string write_manifest(const Manifest& manifest);

// Where a content lies on the patch server: "o/" + h[0..2] + "/" + h.
std::string object_path(std::string_view h);

// The pair of a build announced ahead of its release, beside manifest.json and manifest.sig: the
// same format, key and signature rule, with the release time in `release_at`.
inline constexpr std::string_view preload_manifest_name = "preload.json";
inline constexpr std::string_view preload_signature_name = "preload.sig";

// Seconds since 1970 of a time in the form the publisher writes, "YYYY-MM-DDTHH:MM:SSZ" (UTC);
// none for any other text.
std::optional<std::int64_t> utc_time_seconds(std::string_view text);

// The time `seconds` since 1970 in that form; seconds from 0000-01-01 to 9999-12-31 only.
std::string utc_time_text(std::int64_t seconds);

// How far past its expiry a manifest is still taken: a player's clock that runs this much ahead
// must not turn away a manifest the publisher has just signed.
inline constexpr std::int64_t expiry_tolerance_seconds = 300;

// Whether `manifest` may be acted on at `now_seconds` (seconds since 1970, the system clock): one
// without `expires` always; one with it until expiry_tolerance_seconds after that time. Fails with
// "the patch server's manifest expired at <time>; try again later".
Status check_expiry(const Manifest& manifest, std::int64_t now_seconds);

// The system clock in seconds since 1970.
std::int64_t now_seconds();

}  // namespace brelix::common
