#include "update.hpp"

#include "check.hpp"
#include "chunked.hpp"
#include "download.hpp"
#include "files.hpp"

#include <brelix/digest.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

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

// A folder stands where the file `p` must go (a build turned the folder into a file). It is
// removed, with the records of its files, when it holds nothing but empty folders and files the
// launcher installed that are still as their records say; otherwise nothing is touched and the
// answer names the path.
Status clear_folder_for_file(App& app, const std::string& p, const fs::path& folder) {
    struct Found {
        std::string key;
        std::uint64_t size;
        FileTime time;
    };
    const std::string refusal =
        "disk: " + common::quoted_form(p) + " is a folder holding files the launcher did not install";
    std::vector<Found> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) return fail("disk: " + platform::error_text(errno));
        if (S_ISDIR(info.st_mode)) continue;
        if (!S_ISREG(info.st_mode)) return fail(refusal);
        const std::string relative = it->path().lexically_relative(app.game_dir).generic_string();
        found.push_back(
            {common::to_lower(relative), static_cast<std::uint64_t>(info.st_size), modified_time_ns(it->path())});
    }
    if (error) return fail("disk: " + error.message());
    const bool vouched = app.saved.read([&](const Saved& saved) {
        for (const Found& file : found) {
            auto record = saved.files.find(file.key);
            if (record == saved.files.end() || record->second.s != file.size || record->second.m != file.time)
                return false;
        }
        return true;
    });
    if (!vouched) return fail(refusal);
    fs::remove_all(folder, error);
    if (error) return fail("disk: " + error.message());
    // No file under the folder is left, so no record under it can vouch for one.
    const std::string prefix = common::to_lower(p) + "/";
    SavedChanges dropped;
    app.saved.read([&](const Saved& saved) {
        const auto& files = saved.files;
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it)
            dropped.files.emplace(it->first, std::nullopt);
    });
    change_saved(app, std::move(dropped));
    return {};
}

// What bringing a run's paths to the manifest's spelling leaves to do: the other spellings to
// remove once an entry is installed, and the folder spellings to merge at the end.
struct Respelling {
    std::unordered_map<std::string, std::vector<std::string>> leftovers;  // key -> other spellings
    std::set<std::pair<std::string, std::string>> folders;                // (other spelling, manifest's)
};

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {
    }, second{};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Removes the other spellings of an installed path. On a folder that tells no case apart the other
// spelling is the file itself: it is renamed to the manifest's spelling instead. Failures are left
// for the next check to find.
void remove_other_spellings(const App& app, const std::vector<std::string>& others, const fs::path& destination) {
    for (const auto& other : others) {
        const fs::path path = game_path(app, other);
        if (same_file(path, destination)) {
            ::rename(path.c_str(), destination.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }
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
    std::uint64_t heard_bytes = 0;  // attempt_bytes when the run last looked
    // Chunk reuse is tried once, before the first whole download; any failure falls back to that.
    bool chunked_tried = false;
    ChunkedAttempt chunked;
};

// Tells when the patch server can no longer be reached, so the groups still waiting are not
// each tried three times against it: a group has used up its attempts on network failures, and
// no transfer has received anything for as long as the read timeout. Any answer of the server
// counts as hearing from it, a 404 included.
class ServerWatch {
public:
    explicit ServerWatch(std::chrono::seconds read_timeout) : read_timeout_(read_timeout) {}
    void heard() {
        last_heard_ = Clock::now();
        network_gave_up_ = false;
    }
    void group_ended(const std::string& failure) {
        if (failure.starts_with("network: ")) network_gave_up_ = true;
    }
    bool gone() const { return network_gave_up_ && Clock::now() - last_heard_ >= read_timeout_; }

private:
    std::chrono::seconds read_timeout_;
    Clock::time_point last_heard_ = Clock::now();
    bool network_gave_up_ = false;
};

class Installer {
public:
    Installer(App& app, RunState& run, fs::path staging, const Respelling& respelling)
        : app_(app), run_(run), staging_(std::move(staging)), respelling_(respelling) {}

    // Puts every entry of a finished group in its place, recording each one.
    Status install(const Group& group, const fs::path& part_file) {
        const auto& entries = group.entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            const fs::path destination = game_path(app_, entry.p);
            struct stat info {};
            if (::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                if (auto cleared = clear_folder_for_file(app_, entry.p, destination); !cleared) return cleared;
            }
            if (i + 1 < entries.size()) {
                std::error_code error;
                fs::create_directories(destination.parent_path(), error);
                if (error) return fail("disk: " + error.message());
                fs::path copy = staging_ / (entry.h + "." + std::to_string(i) + ".copy");
                if (auto copied = copy_to_fresh_file(part_file, copy); !copied) return fail("disk: " + copied.error());
                if (auto placed = place_file(copy, destination); !placed) return placed;
                run_.bytes += entry.s;
            } else if (auto placed = place_file(part_file, destination); !placed) {
                return placed;
            }
            auto others = respelling_.leftovers.find(common::to_lower(entry.p));
            if (others != respelling_.leftovers.end()) remove_other_spellings(app_, others->second, destination);
            record(entry, destination);
        }
        return {};
    }

private:
    void record(const common::FileEntry& entry, const fs::path& destination) {
        SavedChanges installed;
        installed.files.emplace(common::to_lower(entry.p), Rec{entry.h, entry.s, modified_time_ns(destination)});
        change_saved(app_, std::move(installed));
        if (++run_.files % save_every_files == 0) save(app_);
    }

    App& app_;
    RunState& run_;
    fs::path staging_;
    const Respelling& respelling_;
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
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a->entries.front().s > b->entries.front().s; });
    return groups;
}

