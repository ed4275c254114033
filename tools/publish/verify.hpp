#pragma once
// Checking a published pair the way the launcher does, and the objects it names.

#include <brelix/key_chain.hpp>
#include <brelix/manifest.hpp>
#include <brelix/result.hpp>
#include <brelix/signature.hpp>

#include <filesystem>

namespace brelix::publish {

// Reads `manifest` and the signature beside it (signature_beside) and runs the launcher's own check on them,
// with a launcher's trusted `key`: the signature must hold under it, or under the key the key
// statement beside it (keys.json) hands trust to, and the manifest must not have expired. A
// manifest.json.gz beside it must hold exactly the manifest.
// Fails with "<path>: " and the system's text, or a text of verify_along_key_chain (which answers
// "bad signature" for a signature file that is not UTF-8, as the launcher reports it), or the
// launcher's expiry text.
Result<common::TrustedManifest> verify_pair(const std::filesystem::path& manifest, const common::PublicKey& key);

// Checks every object the manifest names in `store`, launcher build included, hashing on all cores.
// Fails with the first entry in manifest order whose object is missing or wrong:
// "<game path>: " or "launcher: " followed by check_object's text.
Status verify_objects(const std::filesystem::path& store, const common::Manifest& manifest);

}  // namespace brelix::publish
