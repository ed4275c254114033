#include "report.hpp"

#include "store.hpp"

#include "platform/file.hpp"

#include <brelix/chunk_plan.hpp>
#include <brelix/chunks.hpp>
#include <brelix/encoding.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace brelix::publish {
namespace {

namespace fs = std::filesystem;
namespace platform = app::platform;
using common::ChunkRef;
using common::FileEntry;
using common::Manifest;

// The newest serial below `serial` that history/ holds a manifest of, when there is one.
Result<std::optional<std::uint64_t>> previous_serial(const fs::path& store, std::uint64_t serial) {
    const fs::path history = store / "history";
    std::optional<std::uint64_t> newest;
    std::error_code error;
    fs::directory_iterator it(history, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json")) continue;
        const std::string_view stem(name.data(), name.size() - 5);
        std::uint64_t value = 0;
        const auto [end, failed] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
        // Only the names build gives (no sign, no leading zero).
        if (failed != std::errc() || end != stem.data() + stem.size() || std::to_string(value) != stem) continue;
        if (value < serial && (!newest || value > *newest)) newest = value;
    }
    if (error) return fail(history.string() + ": " + error.message());
    return newest;
}

// The chunks the launcher cuts the installed previous version into: the store's index of it, or the
// object cut anew when it has none (below the threshold, or from before indexes); none when the
// store no longer holds it.
Result<std::optional<std::vector<ChunkRef>>> previous_chunks(const fs::path& store, const FileEntry& entry) {
    const fs::path object = store / common::object_path(entry.h);
    if (entry.s >= common::chunk_index_threshold) {
        const fs::path index_path = object.string() + std::string(common::chunk_index_suffix);
        if (auto info = platform::file_info(index_path);
            info && info->type == platform::FileType::regular && info->size <= common::chunk_index_limit(entry.s)) {
            auto bytes = platform::read_file(index_path);
            if (!bytes) return fail(index_path.string() + ": " + bytes.error());
            if (auto index = common::read_chunk_index(*bytes, entry.s, entry.h))
                return std::optional(std::move(index->chunks));
        }
    }
    auto info = platform::file_info(object);
    if (!info && info.kind() == platform::ErrorKind::not_found) return std::optional<std::vector<ChunkRef>>{};
    if (!info) return fail(object.string() + ": " + info.error());
    if (info->type != platform::FileType::regular || info->size != entry.s)
        return std::optional<std::vector<ChunkRef>>{};
    auto index = cut_stored_object(object, entry.h);
    if (!index) return fail(index.error());
    return std::optional(std::move(index->chunks));
}

// What the launcher fetches for one download group (the changed entries sharing a digest): the
// object whole, unless it has a chunk index and an older version lies at one of its paths.
struct GroupCost {
    std::uint64_t fetched = 0;
    bool reused = false;  // chunk reuse was planned for it
    bool gone = false;    // a previous version was no longer in the store
};

Result<GroupCost> group_cost(const fs::path& store, const FileEntry& object,
                             const std::vector<const FileEntry*>& previous_versions) {
    GroupCost cost{object.s, false, false};
    if (object.s < common::chunk_index_threshold || previous_versions.empty()) return cost;
    // One chunk list per previous content, shared by its paths; the launcher reads each path.
    std::map<std::string, std::vector<ChunkRef>> chunks_of;
    std::vector<std::span<const ChunkRef>> sources;
    for (const FileEntry* previous : previous_versions) {
        auto [at, fresh] = chunks_of.try_emplace(previous->h);
        if (fresh) {
            auto chunks = previous_chunks(store, *previous);
            if (!chunks) return fail(chunks.error());
            if (!*chunks) {
                cost.gone = true;
                return cost;
            }
            at->second = std::move(**chunks);
        }
        sources.push_back(at->second);
    }
    const fs::path index_path = store / (common::object_path(object.h) + std::string(common::chunk_index_suffix));
    auto index = read_whole_file(index_path);
    if (!index) return fail(index.error());
    auto plan = common::plan_chunk_fetch(*index, object.s, object.h, sources);
    if (!plan) return fail(index_path.string() + ": " + plan.error());
    cost.fetched = plan->index_bytes + plan->object_bytes;
    cost.reused = true;
    return cost;
}

std::string count_text(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string size_text(std::uint64_t bytes) { return common::byte_text(bytes, common::Rounding::nearest); }

}  // namespace

Result<std::optional<UpdateCost>> update_cost(const fs::path& store, const Manifest& built) {
    auto serial = previous_serial(store, built.serial);
    if (!serial) return fail(serial.error());
    if (!*serial) return std::optional<UpdateCost>();
    const fs::path path = store / "history" / (std::to_string(**serial) + ".json");
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    auto previous = common::read_manifest(*bytes);
    if (!previous) return fail(path.string() + ": " + previous.error());

    // A player of the previous build in its default language, with every file as it was published;
    // the new build gives them that language again, or its own default when it no longer offers it.
    UpdateCost cost;
    cost.from_serial = **serial;
    const common::Lang& lang = previous->langs.front();
    cost.lang = lang.code;
    const common::WantedFiles had = common::wanted_files(*previous, lang);
    const common::WantedFiles wants = common::wanted_files(built, common::chosen_language(built, lang.code));
    std::unordered_map<std::string_view, const FileEntry*> installed;  // by lower-cased path
    for (std::size_t i = 0; i < had.keys.size(); ++i) installed.emplace(had.keys[i], had.entries[i]);
    const std::unordered_set<std::string_view> kept(wants.keys.begin(), wants.keys.end());
    for (const std::string& key : had.keys) cost.removed += kept.contains(key) ? 0 : 1;

    // What the launcher's check fetches (a file in another letter case with the same content is moved,
    // a once file present is left), in download groups: one per digest, in the order digests appear.
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string_view, std::size_t> group_of;
    for (std::size_t i = 0; i < wants.entries.size(); ++i) {
        const FileEntry& entry = *wants.entries[i];
        const auto found = installed.find(wants.keys[i]);
        if (found != installed.end() && (entry.once || (found->second->h == entry.h && found->second->s == entry.s)))
            continue;
        ++cost.changed;
        cost.written += entry.s;
        const auto [group, fresh] = group_of.try_emplace(entry.h, groups.size());
        if (fresh) groups.emplace_back();
        groups[group->second].push_back(i);
    }

    // Large groups read two chunk lists each: side by side, one per core.
    std::vector<GroupCost> costs(groups.size());
    auto planned = run_on_all_cores(groups.size(), [&](std::size_t g) -> Status {
        std::vector<const FileEntry*> previous_versions;  // the launcher's local sources, in its order
        for (std::size_t i : groups[g]) {
            const auto found = installed.find(wants.keys[i]);
            if (found != installed.end() && found->second->s > 0) previous_versions.push_back(found->second);
        }
        auto group = group_cost(store, *wants.entries[groups[g].front()], previous_versions);
        if (!group) return fail(group.error());
        costs[g] = *group;
        return {};
    });
    if (!planned) return fail(planned.error());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const FileEntry& object = *wants.entries[groups[g].front()];
        cost.fetched += costs[g].fetched;
        cost.whole += object.s;
        cost.gone += costs[g].gone ? 1 : 0;
        if (costs[g].reused) cost.reused.push_back({object.p, object.s, costs[g].fetched});
    }

