#include "update.hpp"

#include "check.hpp"
#include "chunked.hpp"
#include "download.hpp"
#include "files.hpp"

#include <brelix/text.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <unordered_map>

#include <cerrno>
#include <cstdio>

namespace brelix::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t groups_in_flight = 16;
constexpr int attempts_per_group = 3;
constexpr auto ticker_interval = std::chrono::milliseconds(250);
constexpr std::uint64_t save_every_files = 100;
const std::string in_use_text = "in use: close the game and try again";

Status place_file(const fs::path& source, const fs::path& destination) {
    if (destination.has_parent_path()) {
        std::error_code error;
        fs::create_directories(destination.parent_path(), error);
        if (error) return fail("disk: " + error.message());
    }
    if (std::rename(source.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        if (platform::is_access_denied(error)) return fail(in_use_text);
        return fail("disk: " + platform::error_text(error));
    }
    return {};
}

// What one update run shares between its groups and its progress ticker.
struct RunState {
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> files{0};
    std::mutex current_lock;
    std::string current_file;
    std::mutex stop_lock;
    std::condition_variable stop_changed;
    bool stop = false;

    void set_current(const std::string& file) {
        std::lock_guard lock(current_lock);
        current_file = file;
    }
    Progress snapshot() {
        std::lock_guard lock(current_lock);
        return Progress{"download", bytes.load(), total_bytes, files.load(), total_files, current_file};
    }
};

// Emits "download" at once and every 250 ms until the run says stop.
void run_ticker(RunState& run, const EventSink& events) {
    std::unique_lock lock(run.stop_lock);
    while (!run.stop) {
        lock.unlock();
        if (events) events(run.snapshot());
        lock.lock();
        run.stop_changed.wait_for(lock, ticker_interval, [&] { return run.stop; });
    }
}

// The entries that share one digest: downloaded once, installed at every place.
struct Group {
    std::vector<common::FileEntry> entries;
    int attempt = 0;
    std::atomic<std::uint64_t> attempt_bytes{0};
    std::string failure;
    DownloadAttempt download;
    std::optional<Clock::time_point> retry_at;
    // Chunk reuse is tried once, before the first whole download; any failure falls back to that.
    bool chunked_tried = false;
    ChunkedAttempt chunked;
};

class Installer {
public:
    Installer(App& app, RunState& run, fs::path staging) : app_(app), run_(run), staging_(std::move(staging)) {}

    // Puts every entry of a finished group in its place, recording each one.
    Status install(const Group& group, const fs::path& part_file) {
        const auto& entries = group.entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            const fs::path destination = game_path(app_, entry.p);
            if (i + 1 < entries.size()) {
                std::error_code error;
                fs::create_directories(destination.parent_path(), error);
                if (error) return fail("disk: " + error.message());
                fs::path copy = staging_ / (entry.h + "." + std::to_string(i) + ".copy");
                fs::copy_file(part_file, copy, fs::copy_options::overwrite_existing, error);
                if (error) return fail("disk: " + error.message());
                if (auto placed = place_file(copy, destination); !placed) return placed;
                run_.bytes += entry.s;
            } else if (auto placed = place_file(part_file, destination); !placed) {
                return placed;
            }
            record(entry, destination);
        }
        return {};
    }

private:
    void record(const common::FileEntry& entry, const fs::path& destination) {
        Rec rec{entry.h, entry.s, modified_time_ns(destination)};
        {
            std::lock_guard lock(app_.saved_lock);
            app_.saved.files[common::to_lower(entry.p)] = std::move(rec);
        }
        if (++run_.files % save_every_files == 0) save(app_);
    }

    App& app_;
    RunState& run_;
    fs::path staging_;
};

std::vector<std::unique_ptr<Group>> form_groups(const std::vector<common::FileEntry>& fetch) {
    std::vector<std::unique_ptr<Group>> groups;
    std::unordered_map<std::string, Group*> by_digest;
    for (const auto& entry : fetch) {
        auto [found, fresh] = by_digest.try_emplace(entry.h, nullptr);
        if (fresh) {
            groups.push_back(std::make_unique<Group>());
            found->second = groups.back().get();
        }
        found->second->entries.push_back(entry);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return a->entries.front().s > b->entries.front().s;
    });
    return groups;
}

