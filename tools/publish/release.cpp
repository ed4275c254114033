#include "release.hpp"

#include "build.hpp"
#include "compress.hpp"
#include "store.hpp"
#include "verify.hpp"

#include <string>
#include <system_error>

namespace brelix::publish {

namespace fs = std::filesystem;

Result<common::Manifest> release_preload(const fs::path& store, const common::PublicKey& key) {
    const fs::path preload = store / common::preload_manifest_name;
    std::error_code error;
    if (!fs::exists(preload, error))
        return fail("no pre-load in " + store.string() +
                    " to release (build one with 'brelix-publish build --preload')");
    // What launchers will install must hold as they check it, before anything is replaced.
    auto announced = verify_pair(preload, key);
    if (!announced) return fail(preload.string() + ": " + announced.error());
    const fs::path current = store / "manifest.json";
    if (fs::exists(current, error)) {
        auto bytes = read_whole_file(current);
        if (!bytes) return fail(bytes.error());
        auto manifest = common::read_manifest(*bytes);
        if (!manifest) return fail(current.string() + ": " + manifest.error());
        if (manifest->serial >= announced->manifest.serial)
            return fail("the pre-load's serial " + std::to_string(announced->manifest.serial) +
                        " does not exceed the current serial " + std::to_string(manifest->serial) +
                        "; build it again with 'brelix-publish build --preload'");
    }
    auto text = read_whole_file(preload);
    if (!text) return fail(text.error());
    auto signature = read_whole_file(signature_beside(preload));
    if (!signature) return fail(signature.error());
    auto compressed = gzip_compress(*text);
    if (!compressed) return fail(compressed.error());

    // As build writes a pair: the compressed copy, the manifest, then its signature. Only then does
    // the pre-load pair go, so that a launcher that finds it gone finds the new manifest too.
    if (auto placed = replace_served_file(store / "manifest.json.gz", *compressed); !placed)
        return fail(placed.error());
    if (auto placed = replace_served_file(current, *text); !placed) return fail(placed.error());
    if (auto placed = replace_served_file(store / "manifest.sig", *signature); !placed) return fail(placed.error());
    if (auto removed = remove_preload_pair(store); !removed) return fail(removed.error());
    return std::move(announced->manifest);
}

}  // namespace brelix::publish
