#include "preload.hpp"

#include "check.hpp"
#include "files.hpp"
#include "ticker.hpp"
#include "transfers.hpp"
#include "update.hpp"

#include <brelix/key_chain.hpp>
#include <brelix/signature.hpp>

#include <chrono>
#include <exception>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brelix::app {

namespace fs = std::filesystem;

namespace {

fs::path object_in_store(const fs::path& store, std::string_view h) { return store / "o" / std::string(h); }

// What an update from the installed build to `announced` fetches for the chosen language, in the
// update's own order: every wanted entry whose path does not already hold that content by its
// record (a check has just confirmed the records), and no `once` entry whose file is there.
std::vector<common::FileEntry> preload_needs(const common::Manifest& announced, const Saved& saved,
                                             const fs::path& game_dir) {
    const common::WantedFiles wanted = wanted_files(announced, chosen_language(announced, saved.lang));
    std::vector<common::FileEntry> needed;
    for (std::size_t i = 0; i < wanted.entries.size(); ++i) {
        const common::FileEntry& entry = *wanted.entries[i];
        const auto record = saved.files.find(wanted.keys[i]);
        if (record != saved.files.end() && record->second.h == entry.h && record->second.s == entry.s) continue;
        if (entry.once && is_regular_file_at(game_path(game_dir, entry.p))) continue;
        needed.push_back(entry);
    }
    return needed;
}

// Each content of `entries` once, in order of first appearance.
std::vector<common::FileEntry> distinct_contents(const std::vector<common::FileEntry>& entries) {
    std::vector<common::FileEntry> distinct;
    std::unordered_set<std::string_view> seen;
    for (const auto& entry : entries)
        if (seen.insert(entry.h).second) distinct.push_back(entry);
    return distinct;
}

bool store_holds(const fs::path& store, std::string_view h, std::uint64_t s) {
    const auto info = platform::link_info(object_in_store(store, h));
    return info && info->type == platform::FileType::regular && info->size == s;
}

PreloadStatus status_of(const App& app, const common::Manifest& announced,
                        const std::vector<common::FileEntry>& contents) {
    PreloadStatus status;
    status.serial = announced.serial;
    status.release_at = announced.release_at.value_or("");
    const fs::path store = preload_store(app.launcher_dir);
    for (const auto& entry : contents) {
        status.total_bytes += entry.s;
        ++status.total_files;
        if (!store_holds(store, entry.h, entry.s)) continue;
        status.here_bytes += entry.s;
        ++status.here_files;
    }
    return status;
}

PreloadStatus status_of(App& app, const common::Manifest& announced) {
    const Saved saved = app.saved.copy();
    return status_of(app, announced, distinct_contents(preload_needs(announced, saved, app.game_dir)));
}

// Everything of the kept pre-load goes: its pair and every content fetched for it.
void discard_preload(App& app) {
    const PreloadStoreHold hold = hold_preload_store(app);
    if (!hold.held()) return;                                      // another process pre-loads: its own checks decide
    (void)platform::remove_tree(preload_store(app.launcher_dir));  // housekeeping: a later check tries again
    app.preload.replace(nullptr);
}

// Keeps a newly announced pair and drops whatever the store holds that it does not name.
void keep_preload(App& app, const common::Manifest& announced, std::string_view manifest_bytes,
                  std::string_view signature_text, const std::optional<std::string>& key_statement) {
    const PreloadStoreHold hold = hold_preload_store(app);
    if (!hold.held()) return;
    const fs::path store = preload_store(app.launcher_dir);
    std::set<std::string> named;
    common::for_each_entry(announced, [&](const common::FileEntry& entry) { named.insert(entry.h); });
    if (auto held = platform::list_folder(store / "o")) {
        for (const auto& object : *held)
            if (!named.contains(object.name)) (void)platform::remove_file(store / "o" / object.name);
    }
    (void)platform::remove_tree(store / "tmp");  // another build's unfinished files
    // Housekeeping as the kept manifest pair is: a pair that did not reach the disk is fetched again.
    (void)platform::make_folders(store);
    for (const auto& [name, bytes] : {std::pair(common::preload_manifest_name, manifest_bytes),
                                      std::pair(common::preload_signature_name, signature_text)}) {
        (void)platform::write_file_atomically(store / name, bytes, platform::TemporaryName::fixed,
                                              platform::Durability::own_checked);
    }
    // A pair signed by a key the trusted one handed trust to is read back along the same statement.
    if (key_statement) {
        (void)platform::write_file_atomically(store / common::key_statement_name, *key_statement,
                                              platform::TemporaryName::fixed, platform::Durability::own_checked);
    } else {
        (void)platform::remove_file(store / common::key_statement_name);
    }
    app.preload.replace(std::make_shared<const common::Manifest>(announced), signature_digest(signature_text));
}

std::string time_query() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return "?t=" + std::to_string(seconds < 0 ? 0 : seconds);
}