struct MultiFree {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// Drives every group to its end on one multi handle: at most 16 in progress, retries after
// 2 s and 4 s as timers of this loop. Once the server is out of reach (ServerWatch) it starts no
// more groups and drops the transfers in flight, whose part files stay for the next run. Answers
// the failure texts in the order groups finished.
std::vector<std::string> run_groups(App& app, RunState& run, const fs::path& staging,
                                    std::vector<std::unique_ptr<Group>>& groups, const Respelling& respelling) {
    std::vector<std::string> failures;
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) {
        failures.push_back("network: cannot start transfers");
        return failures;
    }
    Installer installer(app, run, staging, respelling);
    std::deque<Group*> waiting;
    for (auto& group : groups) waiting.push_back(group.get());
    std::vector<Group*> in_progress;
    ServerWatch server(app.http.config.read_timeout);

    const auto end_group = [&](Group* group, std::string failure) {
        server.group_ended(failure);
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
        group->heard_bytes = group->attempt_bytes;  // what was reused so far came from disk
        if (add_transfer(group, chunked_handle(group->chunked))) return true;
        group->chunked.reset();
        return false;
    };
    const auto start_attempt = [&](Group* group) {
        group->retry_at.reset();
        group->attempt_bytes = 0;
        if (!group->chunked_tried && start_chunked(group)) return;
        auto download =
            begin_download(app.http, staging, group->entries.front(), ProgressPair{run.bytes, group->attempt_bytes});
        if (!download) return attempt_failed(group, download.error());
        group->download = std::move(download).value();
        group->heard_bytes = group->attempt_bytes;  // the resumed bytes came from disk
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
        for (Group* group : in_progress) {
            if ((group->download || group->chunked) && group->attempt_bytes != group->heard_bytes) {
                group->heard_bytes = group->attempt_bytes;
                server.heard();
            }
        }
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
                if (result == CURLE_OK) server.heard();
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
            if (part_file || !part_file.error().starts_with("network: ")) server.heard();
            if (!part_file) {
                attempt_failed(group, part_file.error());
                continue;
            }
            group->download.reset();
            auto installed = installer.install(*group, *part_file);
            end_group(group, installed ? std::string() : installed.error());
        }

        if (waiting.empty() && in_progress.empty()) break;
        if (server.gone()) {
            for (Group* group : in_progress) {
                if (group->download) curl_multi_remove_handle(multi.get(), download_handle(group->download));
                if (group->chunked) curl_multi_remove_handle(multi.get(), chunked_handle(group->chunked));
                group->download.reset();
                group->chunked.reset();
                run.bytes -= group->attempt_bytes.exchange(0);
            }
            break;
        }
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
    // The game folder may also hold a path under a spelling no manifest gives it.
    PathSpellings every_spelling;
    for (const auto& key : keys) every_spelling.emplace(key, std::string_view());
    std::unordered_multimap<std::string, std::string> others;
    for (auto& [key, on_disk] : other_spellings(app.game_dir, every_spelling)) {
        for (auto& spelling : on_disk) others.emplace(key, std::move(spelling));
    }
    for (const auto& key : keys) {
        auto [first, last] = spellings.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (std::remove(game_path(app, it->second).c_str()) != 0 && errno != ENOENT) return fail(in_use_text);
        }
        auto [other, other_last] = others.equal_range(key);
        for (; other != other_last; ++other) {
            const fs::path path = game_path(app, other->second);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(in_use_text);
            // A folder spelled otherwise that this emptied goes too, so that no second spelling is left.
            for (fs::path folder = path.parent_path(); folder != app.game_dir && ::rmdir(folder.c_str()) == 0;)
                folder = folder.parent_path();
        }
        SavedChanges deleted;
        deleted.files.emplace(key, std::nullopt);
        change_saved(app, std::move(deleted));
    }
    return {};
}

