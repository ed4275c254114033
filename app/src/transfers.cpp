#include "transfers.hpp"

#include "chunked.hpp"
#include "download.hpp"
#include "http_request.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

namespace brelix::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t groups_in_flight = 16;
constexpr int attempts_per_group = 3;
constexpr int longest_wait_ms = 1000;

// The entries that share one digest: downloaded once, installed at every place.
struct Group {
    std::vector<common::FileEntry> entries;
    int attempt = 0;  // failed whole downloads; a failed chunk reuse is not counted
    DownloadAttempt download;
    std::optional<Clock::time_point> retry_at;
    std::uint64_t heard_bytes = 0;  // the running attempt's count when the loop last looked
    // Chunk reuse is tried once, before the first whole download; any failure falls back to that.
    bool chunked_tried = false;
    ChunkedAttempt chunked;
    bool ended = false;  // installed, or out of attempts: its slot is free

    [[nodiscard]] bool transferring() const { return download || chunked; }
    [[nodiscard]] std::uint64_t counted() const {
        if (download) return counted_bytes(download);
        return chunked ? counted_bytes(chunked) : 0;
    }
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
    [[nodiscard]] bool gone() const { return network_gave_up_ && Clock::now() - last_heard_ >= read_timeout_; }

private:
    std::chrono::seconds read_timeout_;
    Clock::time_point last_heard_ = Clock::now();
    bool network_gave_up_ = false;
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

// The groups of one run and the multi handle their transfers run on. A group is waiting, holds a
// slot (in_progress: transferring, or waiting for its retry) or has ended.
struct TransferQueue {
    explicit TransferQueue(const TransferRun& transfer_run)
        : run(transfer_run), server(transfer_run.client.config.read_timeout) {}
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;
    ~TransferQueue();

    const TransferRun& run;
    std::unique_ptr<CURLM, MultiFree> multi{curl_multi_init()};
    std::vector<std::unique_ptr<Group>> groups;
    std::deque<Group*> waiting;
    std::vector<Group*> in_progress;
    ServerWatch server;
    int running = 0;  // transfers libcurl still runs, as of the last perform
    std::vector<std::string> failures;
    std::string broken;  // the first failing multi call: the run stops with this text
};

// Records the first failing multi call; the loop stops on it.
bool multi_ok(TransferQueue& queue, CURLMcode code) {
    if (code == CURLM_OK) return true;
    if (queue.broken.empty()) queue.broken = std::string("network: ") + curl_multi_strerror(code);
    return false;
}

// Takes a group's transfer off the multi handle and ends its attempt, whose bytes go back off the
// progress; the part or assembly file stays for the next run.
void drop_transfer(TransferQueue& queue, Group& group) {
    if (group.download) multi_ok(queue, curl_multi_remove_handle(queue.multi.get(), download_handle(group.download)));
    if (group.chunked) multi_ok(queue, curl_multi_remove_handle(queue.multi.get(), chunked_handle(group.chunked)));
    group.download.reset();
    group.chunked.reset();
}

// An easy handle must leave the multi handle before either is cleaned up, also when an exception
// ends the loop.
TransferQueue::~TransferQueue() {
    for (auto& group : groups) drop_transfer(*this, *group);
}

void end_group(TransferQueue& queue, Group& group, std::string failure) {
    queue.server.group_ended(failure);
    if (!failure.empty()) queue.failures.push_back(std::move(failure));
    group.ended = true;
}

void attempt_failed(TransferQueue& queue, Group& group, std::string text) {
    group.download.reset();
    if (++group.attempt >= attempts_per_group) return end_group(queue, group, std::move(text));
    group.retry_at = Clock::now() + std::chrono::seconds(2 * group.attempt);
}

bool add_transfer(TransferQueue& queue, Group& group, CURL* easy) {
    if (curl_easy_setopt(easy, CURLOPT_PRIVATE, &group) != CURLE_OK) return false;
    return curl_multi_add_handle(queue.multi.get(), easy) == CURLM_OK;
}

bool start_chunked(TransferQueue& queue, Group& group) {
    group.chunked_tried = true;
    const TransferRun& run = queue.run;
    auto chunked = begin_chunked(run.client, run.game_dir, run.staging, group.entries, run.done, run.tally);
    if (!chunked) return false;
    group.chunked = std::move(*chunked);
    group.heard_bytes = group.counted();  // what was reused so far came from disk
    if (add_transfer(queue, group, chunked_handle(group.chunked))) return true;
    group.chunked.reset();
    return false;
}

// Starts the group's next attempt: chunk reuse the first time, a whole download otherwise. A
// whole download that cannot start counts as a failed attempt.
void start_attempt(TransferQueue& queue, Group& group) {
    group.retry_at.reset();
    if (!group.chunked_tried && start_chunked(queue, group)) return;
    auto download = begin_download(queue.run.client, queue.run.staging, group.entries.front(), queue.run.done);
    if (!download) return attempt_failed(queue, group, download.error());
    group.download = std::move(download).value();
    group.heard_bytes = group.counted();  // the resumed bytes came from disk
    CURL* easy = download_handle(group.download);
    if (!add_transfer(queue, group, easy)) {
        auto finished = finish_download(group.download, CURLE_FAILED_INIT);
        attempt_failed(queue, group, finished ? std::string("network: cannot start a transfer") : finished.error());
    }
}

// Frees the slots of the groups that ended and answers how many.
std::size_t release_ended(TransferQueue& queue) {
    return std::erase_if(queue.in_progress, [](const Group* group) { return group->ended; });
}

// Step 1: every free slot takes the next waiting group, and every retry that is due starts.
void fill(TransferQueue& queue) {
    while (queue.in_progress.size() < groups_in_flight && !queue.waiting.empty()) {
        Group* group = queue.waiting.front();
        queue.waiting.pop_front();
        queue.in_progress.push_back(group);
        if (queue.run.started) queue.run.started(group->entries.front().p);
        start_attempt(queue, *group);
    }
    const auto now = Clock::now();
    for (Group* group : queue.in_progress) {
        if (group->retry_at && *group->retry_at <= now) start_attempt(queue, *group);
    }
    release_ended(queue);
}

// Step 2: libcurl moves every transfer on as far as it can without waiting (the callbacks write
// and hash the bytes). A transfer that counted bytes means the server was heard.
void perform(TransferQueue& queue) {
    if (!multi_ok(queue, curl_multi_perform(queue.multi.get(), &queue.running))) return;
    for (Group* group : queue.in_progress) {
        if (group->transferring() && group->counted() != group->heard_bytes) {
            group->heard_bytes = group->counted();
            queue.server.heard();
        }
    }
}

void install(TransferQueue& queue, Group& group, const fs::path& file) {
    auto installed = queue.run.install(group.entries, file);
    end_group(queue, group, installed ? std::string() : installed.error());
}

// A chunked attempt's transfer ended: its next range, the install, or a whole download.
void chunked_transfer_ended(TransferQueue& queue, Group& group, CURLcode result) {
    if (result == CURLE_OK) queue.server.heard();
    auto step = chunked_transfer_done(group.chunked, result);
    if (step.kind == ChunkedStep::next_transfer && add_transfer(queue, group, chunked_handle(group.chunked))) return;
    group.chunked.reset();
    // Whatever went wrong with the chunks, the whole object is fetched as before.
    if (step.kind != ChunkedStep::finished) return start_attempt(queue, group);
    install(queue, group, step.file);
}

void download_ended(TransferQueue& queue, Group& group, CURLcode result) {
    auto part_file = finish_download(group.download, result);
    if (part_file || !part_file.error().starts_with("network: ")) queue.server.heard();
    if (!part_file) return attempt_failed(queue, group, part_file.error());
    group.download.reset();
    install(queue, group, *part_file);
}

// Step 3: every transfer libcurl reports finished leaves the multi handle and is taken to its
// end. Answers how many slots this freed.
std::size_t drain(TransferQueue& queue) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(queue.multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        Group* group = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&group));
        if (!multi_ok(queue, curl_multi_remove_handle(queue.multi.get(), easy))) break;
        curl_off_t received = 0;
        if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0) {
            queue.run.tally.fetched += static_cast<std::uint64_t>(received);
        }
        if (group->chunked) {
            chunked_transfer_ended(queue, *group, result);
        } else {
            download_ended(queue, *group, result);
        }
    }
    return release_ended(queue);
}