bool is_absent(const std::string& failure) {
    return failure.starts_with(status_error(404)) || failure.starts_with(status_error(410));
}

// Whether the server's manifest pair is still the kept one: asked only when the pre-load pair is
// gone, which on release day means the release has just replaced the manifest, not a withdrawal.
bool manifest_unchanged(App& app, const std::string& server) {
    const KeptPair kept = app.manifest.pair();
    const auto validators = kept_validators(app.launcher_dir);
    const bool usable =
        validators && validators->base_url == server && validators->signature_digest == kept.signature_digest;
    auto fetched = fetch_manifest_from(app.http, server, trusted_key_hex(app), usable ? &*validators : nullptr);
    if (!fetched) return false;
    return fetched->not_modified || fetched->validators.signature_digest == kept.signature_digest;
}

}  // namespace

fs::path preload_store(const fs::path& launcher_dir) { return launcher_dir / "preload"; }

PreloadLookup look_for_preload(App& app, const common::Manifest& current, const std::string& server) {
    PreloadLookup found;
    const std::uint64_t installed = app.saved.read([](const Saved& saved) { return saved.serial; });
    const std::uint64_t floor = std::max(installed, current.serial);
    const std::int64_t now = common::now_seconds();
    KeptPair kept = app.preload.pair();
    if (kept.manifest && (kept.manifest->serial <= floor || !common::check_expiry(*kept.manifest, now))) {
        discard_preload(app);  // released and installed, overtaken by a later build, or expired
        kept = {};
    }
    const auto keep_going = [&](std::string ignored) {
        found.ignored = std::move(ignored);
        if (kept.manifest) found.status = status_of(app, *kept.manifest);
        return found;
    };

    // The signature first: the publisher writes it last, so a signature found names a manifest
    // that is there already.
    const std::string query = time_query();
    auto signature = fetch_manifest_file(app.http, server + std::string(common::preload_signature_name) + query);
    if (!signature) {
        if (!is_absent(signature.error())) return keep_going("pre-load: " + signature.error());
        if (kept.manifest && manifest_unchanged(app, server)) {
            discard_preload(app);
            kept = {};
        }
        return keep_going({});
    }
    if (kept.manifest && signature_digest(*signature) == kept.signature_digest) return keep_going({});

    auto signed_message = fetch_manifest_file(app.http, server + std::string(common::preload_manifest_name) + query,
                                              std::string(common::signing_context));
    if (!signed_message) return keep_going("pre-load: " + signed_message.error());
    auto trusted = verify_from_server(app.http, server, *signed_message, *signature, trusted_key_hex(app));
    if (!trusted) return keep_going("pre-load ignored: " + trusted.error());
    const common::Manifest* announced = &trusted->manifest;
    if (auto fresh = common::check_expiry(*announced, now); !fresh) {
        if (kept.manifest) discard_preload(app);  // the server replaced the kept one with a pair that has expired
        kept = {};
        return keep_going("pre-load ignored: " + fresh.error());
    }
    if (announced->serial <= floor) {
        // The server replaced the kept pre-load with one that comes too late to be one.
        if (kept.manifest) discard_preload(app);
        kept = {};
        return keep_going("pre-load ignored: serial " + std::to_string(announced->serial) +
                          " does not exceed the installed serial " + std::to_string(floor));
    }
    keep_preload(app, *announced, std::string_view(*signed_message).substr(common::signing_context.size()), *signature,
                 trusted->statement);
    kept = app.preload.pair();
    return keep_going({});
}

std::optional<PreloadStatus> preload_status(App& app) {
    const auto announced = app.preload.get();
    if (!announced) return std::nullopt;
    return status_of(app, *announced);
}

PreloadStoreHold hold_preload_store(App& app) {
    PreloadStoreHold hold;
    // The run looks at the flag while it transfers and ends within a moment, keeping its files; a
    // run that takes the lock while the flag is set gives up at once.
    app.stop_preload = true;
    hold.lock_ = std::unique_lock(app.preload_lock);
    app.stop_preload = false;
    hold.folder_ = platform::try_lock_folder(preload_store(app.launcher_dir));
    return hold;
}

