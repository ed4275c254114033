/*
 * Checks a published manifest pair and then the stored objects it names, changing nothing on disk.
 * The first check yields a manifest only once signature, expiry and any compressed copy have
 * passed, and the second takes a manifest like that and trusts its digests and sizes. It lists the
 * distinct contents on one thread, then shares that finished list read-only among the workers.
 */
#include "verify.hpp"

#include "build.hpp"
#include "compress.hpp"
#include "store.hpp"

#include <brelix/text.hpp>

#include <set>
#include <string>
#include <vector>

namespace brelix::publish {

Result<common::TrustedManifest> verify_pair(const std::filesystem::path& manifest, const common::PublicKey& key) {
    auto bytes = read_whole_file(manifest);
    if (!bytes) return fail(bytes.error());
    auto signature = read_whole_file(signature_beside(manifest));
    if (!signature) return fail(signature.error());
    const std::filesystem::path statement =
        (manifest.has_parent_path() ? manifest.parent_path() : ".") / common::key_statement_name;
    // The signature covers the signing context followed by the file's exact bytes, so one made
    // over the bare manifest does not hold.
    auto verified = common::verify_along_key_chain(std::string(common::signing_context) + *bytes, *signature, key,
                                                   [&]() -> std::optional<std::string> {
                                                       // Any failure to read the statement counts as having
                                                       // none, leaving the signature to hold under `key`
                                                       // itself.
                                                       auto text = read_whole_file(statement);
                                                       if (!text) return std::nullopt;
                                                       return std::move(text).value();
                                                   });
    if (!verified) return verified;
    if (auto fresh = common::check_expiry(verified->manifest, common::now_seconds()); !fresh)
        return fail(fresh.error());
    // A server that serves the compressed copy to launchers that accept gzip would serve a stale one
    // in place of the manifest.
    std::filesystem::path compressed = manifest;
    compressed += ".gz";
    std::error_code error;
    if (std::filesystem::exists(compressed, error)) {
        auto stream = read_whole_file(compressed);
        if (!stream) return fail(stream.error());
        // The extra byte lets a longer stream show: for a 1000-byte manifest the limit is 1001, so
        // output cut at the limit still differs.
        auto held = gzip_decompress(*stream, bytes->size() + 1);
        if (!held || *held != *bytes)
            return fail(compressed.string() + ": does not hold " + manifest.filename().string() +
                        " (written by another publish?); run build again or remove it");
    }
    return verified;
}

Status verify_objects(const std::filesystem::path& store, const common::Manifest& manifest) {
    struct Named {
        std::string label;
        Content content;
    };
    // Each distinct content once, named by its first entry in manifest order.
    std::vector<Named> objects;
    // Keyed by digest and size together, so one digest listed with two sizes is checked against
    // both.
    std::set<std::pair<std::string, std::uint64_t>> seen;
    auto add = [&](const std::string& label, const std::string& h, std::uint64_t s) {
        if (seen.insert({h, s}).second) objects.push_back({label, {h, s}});
    };
    common::for_each_entry(manifest, [&](const common::FileEntry& entry) { add(entry.p, entry.h, entry.s); });
    // Added last, so a launcher build that shares its content with a game file is reported under
    // that file's path.
    if (manifest.launcher) add("launcher", manifest.launcher->h, manifest.launcher->s);

    return run_on_all_cores(objects.size(), [&](std::size_t i) -> Status {
        if (auto checked = check_object(store, objects[i].content); !checked) {
            return fail(objects[i].label + ": " + checked.error());
        }
        // The index is judged against the object's own bytes, so the object has to pass first.
        if (auto checked = check_chunk_index(store, objects[i].content); !checked) {
            return fail(objects[i].label + ": " + checked.error());
        }
        return {};
    });
}

}  // namespace brelix::publish
