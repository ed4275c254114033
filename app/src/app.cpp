#include "app.hpp"

#include "files.hpp"
#include "platform/open_link.hpp"
#include "preload.hpp"

#include <brelix/config.hpp>
#include <brelix/digest.hpp>
#include <brelix/key_chain.hpp>
#include <brelix/signature.hpp>
#include <brelix/text.hpp>

#include <chrono>
#include <thread>

namespace brelix::app {

StartConfig compiled_config() {
    StartConfig config;
    config.exe_path = platform::current_exe();
    config.launcher_exe = config.exe_path;
    config.http = compiled_http_config();
    config.manifest_key_hex = std::string(brelix::config::manifest_key_hex);
    return config;
}

namespace {

std::filesystem::path launcher_folder_of(const std::optional<std::filesystem::path>& exe) {
    if (!exe || !exe->has_parent_path()) return ".";
    return exe->parent_path();
}

}  // namespace

std::filesystem::path with_old_extension(std::filesystem::path exe) { return exe.replace_extension("old"); }

Result<std::shared_ptr<App>> start_app(const StartConfig& config) {
    auto launcher_dir = launcher_folder_of(config.exe_path);

    // The build a self-update renamed aside goes at the next start of either program in the
    // folder; one that cannot be removed yet (still running, on Windows) goes at a later start.
    if (const auto& replaced = config.launcher_exe ? config.launcher_exe : config.exe_path)
        (void)platform::remove_file(with_old_extension(*replaced));

    auto game_dir = launcher_dir / "Game";
    (void)platform::make_folders(game_dir);  // commands that need it say so later

    auto http = make_http_client(config.http);
    if (!http) return fail("http client: " + http.error());

    auto app = std::make_shared<App>();
    app->launcher_dir = launcher_dir;
    app->game_dir = game_dir;
    app->launcher_exe = config.launcher_exe ? config.launcher_exe : config.exe_path;
    app->manifest_key_hex = config.manifest_key_hex;
    app->http = std::move(http).value();
    app->saved.load_in_background(launcher_dir);
    // The kept pairs are verified with the trusted key, which launcher.json may name: the App
    // outlives both, as they are its members.
    const auto trusted = [raw = app.get()] { return trusted_key_hex(*raw); };
    app->manifest.restore_later(launcher_dir, trusted);
    app->preload.restore_later(preload_store(launcher_dir), trusted, std::string(common::preload_manifest_name),
                               std::string(common::preload_signature_name));
    app->link_opener = platform::open_in_browser;
    return app;
}

std::filesystem::path game_path(const App& app, std::string_view relative) { return game_path(app.game_dir, relative); }

std::filesystem::path game_path(const std::filesystem::path& game_dir, std::string_view relative) {
    std::filesystem::path path = game_dir;
    std::size_t start = 0;
    for (;;) {
        auto slash = relative.find('/', start);
        path /= platform::utf8_path(relative.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return path;
}

Saved SavedState::copy() const {
    const std::lock_guard held(lock_);
    settle();
    return saved_;
}

void SavedState::change(SavedChanges change) {
    const std::lock_guard held(lock_);
    settle();
    change_saved(saved_, changes_, std::move(change));
}

void SavedState::change_by(const std::function<SavedChanges(const Saved&)>& decide) {
    const std::lock_guard held(lock_);
    settle();
    change_saved(saved_, changes_, decide(saved_));
}

void SavedState::replace(Saved saved) {
    settle_before_gate();  // the load's state would otherwise land on top of this one
    // Lock order as in a save: the gate, then the state.
    const std::lock_guard gate_held(gate_.lock);
    const std::lock_guard held(lock_);
    saved_ = std::move(saved);
    gate_.on_disk_encoded = false;  // the state is no longer the one the file holds
}

void SavedState::load(const std::filesystem::path& launcher_dir) {
    settle_before_gate();
    Saved saved = load_saved(launcher_dir, gate_);
    const std::lock_guard held(lock_);
    saved_ = std::move(saved);
}

void SavedState::load_in_background(const std::filesystem::path& launcher_dir) {
    settle_before_gate();
    std::future<Saved> loading;
    try {
        // The loader takes only the gate's lock, never lock_: settle may wait for it under lock_.
        loading = std::async(std::launch::async, [this, launcher_dir] { return load_saved(launcher_dir, gate_); });
    } catch (const std::system_error&) {
        load(launcher_dir);  // no thread to spare: loaded now
        return;
    }
    const std::lock_guard held(lock_);
    loading_ = std::move(loading);
}

void SavedState::settle() const {
    if (loading_.valid()) saved_ = loading_.get();
}

void SavedState::settle_before_gate() const {
    const std::lock_guard held(lock_);
    settle();
}

void SavedState::save(const std::filesystem::path& launcher_dir) {
    settle_before_gate();
    save_saved(launcher_dir, lock_, saved_, changes_, gate_);
}

void SavedState::refresh(const std::filesystem::path& launcher_dir) {
    settle_before_gate();
    refresh_saved(launcher_dir, lock_, saved_, changes_, gate_);
}

KeptPair KeptManifest::pair() const {
    {
        const std::lock_guard held(lock_);
        if (!pending_) return kept_;
    }
    const std::lock_guard restoring(restoring_);
    std::optional<Pending> pending;
    {
        const std::lock_guard held(lock_);
        if (!pending_) return kept_;  // restored by the caller this one waited for, or replaced
        pending = pending_;
    }
    KeptPair restored = restore_pair(pending->launcher_dir, pending->trusted_key_hex(), pending->manifest_name,
                                     pending->signature_name);
    const std::lock_guard held(lock_);
    // A pair put in place meanwhile, or another restore asked for, wins over this one.
    if (pending_ && pending_->generation == pending->generation) {
        kept_ = std::move(restored);
        pending_.reset();
    }
    return kept_;
}

void KeptManifest::replace(std::shared_ptr<const common::Manifest> manifest, std::string signature_digest) {
    const std::lock_guard held(lock_);
    kept_ = KeptPair{std::move(manifest), std::move(signature_digest)};
    pending_.reset();
}

void KeptManifest::restore_later(std::filesystem::path launcher_dir, std::function<std::string()> trusted_key_hex,
                                 std::string manifest_name, std::string signature_name) {
    const std::lock_guard held(lock_);
    kept_ = {};
    pending_ = Pending{std::move(launcher_dir), std::move(trusted_key_hex), std::move(manifest_name),
                       std::move(signature_name), ++generation_};
}

void change_saved(App& app, SavedChanges change) { app.saved.change(std::move(change)); }

void save(App& app) { app.saved.save(app.launcher_dir); }

BusyGuard::BusyGuard(BusyGuard&& other) noexcept : app_(other.app_), lock_(std::move(other.lock_)) {
    other.app_ = nullptr;
}

BusyGuard::~BusyGuard() {
    if (app_ == nullptr) return;
    lock_ = platform::FolderLock{};  // the folder goes first, so the next command can take it
    app_->busy.store(false);
}

std::optional<BusyGuard> take_busy(App& app, bool refresh) {
    if (app.busy.exchange(true)) return std::nullopt;
    // A `settings` here or in another process looks at the folder's lock for an instant; only a
    // lock that stays taken means another long command.
    auto lock = platform::try_lock_folder(app.launcher_dir);
    for (int retry = 0; !lock && retry < 5; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock = platform::try_lock_folder(app.launcher_dir);
    }
    if (!lock) {
        app.busy.store(false);
        return std::nullopt;
    }
    BusyGuard guard(app, std::move(*lock));
    // Another process may have saved since this one last looked: its serial guards the check,
    // and its records spare hashing the files it installed.
    if (refresh) app.saved.refresh(app.launcher_dir);
    return guard;
}

bool is_regular_file_at(const std::filesystem::path& path) {
    auto info = platform::file_info(path);
    return info && info->type == platform::FileType::regular;
}

bool game_installed(const App& app) { return is_regular_file_at(game_path(app, game_exe_name)); }

std::shared_ptr<const common::Manifest> kept_manifest(App& app) { return app.manifest.get(); }

namespace {

constexpr std::string_view validators_file_name = "manifest.validators";
constexpr std::string_view validators_heading = "brelix manifest validators 1";

// One "name value" line each; header values hold no line break (fetch_manifest_file_if_changed
// sends none that does).
std::string encode_validators(const PairValidators& kept) {
    std::string text = std::string(validators_heading) + "\n";
    const auto line = [&text](std::string_view name, std::string_view value) {
        text.append(name).append(" ").append(value).append("\n");
    };
    line("url", kept.base_url);
    line("manifest-etag", kept.manifest.etag);
    line("manifest-modified", kept.manifest.last_modified);
    line("signature-etag", kept.signature.etag);
    line("signature-modified", kept.signature.last_modified);
    line("signature", kept.signature_digest);
    return text;
}

std::optional<PairValidators> decode_validators(std::string_view text) {
    PairValidators kept;
    std::string* const fields[] = {&kept.base_url,       &kept.manifest.etag,           &kept.manifest.last_modified,
                                   &kept.signature.etag, &kept.signature.last_modified, &kept.signature_digest};
    const std::string_view names[] = {
        "url", "manifest-etag", "manifest-modified", "signature-etag", "signature-modified", "signature"};
    std::size_t at = 0;
    const auto next_line = [&]() -> std::optional<std::string_view> {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        return line;
    };
    if (next_line() != validators_heading) return std::nullopt;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto line = next_line();
        if (!line || !line->starts_with(names[i]) || line->size() <= names[i].size() || (*line)[names[i].size()] != ' ')
            return std::nullopt;
        *fields[i] = std::string(line->substr(names[i].size() + 1));
    }
    if (at != text.size() || kept.signature_digest.size() != 64) return std::nullopt;
    return kept;
}

// Writes `bytes` to `path` unless the file already holds exactly them: most checks find the
// published pair unchanged, and a rename over a file costs a flush.
void keep_file(const std::filesystem::path& path, std::string_view bytes) {
    if (platform::file_holds(path, bytes)) return;
    // The pair is housekeeping: a failed write only costs the restore at the next start.
    (void)platform::write_file_atomically(path, bytes, platform::TemporaryName::fixed,
                                          platform::Durability::own_checked);
}

}  // namespace

std::string signature_digest(std::string_view signature_text) {
    common::Sha256 digest;
    digest.update(signature_text);
    return digest.finish_hex();
}

KeptPair restore_pair(const std::filesystem::path& launcher_dir, std::string_view manifest_key_hex,
                      std::string_view manifest_name, std::string_view signature_name) {
    auto signed_message = read_file(launcher_dir / manifest_name, std::string(common::signing_context));
    if (!signed_message) return {};
    auto signature = read_file(launcher_dir / signature_name);
    if (!signature) return {};
    auto key = common::decode_manifest_key(manifest_key_hex);
    if (!key) return {};
    auto manifest = common::verify_along_key_chain(*signed_message, *signature, *key, [&] {
        auto statement = read_file(launcher_dir / common::key_statement_name);
        return statement ? std::optional<std::string>(std::move(statement).value()) : std::nullopt;
    });
    if (!manifest) return {};
    return KeptPair{std::make_shared<const common::Manifest>(std::move(manifest->manifest)),
                    signature_digest(*signature)};
}

std::string trusted_key_hex(const App& app) {
    auto saved = app.saved.read([](const Saved& state) { return state.manifest_key; });
    if (saved && saved->root == app.manifest_key_hex) return saved->key;
    return app.manifest_key_hex;
}

std::optional<TrustedKey> trusted_key_change(const App& app, std::string_view key_hex) {
    const auto saved = app.saved.read([](const Saved& state) { return state.manifest_key; });
    if (key_hex == app.manifest_key_hex) {
        // Trust is back at the compiled-in key: a build that ships the new key ends the chain's use.
        if (saved) return TrustedKey{};
        return std::nullopt;
    }
    TrustedKey wanted{std::string(key_hex), app.manifest_key_hex};
    if (saved == wanted) return std::nullopt;
    return wanted;
}

std::shared_ptr<const common::Manifest> restore_manifest(const std::filesystem::path& launcher_dir,
                                                         std::string_view manifest_key_hex) {
    return restore_pair(launcher_dir, manifest_key_hex).manifest;
}

void keep_manifest(App& app, const FetchedManifest& fetched, std::shared_ptr<const common::Manifest> manifest) {
    // The statement that handed trust to the pair's key, beside it: the pair then verifies at the
    // next start even when launcher.json lost the key (a statement only ever adds a key it vouches for).
    if (fetched.key_statement) keep_file(app.launcher_dir / common::key_statement_name, *fetched.key_statement);
    keep_file(app.launcher_dir / "manifest.json", fetched.manifest_bytes());
    keep_file(app.launcher_dir / "manifest.sig", fetched.signature_text);
    // Validators are used only with the pair their signature digest names (current_manifest), so
    // one left from an earlier pair, or by a server that now sends none, asks for nothing stale.
    if (!fetched.validators.manifest.empty() && !fetched.validators.signature.empty())
        keep_file(app.launcher_dir / validators_file_name, encode_validators(fetched.validators));
    app.manifest.replace(std::move(manifest), fetched.validators.signature_digest);
}

std::optional<PairValidators> kept_validators(const std::filesystem::path& launcher_dir) {
    auto text = read_file(launcher_dir / validators_file_name);
    if (!text) return std::nullopt;
    return decode_validators(*text);
}

}  // namespace brelix::app