bool holds_preloaded(const App& app, const PreloadStoreHold& hold, std::string_view h, std::uint64_t s) {
    return hold.held() && store_holds(preload_store(app.launcher_dir), h, s);
}

Result<fs::path> take_preloaded(const App& app, const PreloadStoreHold& hold, const fs::path& staging,
                                const common::FileEntry& entry) {
    if (!hold.held()) return fail("no pre-load store");
    const fs::path object = object_in_store(preload_store(app.launcher_dir), entry.h);
    const fs::path taken = staging / (entry.h + ".preloaded");
    if (!platform::replace_file(object, taken)) {
        // Another file system (a game folder moved elsewhere and linked): copied instead.
        if (auto copied = copy_to_fresh_file(object, taken); !copied) return fail("disk: " + copied.error());
        (void)platform::remove_file(object);
    }
    // Pre-loaded bytes are used only as the signed entry names them.
    auto digest = platform::file_digest(taken);
    const auto info = platform::link_info(taken);
    if (!digest || !info || info->size != entry.s || *digest != entry.h) {
        (void)platform::remove_file(taken);
        return fail(entry.p + ": the pre-loaded copy failed its check");
    }
    return taken;
}

void settle_preload_store(App& app, const PreloadStoreHold& hold, std::uint64_t serial) {
    if (!hold.held()) return;
    const auto announced = app.preload.get();
    if (announced && announced->serial > serial) return;
    (void)platform::remove_tree(preload_store(app.launcher_dir));  // housekeeping: the next update tries again
    app.preload.replace(nullptr);
}

Status preload(App& app, const EventSink& events) {
    std::unique_lock running(app.preload_lock, std::try_to_lock);
    if (!running.owns_lock()) return fail("busy");
    if (app.stop_preload) return fail("stopped");  // an update or a check waits for the store
    const fs::path store = preload_store(app.launcher_dir);
    (void)platform::make_folders(store / "o");  // a store that cannot be made fails below, at its files
    const auto other_process = platform::try_lock_folder(store);
    if (!other_process) return fail("busy");

    const auto announced = app.preload.get();
    const Saved saved = app.saved.copy();
    if (!announced || announced->serial <= saved.serial) return fail("no pre-load");
    if (auto fresh = common::check_expiry(*announced, common::now_seconds()); !fresh) return fresh;
    const std::vector<common::FileEntry> needed = preload_needs(*announced, saved, app.game_dir);
    const std::vector<common::FileEntry> contents = distinct_contents(needed);
    const PreloadStatus at_start = status_of(app, *announced, contents);
    std::vector<common::FileEntry> missing;
    for (const auto& entry : needed)
        if (!store_holds(store, entry.h, entry.s)) missing.push_back(entry);

    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> files{0};
    TransferTally tally;
    const auto report = [&] {
        if (events)
            events(Progress{"preload", at_start.here_bytes + done.load(), at_start.total_bytes,
                            at_start.here_files + files.load(), at_start.total_files, "", tally.received.load(),
                            std::nullopt});
    };
    if (missing.empty()) {
        report();
        return {};
    }

    const fs::path staging = store / "tmp";
    const auto staged = names_in_folder(staging);
    // Stored once per content: the room is that of the contents, not of every place they go.
    if (auto room = check_room(store, staging, distinct_contents(missing), staged); !room) return room;
    if (auto made = platform::make_folders(staging); !made) return fail("disk: " + made.error());

    app.pause_update = false;
    app.update_speed_limit = saved.speed_limit;
    const TransferRun transfers{app.http,
                                app.game_dir,
                                staging,
                                staged,
                                done,
                                tally,
                                {},
                                [&](const std::vector<common::FileEntry>& entries, const fs::path& file) -> Status {
                                    const fs::path object = object_in_store(store, entries.front().h);
                                    if (auto moved = platform::replace_file(file, object); !moved)
                                        return fail("disk: " + moved.error());
                                    ++files;
                                    return {};
                                },
                                &app.update_speed_limit,
                                &app.pause_update,
                                &app.stop_preload};
    Ticker ticker(report);
    std::vector<std::string> failures;
    try {
        failures = run_transfers(transfers, std::move(missing));
    } catch (const std::exception& failure) {
        failures.push_back(std::string("internal error: ") + failure.what());
    }
    ticker.stop();
    if (!failures.empty()) return fail(failures.front());
    (void)platform::remove_tree(staging);  // emptied again by the next pre-load that ends well
    report();
    return {};
}

}  // namespace brelix::app
