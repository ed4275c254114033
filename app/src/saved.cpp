#include "saved.hpp"

#include "files.hpp"
#include "platform/platform.hpp"

#include <brelix/text.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace brelix::app {
namespace json = common::json;

namespace {

Status read_rec(json::Reader& reader, Rec& rec) {
    return json::read_record(reader, "Rec", json::required("h", [&](json::Reader& r) { return r.read_string(rec.h); }),
                             json::required("s", [&](json::Reader& r) { return r.read_u64(rec.s); }),
                             json::required("m", [&](json::Reader& r) { return r.read_u128(rec.m); }));
}

Status read_files(json::Reader& reader, std::map<std::string, Rec>& files) {
    return json::read_map(reader, [&](std::string_view key, json::Reader& r) -> Status {
        const std::size_t key_offset = r.key_offset();
        // The file lists its records in key order: each one goes after the last without a search.
        if (files.empty() || files.rbegin()->first < key) {
            return read_rec(r, files.emplace_hint(files.end(), std::string(key), Rec{})->second);
        }
        auto [entry, inserted] = files.try_emplace(std::string(key));
        if (!inserted) return r.error_at(key_offset, "duplicate key " + common::quoted_form(key));
        return read_rec(r, entry->second);
    });
}

Status read_trusted_key(json::Reader& reader, std::optional<TrustedKey>& trusted) {
    TrustedKey& read = trusted.emplace();
    return json::read_record(reader, "TrustedKey",
                             json::required("key", [&](json::Reader& r) { return r.read_string(read.key); }),
                             json::required("root", [&](json::Reader& r) { return r.read_string(read.root); }));
}

// Sized up front: a buffer grown piece by piece costs more than the decoding on a large file.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

Result<Saved> decode_saved(std::string_view bytes) {
    Saved saved;
    json::Reader reader(bytes);
    Status status = json::read_record(
        reader, "Saved", json::optional("serial", [&](json::Reader& r) { return r.read_u64(saved.serial); }),
        json::optional("lang", [&](json::Reader& r) { return r.read_string(saved.lang); }),
        json::optional("first_play_done", [&](json::Reader& r) { return r.read_bool(saved.first_play_done); }),
        json::optional("music", [&](json::Reader& r) { return r.read_bool(saved.music); }),
        json::optional("volume", [&](json::Reader& r) { return r.read_double(saved.volume); }),
        json::optional("files", [&](json::Reader& r) { return read_files(r, saved.files); }),
        json::optional("runner", [&](json::Reader& r) { return r.read_string(saved.runner); }),
        json::optional("speed_limit", [&](json::Reader& r) { return r.read_u64(saved.speed_limit); }),
        json::optional("manifest_key", [&](json::Reader& r) { return read_trusted_key(r, saved.manifest_key); }));
    if (status) status = reader.finish();
    if (!status) return Error{status.error()};
    // The page's player refuses a volume outside 0..1 and would stay silent for the session.
    saved.volume = std::clamp(saved.volume, 0.0, 1.0);
    return saved;
}

bool SavedChanges::empty() const {
    return !serial && !lang && !first_play_done && !music && !volume && files.empty() && !runner && !speed_limit &&
           !manifest_key;
}

void apply_changes(Saved& saved, const SavedChanges& changes) {
    if (changes.serial) saved.serial = std::max(saved.serial, *changes.serial);
    if (changes.lang) saved.lang = *changes.lang;
    if (changes.first_play_done) saved.first_play_done = true;
    if (changes.music) saved.music = *changes.music;
    if (changes.volume) saved.volume = *changes.volume;
    if (changes.runner) saved.runner = *changes.runner;
    if (changes.speed_limit) saved.speed_limit = *changes.speed_limit;
    if (changes.manifest_key) {
        if (changes.manifest_key->key.empty()) {
            saved.manifest_key.reset();
        } else {
            saved.manifest_key = changes.manifest_key;
        }
    }
    for (const auto& [key, rec] : changes.files) {
        if (rec) {
            saved.files[key] = *rec;
        } else {
            saved.files.erase(key);
        }
    }
}

void add_changes(SavedChanges& changes, SavedChanges newer) {
    if (newer.serial) changes.serial = std::max(changes.serial.value_or(0), *newer.serial);
    if (newer.lang) changes.lang = std::move(newer.lang);
    changes.first_play_done = changes.first_play_done || newer.first_play_done;
    if (newer.music) changes.music = newer.music;
    if (newer.volume) changes.volume = newer.volume;
    if (newer.runner) changes.runner = std::move(newer.runner);
    if (newer.speed_limit) changes.speed_limit = newer.speed_limit;
    if (newer.manifest_key) changes.manifest_key = std::move(newer.manifest_key);
    if (changes.files.empty()) {
        changes.files = std::move(newer.files);
    } else {
        for (auto& [key, rec] : newer.files) changes.files[key] = std::move(rec);
    }
}

void change_saved(Saved& saved, SavedChanges& changes, SavedChanges change) {
    apply_changes(saved, change);
    add_changes(changes, std::move(change));
}

std::string encode_saved(const Saved& saved) {
    json::Writer writer(json::Layout::pretty);
    // A record takes its path, its digest and under 100 bytes besides (two numbers, the layout).
    std::size_t estimate = 512 + saved.lang.size() + saved.runner.size();
    for (const auto& [path, rec] : saved.files) estimate += path.size() + rec.h.size() + 96;
    writer.reserve(estimate);
    writer.begin_object();
    writer.key("serial").u64(saved.serial);
    writer.key("lang").string(saved.lang);
    writer.key("first_play_done").boolean(saved.first_play_done);
    writer.key("music").boolean(saved.music);
    writer.key("volume").f64(saved.volume);
    writer.key("files").begin_object();
    for (const auto& [path, rec] : saved.files) {
        writer.key(path).begin_object();
        writer.key("h").string(rec.h);
        writer.key("s").u64(rec.s);
        writer.key("m").u128(rec.m);
        writer.end_object();
    }
    writer.end_object();
    if (!saved.runner.empty()) writer.key("runner").string(saved.runner);
    if (saved.speed_limit != 0) writer.key("speed_limit").u64(saved.speed_limit);
    if (saved.manifest_key) {
        writer.key("manifest_key").begin_object();
        writer.key("key").string(saved.manifest_key->key).key("root").string(saved.manifest_key->root);
        writer.end_object();
    }
    writer.end_object();
    return writer.take();
}

Saved load_saved(const std::filesystem::path& launcher_dir) {
    auto bytes = read_bytes(launcher_dir / "launcher.json");
    if (!bytes) return Saved{};
    auto saved = decode_saved(*bytes);
    return saved ? std::move(saved).value() : Saved{};
}

Saved load_saved(const std::filesystem::path& launcher_dir, SaveGate& gate) {
    auto bytes = read_bytes(launcher_dir / "launcher.json");
    if (!bytes) return Saved{};
    auto saved = decode_saved(*bytes);
    if (!saved) return Saved{};
    const bool encoded = encode_saved(*saved) == *bytes;
    const std::lock_guard gate_held(gate.lock);
    gate.on_disk = std::move(*bytes);
    gate.on_disk_encoded = encoded;
    return std::move(saved).value();
}

namespace {

bool write_saved_text(const std::filesystem::path& launcher_dir, std::string_view text) {
    // Every process on the folder writes the one temporary name, launcher.json.tmp, under the
    // folder's save lock; a short write never replaces a good file.
    return bool(platform::write_file_atomically(launcher_dir / "launcher.json", text, platform::TemporaryName::fixed,
                                                platform::Durability::own_checked));
}

// Another process's save is short; one that is stuck (stopped, or on a hung file system) must not
// hang this one's quick commands for good, so a save gives up after this and tries again next time.
constexpr std::chrono::milliseconds save_lock_patience{5000};

void sync_saved(const std::filesystem::path& launcher_dir, std::mutex& saved_lock, Saved& saved, SavedChanges& changes,
                SaveGate& gate, bool write_always) {
    // Lock order: the gate, the folder's save lock, then saved_lock for a copy or an assignment.
    // Nothing takes them the other way round, and saved_lock is never held across the file work.
    const std::lock_guard gate_held(gate.lock);
    // Every process on the folder writes the one temporary name, and each must read what the
    // last one wrote before it writes: both only under the folder's save lock. Without it nothing
    // is written; the changes wait for the next save.
    const platform::FileLock folder_state =
        platform::lock_file(launcher_dir / "launcher.json.lock", save_lock_patience);
    if (!folder_state.held()) return;

    // The file differs from what this process last wrote only when another process saved since;
    // only then is it read whole. `bytes` points at what the file holds.
    const bool unchanged = !gate.on_disk.empty() && platform::file_holds(launcher_dir / "launcher.json", gate.on_disk);
    const std::optional<std::string> read = unchanged ? std::nullopt : read_bytes(launcher_dir / "launcher.json");
    const std::string* bytes = unchanged ? &gate.on_disk : read ? &*read : nullptr;
    std::optional<Saved> theirs;
    if (bytes && *bytes != gate.on_disk) {
        if (auto decoded = decode_saved(*bytes)) theirs = std::move(decoded).value();
    }

    SavedChanges taken;
    Saved merged;
    bool writing = false;
    bool as_on_disk = false;  // the text to write is the file's own, already there
    std::string text;
    {
        const std::lock_guard state_held(saved_lock);
        if (!write_always && changes.empty() && !theirs) return;
        taken = std::exchange(changes, SavedChanges{});
        writing = write_always || !taken.empty();
        // With nothing taken, the state in memory is the file's: when the file is its encoding,
        // that is the text. Otherwise the state is the file's plus every change taken, and its text
        // is written from it here, which holds the lock no longer than a copy would.
        as_on_disk = !theirs && writing && unchanged && taken.empty() && gate.on_disk_encoded;
        if (!theirs && writing && !as_on_disk) text = encode_saved(saved);
    }
    if (theirs) {
        merged = std::move(*theirs);
        apply_changes(merged, taken);
        if (writing) text = encode_saved(merged);
    }

    // A save that would lay down the very bytes already there leaves the file alone: a rename over
    // it costs a flush, and its time tells when the state last changed.
    const bool same_bytes = writing && bytes && (as_on_disk || *bytes == text);
    const bool written = !writing || same_bytes || write_saved_text(launcher_dir, text);
    {
        const std::lock_guard state_held(saved_lock);
        if (theirs) {
            saved = std::move(merged);
            apply_changes(saved, changes);  // made while this save ran; still to be saved
        }
        if (!written) {
            add_changes(taken, std::move(changes));
            changes = std::move(taken);
        }
    }
    if (written && writing && !as_on_disk) {
        gate.on_disk = std::move(text);
        gate.on_disk_encoded = true;
    } else if (theirs && !writing) {
        gate.on_disk = *bytes;
        gate.on_disk_encoded = false;
    }
}

}  // namespace

bool write_saved(const std::filesystem::path& launcher_dir, const Saved& saved) {
    return write_saved_text(launcher_dir, encode_saved(saved));
}

void save_saved(const std::filesystem::path& launcher_dir, std::mutex& saved_lock, Saved& saved, SavedChanges& changes,
                SaveGate& gate) {
    sync_saved(launcher_dir, saved_lock, saved, changes, gate, true);
}

void refresh_saved(const std::filesystem::path& launcher_dir, std::mutex& saved_lock, Saved& saved,
                   SavedChanges& changes, SaveGate& gate) {
    {
        const std::lock_guard gate_held(gate.lock);
        bool pending = false;
        {
            const std::lock_guard state_held(saved_lock);
            pending = !changes.empty();
        }
        // Only taking in: a rename makes every read whole, so no lock is needed (nor made).
        if (!pending) {
            if (!gate.on_disk.empty() && platform::file_holds(launcher_dir / "launcher.json", gate.on_disk)) return;
            const std::optional<std::string> bytes = read_bytes(launcher_dir / "launcher.json");
            if (!bytes || *bytes == gate.on_disk) return;
            auto theirs = decode_saved(*bytes);
            if (!theirs) return;
            {
                const std::lock_guard state_held(saved_lock);
                saved = std::move(theirs).value();
                apply_changes(saved, changes);  // made since the look above; still to be saved
            }
            gate.on_disk = *bytes;
            gate.on_disk_encoded = false;  // another process's text, or a hand-made one
            return;
        }
    }
    sync_saved(launcher_dir, saved_lock, saved, changes, gate, false);
}

}  // namespace brelix::app
