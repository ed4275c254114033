#pragma once
// Checking a published pair the way the launcher does, and the objects it names.

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>
#include <brelix/signature.hpp>

#include <filesystem>

namespace brelix::publish {

// Reads `manifest` and the signature beside it (signature_beside) and runs the launcher's own check on them; a
// manifest.json.gz beside it must hold exactly the manifest.
// Fails with "<path>: " and the system's text, or a text of verify_manifest (which answers
// "bad signature" for a signature file that is not UTF-8, as the launcher reports it).
Result<common::Manifest> verify_pair(const std::filesystem::path& manifest, const common::PublicKey& key);

// Checks every object the manifest names in `store`, launcher build included, hashing on all cores.
// Fails with the first entry in manifest order whose object is missing or wrong:
// "<game path>: " or "launcher: " followed by check_object's text.
Status verify_objects(const std::filesystem::path& store, const common::Manifest& manifest);

}  // namespace brelix::publish