bool holds_content(const fs::path& path, const common::FileEntry& entry) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<std::uint64_t>(info.st_size) != entry.s) return false;
    auto digest = common::file_digest(path);
    return digest && *digest == entry.h;
}

// The folder spellings on the way to `other` that differ from the manifest's path `p`.
void note_folder_spellings(const std::string& other, const std::string& p, Respelling& respelling) {
    for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        if (other.compare(0, slash, p, 0, slash) != 0)
            respelling.folders.emplace(other.substr(0, slash), p.substr(0, slash));
    }
}

// A folder that the manifest itself spells in more than one way keeps each of those spellings:
// merging one into another would move files away from the paths the manifest names, and the next
// update would move them back.
void keep_manifest_folder_spellings(const common::Manifest& manifest, Respelling& respelling) {
    std::set<std::string> spelled;
    const auto add = [&](const common::FileEntry& entry) {
        for (auto slash = entry.p.find('/'); slash != std::string::npos; slash = entry.p.find('/', slash + 1))
            spelled.insert(entry.p.substr(0, slash));
    };
    for (const auto& entry : manifest.files) add(entry);
    for (const auto& lang : manifest.langs) {
        for (const auto& entry : lang.files) add(entry);
    }
    std::erase_if(respelling.folders, [&](const auto& folder) { return spelled.contains(folder.first); });
}

// Brings each fetched entry held under another spelling to the manifest's: a copy whose content
// is the entry's (any copy, for a once entry) is moved into place and recorded, so it is not
// downloaded; the other spellings are removed once the entry is in place. Answers the entries
// still to download.
std::vector<common::FileEntry> respell(App& app, std::vector<common::FileEntry> fetch, Respelling& respelling) {
    std::vector<std::string> keys;
    keys.reserve(fetch.size());
    for (const auto& entry : fetch) keys.push_back(common::to_lower(entry.p));
    PathSpellings manifest_spellings;
    for (std::size_t i = 0; i < fetch.size(); ++i) manifest_spellings.emplace(keys[i], fetch[i].p);
    DiskSpellings spellings = other_spellings(app.game_dir, manifest_spellings);
    if (spellings.empty()) return fetch;

    std::vector<common::FileEntry> download;
    for (std::size_t i = 0; i < fetch.size(); ++i) {
        const common::FileEntry& entry = fetch[i];
        auto found = spellings.find(keys[i]);
        std::vector<std::string> others;
        if (found != spellings.end()) others = std::move(found->second);
        if (others.empty()) {
            download.push_back(entry);
            continue;
        }
        for (const auto& other : others) note_folder_spellings(other, entry.p, respelling);
        const fs::path destination = game_path(app, entry.p);
        struct stat info {};
        const bool in_place = ::lstat(destination.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                              !(others.size() == 1 && same_file(game_path(app, others.front()), destination));
        bool settled = in_place && (entry.once || holds_content(destination, entry));
        for (std::size_t at = 0; !settled && at < others.size(); ++at) {
            const fs::path path = game_path(app, others[at]);
            std::error_code ignored;
            if (entry.once ? !fs::is_regular_file(fs::symlink_status(path, ignored)) : !holds_content(path, entry))
                continue;
            if (!place_file(path, destination)) break;
            others.erase(others.begin() + static_cast<std::ptrdiff_t>(at));
            settled = true;
        }
        if (!settled) {
            respelling.leftovers[keys[i]] = std::move(others);
            download.push_back(entry);
            continue;
        }
        remove_other_spellings(app, others, destination);
        if (!entry.once) {  // a once entry's file is the player's to change; its record stays as it was
            SavedChanges moved;
            moved.files.emplace(keys[i], Rec{entry.h, entry.s, modified_time_ns(destination)});
            change_saved(app, std::move(moved));
        }
    }
    return download;
}

// Merges each other spelling of a folder into the manifest's: what it holds moves over unless the
// manifest's folder has something of that name in any case, and the folder goes once empty.
// Deepest first, so that an emptied inner folder no longer holds up its parent. Housekeeping:
// failures leave the folder for the next run.
void merge_folder_spellings(const App& app, const Respelling& respelling) {
    std::vector<std::pair<std::string, std::string>> folders(respelling.folders.begin(), respelling.folders.end());
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return std::count(a.first.begin(), a.first.end(), '/') > std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [other, own] : folders) {
        const fs::path from = game_path(app, other), to = game_path(app, own);
        if (fs::is_symlink(from) || !fs::is_directory(from)) continue;
        if (same_file(from, to)) {
            ::rename(from.c_str(), to.c_str());
            continue;
        }
        std::error_code error;
        fs::create_directories(to, error);
        std::set<std::string> taken;
        for (fs::directory_iterator it(to, error), end; !error && it != end; it.increment(error))
            taken.insert(common::to_lower(it->path().filename().string()));
        if (error) continue;
        for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
            const fs::path name = it->path().filename();
            if (taken.insert(common::to_lower(name.string())).second) ::rename(it->path().c_str(), (to / name).c_str());
        }
        ::rmdir(from.c_str());
    }
}