// Step 4: how long to wait for activity on the transfers: at most a second, and no later than the
// next retry. None when nothing runs and no retry is due, so there is nothing to wait for.
std::optional<int> next_wake_ms(const TransferQueue& queue) {
    std::optional<Clock::time_point> next_retry;
    for (const Group* group : queue.in_progress) {
        if (group->retry_at && (!next_retry || *group->retry_at < *next_retry)) next_retry = group->retry_at;
    }
    if (queue.running == 0 && !next_retry) return std::nullopt;
    if (!next_retry) return longest_wait_ms;
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next_retry - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(until, 0, longest_wait_ms));
}

bool finished(const TransferQueue& queue) { return queue.waiting.empty() && queue.in_progress.empty(); }

}  // namespace

Result<fs::path> download_object(const HttpClient& client, const fs::path& folder, const common::FileEntry& entry,
                                 std::atomic<std::uint64_t>& done) {
    auto download = begin_download(client, folder, entry, done);
    if (!download) return fail(download.error());
    const CURLcode result = curl_easy_perform(download_handle(*download));
    return finish_download(*download, result);
}

// Where the work runs. The whole loop, and everything it calls, runs on the update's worker
// thread, one step after another:
// - libcurl's callbacks write and hash each arriving byte into the part or assembly file inside
//   curl_multi_perform (perform);
// - re-hashing a part file before a resume (begin_download) and reading and copying the chunks
//   found on disk (chunked_transfer_done) block the loop while they run;
// - installing a finished group, with the copies for its other places, the renames into the game
//   folder, its saved records and the saves during the update, runs in drain, so no transfer moves on
//   meanwhile and no two installs ever overlap.
// Only `done` (atomic, read by the progress ticker), the tally (atomic) and the saved state (which
// change_saved and save lock themselves) are shared with other threads.
std::vector<std::string> run_transfers(const TransferRun& run, const std::vector<common::FileEntry>& fetch) {
    TransferQueue queue(run);
    if (!queue.multi) return {"network: cannot start transfers"};
    queue.groups = form_groups(fetch);
    for (auto& group : queue.groups) queue.waiting.push_back(group.get());

    while (!finished(queue)) {
        fill(queue);
        perform(queue);
        const std::size_t freed = queue.broken.empty() ? drain(queue) : 0;
        if (finished(queue) || !queue.broken.empty() || queue.server.gone()) break;
        // A freed slot is filled at once: waiting for the next socket event first would leave it
        // empty for as long as the other transfers take to send something.
        if (freed > 0 && !queue.waiting.empty()) continue;
        if (const auto wait_ms = next_wake_ms(queue)) {
            if (!multi_ok(queue, curl_multi_poll(queue.multi.get(), nullptr, 0, *wait_ms, nullptr))) break;
        }
    }
    for (Group* group : queue.in_progress) drop_transfer(queue, *group);
    if (!queue.broken.empty()) queue.failures.push_back(queue.broken);
    return std::move(queue.failures);
}

}  // namespace brelix::app
