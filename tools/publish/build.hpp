#pragma once
// Building a store from a game folder: objects, history, then the manifest pair.

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelix::publish {

struct LangFolder {
    std::string code;
    std::string name;
    std::filesystem::path dir;  // its files' paths inside it are game paths
};

struct BuildOptions {
    std::filesystem::path game;  // the common files
    std::filesystem::path store;
    std::vector<LangFolder> langs;  // in the order they are offered
    std::vector<std::string> once;  // game paths fetched only while absent
    std::optional<std::uint64_t> serial;
    std::optional<std::filesystem::path> launcher;
    std::string launcher_version;
    std::optional<std::filesystem::path> key;  // none: leave the manifest unsigned
    bool show_progress = false;                // a progress line on standard error
    // Announce the build ahead of its release: the pre-load pair in place of the manifest pair,
    // carrying `release_at` ("YYYY-MM-DDTHH:MM:SSZ"); its serial must exceed the current one's.
    bool preload = false;
    std::optional<std::string> release_at;
    // When launchers stop taking the manifest ("YYYY-MM-DDTHH:MM:SSZ"); none: it never expires.
    // A pre-load's must come after its release time.
    std::optional<std::string> expires;
};

struct BuildReport {
    common::Manifest manifest;
    std::size_t objects_written = 0;
    std::size_t objects_present = 0;
    // The serial of a pre-load that a build published as current withdrew: its serial no longer
    // exceeded the current one's.
    std::optional<std::uint64_t> withdrawn_preload;
};

// Builds the store: every distinct content once at o/xx/<digest>, history/<serial>.json, then
// manifest.json and (with a key) manifest.sig, each through a temporary file and a rename; with
// `preload`, preload.json and preload.sig instead. A game whose paths the launcher would refuse is
// refused with the launcher's text before anything is written. Fails with that text or one naming
// the file or option at fault.
Result<BuildReport> build_store(const BuildOptions& options);

// Signs `manifest` (after checking it reads as a valid manifest) and writes its signature beside
// it: preload.sig for a preload.json, manifest.sig otherwise.
Status sign_manifest_file(const std::filesystem::path& manifest, const std::filesystem::path& key_file);

// Writes `manifest` (a manifest.json or preload.json) again with the expiry `expires` and nothing
// else changed, then its compressed copy, its history file (when the store has one for its
// serial) and, with a key, its signature, as build writes them; without a key the old signature
// is removed, for 'sign' to replace. Answers the manifest written. Fails with "<path>: " and a
// manifest or system text, a pre-load's expiry that does not come after its release, or the
// key's and signer's texts.
Result<common::Manifest> resign_manifest_file(const std::filesystem::path& manifest,
                                              const std::optional<std::filesystem::path>& key_file,
                                              const std::string& expires);

// The expiry time of `--expires-in DURATION` (digits and s, m, h or d: 90m, 12h, 7d) from
// `now_seconds`, or of `--expires-at TIME` (the forms of normal_release_time), which must be later
// than `now_seconds`. Fails with a text naming the option, the form expected, or that the time has passed.
Result<std::string> expiry_from_options(const std::string* expires_in, const std::string* expires_at,
                                        std::int64_t now_seconds);

// The signature file of a manifest file: preload.sig beside a preload.json, manifest.sig beside
// any other.
std::filesystem::path signature_beside(const std::filesystem::path& manifest);

// Removes preload.sig, preload.json.gz and preload.json from `store`, the signature first: a
// launcher asks for it first, and so never finds it without its manifest. Fails with
// "<path>: " and the system's text.
Status remove_preload_pair(const std::filesystem::path& store);

// The release time in the form the manifest carries, "YYYY-MM-DDTHH:MM:SSZ", from an ISO 8601
// UTC time as an operator writes it: that form, without seconds ("2027-02-01T18:00Z") or a date
// alone (midnight UTC). Fails with a text naming the form expected.
Result<std::string> normal_release_time(std::string_view text);

}  // namespace brelix::publish