    // A new launcher build replaces the player's own launcher, fetched whole.
    if (built.launcher && (!previous->launcher || previous->launcher->h != built.launcher->h)) {
        ++cost.changed;
        cost.fetched += built.launcher->s;
        cost.whole += built.launcher->s;
        cost.written += built.launcher->s;
    }
    return std::optional<UpdateCost>(std::move(cost));
}

std::vector<std::string> report_lines(const UpdateCost& cost, bool several_languages) {
    std::vector<std::string> lines;
    lines.push_back("update from serial " + std::to_string(cost.from_serial) +
                    (several_languages ? " (language " + cost.lang + ")" : "") + ": " +
                    count_text(cost.changed, "file", "files") + " changed, " + std::to_string(cost.removed) +
                    " removed; to fetch " + size_text(cost.fetched) + " with chunk reuse (" + size_text(cost.whole) +
                    " without); " + size_text(cost.written) + " written to disk");
    for (const ReusedFile& file : cost.reused) {
        if (static_cast<double>(file.fetched) <= reuse_warning_share * static_cast<double>(file.size)) continue;
        // The index read before a whole download can take a fallback a little past the file's size.
        const std::uint64_t percent = std::min<std::uint64_t>(100, (file.fetched * 100 + file.size / 2) / file.size);
        lines.push_back("warning: " + file.p + " (" + size_text(file.size) + ") changed so much that " +
                        std::to_string(percent) + " % of it must be fetched; chunk reuse saves little for it");
    }
    if (cost.gone > 0) {
        lines.push_back("note: the previous version of " + count_text(cost.gone, "file", "files") +
                        " is no longer in the store; counted as fetched whole");
    }
    return lines;
}

}  // namespace brelix::publish