struct MultiFree {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// Drives every group to its end on one multi handle: at most 16 in progress, retries after
// 2 s and 4 s as timers of this loop. Answers the failure texts in the order groups finished.
std::vector<std::string> run_groups(App& app, RunState& run, const fs::path& staging,
                                    std::vector<std::unique_ptr<Group>>& groups) {
    std::vector<std::string> failures;
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) {
        failures.push_back("network: cannot start transfers");
        return failures;
    }
    Installer installer(app, run, staging);
    std::deque<Group*> waiting;
    for (auto& group : groups) waiting.push_back(group.get());
    std::vector<Group*> in_progress;

    const auto end_group = [&](Group* group, std::string failure) {
        if (!failure.empty()) failures.push_back(std::move(failure));
        in_progress.erase(std::find(in_progress.begin(), in_progress.end(), group));
    };
    const auto attempt_failed = [&](Group* group, std::string text) {
        run.bytes -= group->attempt_bytes.exchange(0);
        group->download.reset();
        if (++group->attempt >= attempts_per_group) return end_group(group, std::move(text));
        group->retry_at = Clock::now() + std::chrono::seconds(2 * group->attempt);
    };
    const auto add_transfer = [&](Group* group, CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_PRIVATE, group);
        return curl_multi_add_handle(multi.get(), easy) == CURLM_OK;
    };
    const auto start_chunked = [&](Group* group) {
        group->chunked_tried = true;
        auto chunked = begin_chunked(app.http, app.game_dir, staging, group->entries,
                                     ProgressPair{run.bytes, group->attempt_bytes}, app.last_update);
        if (!chunked) return false;
        group->chunked = std::move(*chunked);
        if (add_transfer(group, chunked_handle(group->chunked))) return true;
        group->chunked.reset();
        return false;
    };
    const auto start_attempt = [&](Group* group) {
        group->retry_at.reset();
        group->attempt_bytes = 0;
        if (!group->chunked_tried && start_chunked(group)) return;
        auto download = begin_download(app.http, staging, group->entries.front(),
                                       ProgressPair{run.bytes, group->attempt_bytes});
        if (!download) return attempt_failed(group, download.error());
        group->download = std::move(download).value();
        CURL* easy = download_handle(group->download);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, group);
        // Wait for a connection that can multiplex (HTTP/2) rather than opening one per transfer.
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
            auto finished = finish_download(group->download, CURLE_FAILED_INIT);
            attempt_failed(group, finished ? std::string("network: cannot start a transfer") : finished.error());
        }
    };

    while (!waiting.empty() || !in_progress.empty()) {
        while (in_progress.size() < groups_in_flight && !waiting.empty()) {
            Group* group = waiting.front();
            waiting.pop_front();
            in_progress.push_back(group);
            run.set_current(group->entries.front().p);
            start_attempt(group);
        }
        auto now = Clock::now();
        std::optional<Clock::time_point> next_retry;
        for (Group* group : std::vector<Group*>(in_progress)) {
            if (!group->retry_at) continue;
            if (*group->retry_at <= now) {
                start_attempt(group);
            } else if (!next_retry || *group->retry_at < *next_retry) {
                next_retry = group->retry_at;
            }
        }

        int running = 0;
        curl_multi_perform(multi.get(), &running);
        const std::size_t in_progress_before = in_progress.size();
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            Group* group = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&group));
            curl_multi_remove_handle(multi.get(), easy);
            curl_off_t received = 0;
            if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0) {
                app.last_update.fetched += static_cast<std::uint64_t>(received);
            }
            if (group->chunked) {
                auto step = chunked_transfer_done(group->chunked, result);
                if (step.kind == ChunkedStep::next_transfer && add_transfer(group, chunked_handle(group->chunked))) {
                    continue;
                }
                group->chunked.reset();
                if (step.kind != ChunkedStep::finished) {
                    // Whatever went wrong with the chunks, the whole object is fetched as before.
                    run.bytes -= group->attempt_bytes.exchange(0);
                    start_attempt(group);
                    continue;
                }
                auto installed = installer.install(*group, step.file);
                end_group(group, installed ? std::string() : installed.error());
                continue;
            }
            auto part_file = finish_download(group->download, result);
            if (!part_file) {
                attempt_failed(group, part_file.error());
                continue;
            }
            group->download.reset();
            auto installed = installer.install(*group, *part_file);
            end_group(group, installed ? std::string() : installed.error());
        }

        if (waiting.empty() && in_progress.empty()) break;
        // A freed slot is filled at once: waiting for the next socket event first would leave it
        // empty for as long as the other transfers take to send something.
        if (in_progress.size() < in_progress_before && !waiting.empty()) continue;
        int wait_ms = 1000;
        if (next_retry) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next_retry - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(until, 0, wait_ms));
        }
        if (running > 0 || next_retry) curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    return failures;
}

