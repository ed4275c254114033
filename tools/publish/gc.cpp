/*
 * Plans a mark-and-sweep over the store, then removes planned files one at a time. plan_gc gathers
 * into one set the digests named by the current manifest, the pre-load and the kept history
 * manifests, and only then lists the objects and plans those outside the set. The marking must be
 * complete before that comparison, so a manifest that cannot be read ends the plan instead of
 * being skipped. Deletion happens only in remove_store_file, which takes the entries the plan
 * produced.
 */
#include "gc.hpp"

#include "store.hpp"

#include "platform/file.hpp"

#include <brelix/chunks.hpp>
#include <brelix/manifest.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>

namespace brelix::publish {
namespace {

namespace fs = std::filesystem;

// True for empty text as well, so callers check the length themselves.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<serial>.json" with a serial of plain decimal digits.
std::optional<std::uint64_t> history_serial(const std::string& name) {
    // ".json" is 5 characters, so a name of exactly that size has no digits before it.
    if (!name.ends_with(".json") || name.size() == 5) return std::nullopt;
    std::uint64_t serial = 0;
    const char* end = name.data() + name.size() - 5;
    const auto [stop, error] = std::from_chars(name.data(), end, serial);
    // The digits must reach up to the suffix: "12.json" gives 12, while "12a.json" stops early and
    // a number beyond 64 bits sets `error`. Such files are then never listed, and so never
    // removed.
    if (error != std::errc() || stop != end) return std::nullopt;
    return serial;
}

Result<common::Manifest> read_manifest_file(const fs::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    auto manifest = common::read_manifest(*bytes);
    if (!manifest) return fail(path.string() + ": " + manifest.error());
    return manifest;
}

// Adds to `needed` without clearing it, so calls for several manifests build their union. The
// launcher's digest is added apart from the entries because a manifest may have no launcher.
void add_digests(const common::Manifest& manifest, std::set<std::string>& needed) {
    common::for_each_entry(manifest, [&](const common::FileEntry& entry) { needed.insert(entry.h); });
    if (manifest.launcher) needed.insert(manifest.launcher->h);
}

struct HistoryFile {
    std::uint64_t serial = 0;
    StoreFile file;
};

// A store with no history folder gives an empty list, not a failure. The order is by number,
// newest first, which plan_gc relies on when it counts positions against `keep`; by name,
// "10.json" would sort before "9.json".
Result<std::vector<HistoryFile>> list_history(const fs::path& store) {
    std::vector<HistoryFile> found;
    const fs::path dir = store / "history";
    std::error_code error;
    if (!fs::exists(dir, error)) return found;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto serial = history_serial(name);
        if (!serial || !it->is_regular_file(error)) continue;
        const std::uint64_t size = it->file_size(error);
        if (error) break;
        found.push_back({*serial, {"history/" + name, size}});
    }
    if (error) return fail(dir.string() + ": " + error.message());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.serial > b.serial; });
    return found;
}

// Every o/xx/<digest> and o/xx/<digest>.chunks regular file, in path order.
Result<std::vector<StoreFile>> list_objects(const fs::path& store) {
    std::vector<StoreFile> found;
    const fs::path dir = store / "o";
    std::error_code error;
    if (!fs::exists(dir, error)) return found;
    for (fs::directory_iterator outer(dir, error), end; !error && outer != end; outer.increment(error)) {
        const std::string prefix = outer->path().filename().string();
        if (prefix.size() != 2 || !is_lower_hex(prefix) || !outer->is_directory(error)) continue;
        for (fs::directory_iterator inner(outer->path(), error); !error && inner != end; inner.increment(error)) {
            const std::string name = inner->path().filename().string();
            // An object, or the chunk index beside it, which goes with it.
            const std::string_view digest = std::string_view(name).substr(0, 64);
            const bool index =
                name.size() == 64 + common::chunk_index_suffix.size() && name.ends_with(common::chunk_index_suffix);
            // The folder must match the start of the digest: a file under o/ab whose name begins
            // with "cd" is passed over and so left in place. An index passes by its first 64
            // characters, the same digest as its object.
            if ((name.size() != 64 && !index) || !digest.starts_with(prefix) || !is_lower_hex(digest)) continue;
            if (!inner->is_regular_file(error)) continue;
            const std::uint64_t size = inner->file_size(error);
            if (error) break;
            found.push_back({std::string("o/").append(prefix).append("/").append(name), size});
        }
    }
    if (error) return fail(dir.string() + ": " + error.message());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return found;
}

}  // namespace

// The order of steps matters: `current` and `announced` must be known before the history is split,
// and the whole history handled before objects are judged.
Result<GcPlan> plan_gc(const fs::path& store, std::size_t keep) {
    // A store without a readable manifest is more likely a wrong path than a store to empty.
    auto current = read_manifest_file(store / "manifest.json");
    if (!current) return fail(current.error());
    std::set<std::string> needed;
    add_digests(*current, needed);

    // A build announced ahead of its release is on its way to launchers: its objects stay.
    std::optional<std::uint64_t> announced;
    std::error_code error;
    if (const fs::path preload = store / common::preload_manifest_name; fs::exists(preload, error)) {
        auto manifest = read_manifest_file(preload);
        if (!manifest) return fail(manifest.error());
        add_digests(*manifest, needed);
        announced = manifest->serial;
    }

    auto history = list_history(store);
    if (!history) return fail(history.error());
    GcPlan plan;
    for (std::size_t i = 0; i < history->size(); ++i) {
        const HistoryFile& file = (*history)[i];
        // An empty `announced` differs from every serial, so without a pre-load it protects
        // nothing. With history 9, 8, 7, 6, a `keep` of 2 and current serial 6, files 9 and 8 stay
        // by position, 6 stays as current, and only 7 is planned for removal.
        if (i >= keep && file.serial != current->serial && file.serial != announced) {
            plan.history.push_back(file.file);
            continue;
        }
        auto manifest = read_manifest_file(store / file.file.path);
        if (!manifest) return fail(manifest.error());
        add_digests(*manifest, needed);
        plan.kept_serials.push_back(file.serial);
    }

    // The current and announced builds may have no history file, yet their objects stay, so their
    // serials are added here unless the loop above already did.
    for (const std::optional<std::uint64_t> serial : {std::optional(current->serial), announced}) {
        if (serial && std::find(plan.kept_serials.begin(), plan.kept_serials.end(), *serial) == plan.kept_serials.end())
            plan.kept_serials.push_back(*serial);
    }
    // Sorting through reverse iterators puts the largest serial first.
    std::sort(plan.kept_serials.rbegin(), plan.kept_serials.rend());

    auto objects = list_objects(store);
    if (!objects) return fail(objects.error());
    for (StoreFile& object : *objects) {
        // "o/ab/" is 5 characters, so the 64 after it are the digest, with any chunk index suffix
        // cut off. An object and its index therefore get the same verdict.
        if (!needed.contains(object.path.substr(5, 64))) plan.objects.push_back(std::move(object));
    }
    return plan;
}

Status remove_store_file(const fs::path& store, const StoreFile& file) {
    const fs::path path = store / file.path;
    // The file goes first, since its folder can only be empty afterwards. The folder's own result
    // is dropped, so only a failure to remove the file is reported.
    if (auto removed = app::platform::remove_file(path); !removed) return fail(path.string() + ": " + removed.error());
    // An emptied o/xx folder is clutter; one still holding objects simply stays.
    if (file.path.starts_with("o/")) (void)app::platform::remove_empty_folder(path.parent_path());
    return {};
}

}  // namespace brelix::publish