// A byte count for the player, in decimal units with at most four figures ("1.2 GB", "300 MB",
// "512 bytes"), rounded up or down so that a needed amount never reads as less than it is and a
// free amount never as more.
std::string byte_text(std::uint64_t bytes, bool round_up) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    std::size_t unit = 0;
    std::uint64_t tenth = 100;  // a tenth of the unit, in bytes
    while (unit + 1 < std::size(units) && bytes / 1000 >= tenth * 10) {
        tenth *= 1000;
        ++unit;
    }
    const std::uint64_t tenths = bytes / tenth + (round_up && bytes % tenth != 0 ? 1 : 0);
    if (tenths >= 1000) {
        const std::uint64_t whole = round_up ? (tenths + 9) / 10 : tenths / 10;
        return std::to_string(whole) + " " + units[unit];
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

// Refuses, before anything is written, a run that cannot fit: what it will write (every fetched
// entry, once as its download and again as each copy, in whole blocks) less what the part files
// already hold, against the room left on the game folder's file system. A file system that cannot
// tell its room is not a reason to refuse.
Status check_room(const fs::path& game_dir, const fs::path& staging, const std::vector<common::FileEntry>& fetch) {
    if (fetch.empty()) return {};
    auto room = platform::disk_space(game_dir);
    if (!room) return {};
    const std::uint64_t block = room->block_size;
    const auto in_blocks = [block](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
    std::uint64_t needed = 0;
    std::unordered_map<std::string, std::uint64_t> part_bytes;  // digest -> blocks a part file already holds
    for (const auto& entry : fetch) {
        needed += in_blocks(entry.s);
        auto [part, fresh] = part_bytes.try_emplace(entry.h, 0);
        if (!fresh) continue;
        struct stat info {};
        const fs::path path = staging / (entry.h + ".part");
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= entry.s)
            part->second = in_blocks(static_cast<std::uint64_t>(info.st_size));
    }
    for (const auto& [digest, held] : part_bytes) needed -= held;
    if (needed <= room->available) return {};
    return fail("disk: not enough space: " + byte_text(needed, true) + " needed, " + byte_text(room->available, false) +
                " free");
}

}  // namespace

Status update(App& app, const EventSink& events) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    auto manifest = kept_manifest(app);
    if (!manifest) return fail("check first");
    const Saved saved = app.saved.copy();

    Verification verification;
    try {
        verification = verify_files(*manifest, saved, app.game_dir, false, events);
    } catch (const std::exception& error) {
        return fail(std::string("verification failed: ") + error.what());
    }

    if (auto deleted = delete_unwanted(app, *manifest, verification.remove); !deleted) return deleted;
    Respelling respelling;
    verification.fetch = respell(app, std::move(verification.fetch), respelling);
    keep_manifest_folder_spellings(*manifest, respelling);

    const fs::path staging = app.game_dir / ".brelix-tmp";
    if (auto room = check_room(app.game_dir, staging, verification.fetch); !room) {
        save(app);  // the deletions and moves above stand
        return room;
    }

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
        failures = run_groups(app, run, staging, groups, respelling);
    } catch (const std::exception& failure) {
        failures.push_back(std::string("internal error: ") + failure.what());
    }
    {
        std::lock_guard lock(run.stop_lock);
        run.stop = true;
    }
    run.stop_changed.notify_all();
    ticker.join();
    merge_folder_spellings(app, respelling);

    if (failures.empty()) change_saved(app, SavedChanges{.serial = manifest->serial});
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
    // The new build arrives as plain data: it must be runnable, by everyone who could run the old
    // one, before it takes the old one's place.
    if (auto runnable = platform::copy_permissions(exe, *part_file); !runnable)
        return fail("disk: " + runnable.error());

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
        if (auto started = platform::spawn(exe, app.launcher_dir); !started) {
            // A build that cannot start would not start next time either: the running one, which
            // can, goes back to its place (best effort) and the next self-update fetches anew.
            (void)platform::replace_file(previous, exe);
            return fail(started.error());
        }
        if (app.request_exit) app.request_exit(0);
    }
    return {};
}

}  // namespace brelix::app