// The manifest spellings of each lower-cased path, so a deletion finds the file on a folder
// that tells letter case apart.
std::unordered_multimap<std::string, std::string> spellings_of(const common::Manifest& manifest) {
    std::unordered_multimap<std::string, std::string> spellings;
    const auto add = [&](const common::FileEntry& entry) {
        auto key = common::to_lower(entry.p);
        auto [first, last] = spellings.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (it->second == entry.p) return;
        }
        spellings.emplace(std::move(key), entry.p);
    };
    for (const auto& entry : manifest.files) add(entry);
    for (const auto& lang : manifest.langs) {
        for (const auto& entry : lang.files) add(entry);
    }
    return spellings;
}

Status delete_unwanted(App& app, const common::Manifest& manifest, const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    auto spellings = spellings_of(manifest);
    for (const auto& key : keys) {
        auto [first, last] = spellings.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (std::remove(game_path(app, it->second).c_str()) != 0 && errno != ENOENT) return fail(in_use_text);
        }
        std::lock_guard lock(app.saved_lock);
        app.saved.files.erase(key);
    }
    return {};
}

}  // namespace

Status update(App& app, const EventSink& events) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    auto manifest = kept_manifest(app);
    if (!manifest) return fail("check first");
    Saved saved;
    {
        std::lock_guard lock(app.saved_lock);
        saved = app.saved;
    }

    Verification verification;
    try {
        verification = verify_files(*manifest, saved, app.game_dir, false, events);
    } catch (const std::exception& error) {
        return fail(std::string("verification failed: ") + error.what());
    }

    if (auto deleted = delete_unwanted(app, *manifest, verification.remove); !deleted) return deleted;

    const fs::path staging = app.game_dir / ".brelix-tmp";
    std::error_code error;
    fs::create_directories(staging, error);
    if (error) return fail("disk: " + error.message());

    app.last_update.reused = 0;
    app.last_update.fetched = 0;
    RunState run;
    for (const auto& entry : verification.fetch) run.total_bytes += entry.s;
    run.total_files = verification.fetch.size();

    std::thread ticker([&run, &events] { run_ticker(run, events); });
    auto groups = form_groups(verification.fetch);
    std::vector<std::string> failures;
    try {
        failures = run_groups(app, run, staging, groups);
    } catch (const std::exception& failure) {
        failures.push_back(std::string("internal error: ") + failure.what());
    }
    {
        std::lock_guard lock(run.stop_lock);
        run.stop = true;
    }
    run.stop_changed.notify_all();
    ticker.join();

    {
        std::lock_guard lock(app.saved_lock);
        if (failures.empty() && app.saved.serial < manifest->serial) app.saved.serial = manifest->serial;
    }
    save(app);
    if (!failures.empty()) return fail(failures.front());

    fs::remove_all(staging, error);  // a leftover staging folder is emptied by the next good run
    if (events) events(Progress{"done", run.total_bytes, run.total_bytes, run.total_files, run.total_files, ""});
    return {};
}

Status self_update(App& app) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    std::optional<common::Launcher> launcher;
    if (auto manifest = kept_manifest(app)) launcher = manifest->launcher;
    if (!launcher) return fail("no launcher update");
    if (!app.launcher_exe) return fail(platform::error_text(ENOENT));
    const fs::path exe = *app.launcher_exe;

    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> attempt{0};
    common::FileEntry wanted{"launcher", launcher->h, launcher->s, false};
    auto part_file = download_object(app.http, app.launcher_dir, wanted, ProgressPair{bytes, attempt});
    if (!part_file) return fail(part_file.error());
    // The new build arrives as plain data; it must be runnable before it takes the old one's place.
    if (auto runnable = platform::make_owner_executable(*part_file); !runnable) return fail("disk: " + runnable.error());

    fs::path previous = exe;
    previous.replace_extension("old");
    std::error_code ignored;
    fs::remove(previous, ignored);
    if (auto moved = platform::replace_file(exe, previous); !moved) return fail("disk: " + moved.error());
    if (auto placed = platform::replace_file(*part_file, exe); !placed) {
        (void)platform::replace_file(previous, exe);  // best effort: the running build goes back
        return fail("disk: " + placed.error());
    }
    if (app.restart_after_self_update) {
        if (auto started = platform::spawn(exe, app.launcher_dir); !started) return fail(started.error());
        if (app.request_exit) app.request_exit(0);
    }
    return {};
}

}  // namespace brelix::app
