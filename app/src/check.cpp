#include "check.hpp"

#include "files.hpp"

#include <brelix/digest.hpp>
#include <brelix/text.hpp>

#include <exception>
#include <unordered_set>

namespace brelix::app {

namespace {

constexpr std::uint64_t verify_event_every = 200;
constexpr std::uint64_t large_file_bytes = 52'428'800;

using PathSet = std::unordered_set<std::string>;

const common::Lang& chosen_language(const common::Manifest& manifest, const std::string& code) {
    for (const auto& lang : manifest.langs) {
        if (lang.code == code) return lang;
    }
    return manifest.langs.front();
}

Plan offline_plan() {
    Plan plan;
    plan.offline = true;
    return plan;
}

bool launcher_update_due(const App& app, const common::Manifest& manifest) {
    if (!manifest.launcher || !app.launcher_exe) return false;
    auto digest = platform::file_digest(*app.launcher_exe);
    return digest && *digest != manifest.launcher->h;
}

}  // namespace

DiskSpellings other_spellings(const std::filesystem::path& game_dir, const PathSpellings& paths) {
    namespace fs = std::filesystem;
    DiskSpellings found;
    if (paths.empty()) return found;
    PathSet folders;
    for (const auto& [key, spelling] : paths) {
        for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            folders.emplace(key.substr(0, slash));
    }
    std::vector<std::string> pending = {""};  // relative folders still to read
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator it(folder.empty() ? game_dir : game_path(game_dir, folder), error);
        for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
            std::string relative = it->path().filename().string();
            if (!folder.empty()) relative.insert(0, folder + "/");
            std::string key = common::to_lower(relative);
            std::error_code ignored;
            if (!it->is_symlink(ignored) && it->is_directory(ignored)) {
                if (folders.contains(key)) pending.push_back(std::move(relative));
                continue;
            }
            auto wanted = paths.find(key);
            if (wanted != paths.end() && wanted->second != relative)
                found[std::move(key)].push_back(std::move(relative));
        }
    }
    return found;
}

WantedFiles wanted_files(const common::Manifest& manifest, const common::Lang& lang) {
    PathSet language_paths;
    for (const auto& entry : lang.files) language_paths.insert(common::to_lower(entry.p));

    // A language entry takes the place of a common entry with the same lower-cased path.
    WantedFiles wanted;
    wanted.entries.reserve(manifest.files.size() + lang.files.size());
    wanted.keys.reserve(wanted.entries.capacity());
    for (const auto& entry : manifest.files) {
        auto key = common::to_lower(entry.p);
        if (language_paths.contains(key)) continue;
        wanted.entries.push_back(&entry);
        wanted.keys.push_back(std::move(key));
    }
    for (const auto& entry : lang.files) {
        wanted.entries.push_back(&entry);
        wanted.keys.push_back(common::to_lower(entry.p));
    }
    return wanted;
}

Verification verify_files(const common::Manifest& manifest, const Saved& saved, const std::filesystem::path& game_dir,
                          bool repair, const EventSink& events) {
    Verification result;
    const common::Lang& lang = chosen_language(manifest, saved.lang);

    auto [wanted, wanted_keys] = wanted_files(manifest, lang);

    std::uint64_t total = 0;
    for (const auto* entry : wanted) total += entry->s;

    PathSpellings manifest_spellings;
    manifest_spellings.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) manifest_spellings.emplace(wanted_keys[i], wanted[i]->p);
    const DiskSpellings twins = other_spellings(game_dir, manifest_spellings);

    std::uint64_t done = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const common::FileEntry& entry = *wanted[i];
        if (i % verify_event_every == 0 || entry.s > large_file_bytes) {
            if (events) events(Progress{"verify", done, total, i, wanted.size(), entry.p});
        }
        done += entry.s;

        const std::string& key = wanted_keys[i];
        auto path = game_path(game_dir, entry.p);
        auto info = platform::file_info(path);
        if (!info || info->type != platform::FileType::regular) {
            result.fetch.push_back(entry);
            continue;
        }
        const bool twin = twins.contains(key);
        if (entry.once) {
            if (twin) result.fetch.push_back(entry);
            continue;
        }
        if (info->size != entry.s) {
            result.fetch.push_back(entry);
            continue;
        }
        FileTime m = info->modified;
        if (!repair) {
            auto record = saved.files.find(key);
            if (record != saved.files.end() && record->second.h == entry.h && record->second.s == entry.s &&
                record->second.m == m) {
                if (twin) result.fetch.push_back(entry);
                continue;
            }
        }
        auto digest = platform::file_digest(path);
        if (!digest || *digest != entry.h) {
            result.fetch.push_back(entry);
            result.damaged.push_back(key);
            continue;
        }
        result.confirmed.emplace_back(key, Rec{entry.h, entry.s, m});
        if (twin) result.fetch.push_back(entry);
    }

    PathSet wanted_paths(wanted_keys.begin(), wanted_keys.end());
    PathSet known_paths;
    common::for_each_entry(manifest,
                           [&](const common::FileEntry& entry) { known_paths.insert(common::to_lower(entry.p)); });
    for (const auto& [key, record] : saved.files) {
        if (wanted_paths.contains(key)) continue;
        if (known_paths.contains(key)) result.remove.push_back(key);
    }
    return result;
}

Result<Plan> check(App& app, bool repair, const EventSink& events) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    auto fetched = fetch_manifest(app.http, app.manifest_key_hex);
    std::string failure;
    if (!fetched) {
        failure = fetched.error();
    } else {
        const std::uint64_t saved_serial = app.saved.read([](const Saved& saved) { return saved.serial; });
        if (fetched->manifest.serial < saved_serial) {
            failure = "the patch server offered older files (serial " + std::to_string(fetched->manifest.serial) +
                      " < " + std::to_string(saved_serial) + "); try again later";
        }
    }
    if (!failure.empty()) {
        if (game_installed(app)) return offline_plan();
        return fail(failure);
    }

    auto manifest = std::make_shared<const common::Manifest>(std::move(fetched->manifest));
    keep_manifest(app, fetched->manifest_bytes, fetched->signature_text, manifest);

    app.saved.change_by([&](const Saved& saved) {
        bool offered = false;
        for (const auto& lang : manifest->langs) offered = offered || lang.code == saved.lang;
        return offered ? SavedChanges{} : SavedChanges{.lang = manifest->langs.front().code};
    });

    bool launcher_update = launcher_update_due(app, *manifest);

    const Saved saved_copy = app.saved.copy();

    Verification verification;
    try {
        verification = verify_files(*manifest, saved_copy, app.game_dir, repair, events);
    } catch (const std::exception& error) {
        return fail(std::string("verification failed: ") + error.what());
    }

    SavedChanges found;
    for (auto& [key, record] : verification.confirmed) found.files[key] = std::move(record);
    // A file whose digest was just found wrong loses its record, so the update that follows
    // fetches it even when its size and time still match that record.
    for (const auto& key : verification.damaged) found.files[key] = std::nullopt;
    change_saved(app, std::move(found));
    save(app);

    Plan plan;
    plan.serial = manifest->serial;
    plan.get_files = verification.fetch.size();
    for (const auto& entry : verification.fetch) plan.get_bytes += entry.s;
    plan.delete_files = verification.remove.size();
    plan.launcher_update = launcher_update;
    return plan;
}

}  // namespace brelix::app
