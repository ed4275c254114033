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
};

struct BuildReport {
    common::Manifest manifest;
    std::size_t objects_written = 0;
    std::size_t objects_present = 0;
};

// Builds the store: every distinct content once at o/xx/<digest>, history/<serial>.json, then
// manifest.json and (with a key) manifest.sig, each through a temporary file and a rename. A
// game whose paths the launcher would refuse is refused with the launcher's text before anything
// is written. Fails with that text or one naming the file or option at fault.
Result<BuildReport> build_store(const BuildOptions& options);

// Signs `manifest` (after checking it reads as a valid manifest) and writes manifest.sig beside it.
Status sign_manifest_file(const std::filesystem::path& manifest, const std::filesystem::path& key_file);

}  // namespace brelix::publish
