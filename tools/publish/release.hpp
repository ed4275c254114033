#pragma once
// Making a build announced ahead of its release (the pre-load pair) the current one.

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>
#include <brelix/signature.hpp>

#include <cstdint>
#include <filesystem>

namespace brelix::publish {

// Checks preload.json and preload.sig in `store` as a launcher checks a manifest (with `key`), and
// that the pre-load's serial still exceeds the current manifest's; then writes manifest.json.gz,
// manifest.json and manifest.sig from it (each with a modification time later than the file it
// replaces) and removes preload.sig, preload.json.gz and preload.json, in that order. Answers the
// manifest now current. Fails, changing nothing, with "no pre-load in <store> ...", the
// verification texts of verify_pair, or a text naming the serials; a failure while the files are
// replaced names the file.
Result<common::Manifest> release_preload(const std::filesystem::path& store, const common::PublicKey& key);

}  // namespace brelix::publish
