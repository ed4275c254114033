#include "transfers.hpp"

#include "chunked.hpp"
#include "download.hpp"
#include "http_request.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace brelix::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t groups_in_flight = 16;
// Groups waiting for the finisher do not hold a transfer slot, up to this many: the transfers go
// on while it catches up, and what waits for it (a small object's bytes in memory) stays bounded.
constexpr std::size_t groups_finishing = 16;
constexpr int attempts_per_group = 3;
constexpr int longest_wait_ms = 1000;
constexpr int paused_look_ms = 100;

// The entries that share one digest: downloaded once, installed at every place.
struct Group {
    std::vector<common::FileEntry> entries;
    std::size_t server = 0;           // of the run's servers, the one the running attempt asks
    int attempt = 0;                  // failed whole downloads; a failed chunk reuse is not counted
    int refused = 0;                  // of those, the ones whose connection the server refused
    Clock::time_point first_refused;  // when the first of those ended
    DownloadAttempt download;
    std::optional<Clock::time_point> retry_at;
    std::uint64_t heard_bytes = 0;  // the running attempt's count when the loop last looked
    // Chunk reuse is tried once, before the first whole download; any failure falls back to that.
    bool chunked_tried = false;
    bool chunked_started = false;  // a chunked attempt ran, and may have left files behind
    ChunkedAttempt chunked;
    bool ended = false;       // installed, or out of attempts: its slot is free
    bool parked = false;      // paused: its next chunk transfer is prepared and waits to be added
    bool downloaded = false;  // a whole download of this run started, and may have left a part file
    bool stopped = false;     // paused: its large download was taken off and starts again on resume

    [[nodiscard]] bool transferring() const { return download || chunked; }
    // The handle of the transfer on the multi handle now; none while parked.
    [[nodiscard]] CURL* running_handle() const {
        if (download) return download_handle(download);
        return chunked && !parked ? chunked_handle(chunked) : nullptr;
    }
    [[nodiscard]] std::uint64_t counted() const {
        if (download) return counted_bytes(download);
        return chunked ? counted_bytes(chunked) : 0;
    }
};

// Tells when the patch server can no longer be reached, so the groups still waiting are not
// each tried three times against it: a group has used up its attempts on network failures, and
// no transfer has received anything for as long as the read timeout. A refused connection is an
// answer of its own: once a group has used every attempt on refused connections, and nothing was
// heard from the server since the first of them, it is out of reach at once (the other groups in
// flight met the same refusals meanwhile). Any answer of the server counts as hearing from it, a
// 404 included.
class ServerWatch {
public:
    explicit ServerWatch(std::chrono::seconds read_timeout) : read_timeout_(read_timeout) {}
    void heard() {
        last_heard_ = Clock::now();
        network_gave_up_ = false;
    }
    // `refused_since`: the group used every attempt on refused connections, the first ending then.
    void group_ended(const std::string& failure, std::optional<Clock::time_point> refused_since) {
        if (failure.starts_with("network: ")) network_gave_up_ = true;
        if (refused_since && last_heard_ <= *refused_since) refused_ = true;
    }
    [[nodiscard]] bool gone() const {
        return refused_ || (network_gave_up_ && Clock::now() - last_heard_ >= read_timeout_);
    }

private:
    std::chrono::seconds read_timeout_;
    Clock::time_point last_heard_ = Clock::now();
    bool network_gave_up_ = false;
    bool refused_ = false;
};

// Entries sharing a digest form one group, in the order their digests first appear; the entries
// move into their groups rather than being copied (two strings each).
std::vector<std::unique_ptr<Group>> form_groups(std::vector<common::FileEntry> fetch) {
    std::vector<std::size_t> group_of(fetch.size());
    std::size_t group_count = 0;
    {
        std::unordered_map<std::string_view, std::size_t> by_digest;  // views into `fetch`, still whole here
        by_digest.reserve(fetch.size());
        for (std::size_t i = 0; i < fetch.size(); ++i) {
            const auto [found, fresh] = by_digest.try_emplace(fetch[i].h, group_count);
            if (fresh) ++group_count;
            group_of[i] = found->second;
        }
    }
    std::vector<std::unique_ptr<Group>> groups(group_count);
    for (auto& group : groups) group = std::make_unique<Group>();
    for (std::size_t i = 0; i < fetch.size(); ++i) groups[group_of[i]]->entries.push_back(std::move(fetch[i]));
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a->entries.front().s > b->entries.front().s; });
    return groups;
}

struct MultiFree {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// A group whose transfer has ended, for the finisher: a whole download to finish (hash and write
// what is still in memory, check it) and install, or a file assembled from chunks to install.
struct FinishJob {
    Group* group = nullptr;
    DownloadAttempt download;  // with its transfer's result; none for an assembled file
    CURLcode result = CURLE_OK;
    fs::path file;  // the assembled file
};

// What finishing a group came to, for the transfer loop.
struct Finished {
    Group* group = nullptr;
    DownloadAttempt download;     // handed back, so its easy handle ends on the loop's thread
    bool attempt_failed = false;  // the download failed: `failure` ends this attempt, not the group
    bool heard = false;           // the server answered (a check that failed counts)
    bool refused = false;         // the attempt's connection was refused
    std::string failure;          // empty: every entry of the group is installed
};

Finished finish_group(const TransferRun& run, FinishJob job) {
    Finished done;
    done.group = job.group;
    fs::path file = std::move(job.file);
    try {
        if (job.download) {
            auto part_file = finish_download(job.download, job.result);
            done.download = std::move(job.download);
            done.heard = part_file || !part_file.error().starts_with("network: ");
            done.refused = !part_file && job.result == CURLE_COULDNT_CONNECT;
            if (!part_file) {
                done.attempt_failed = true;
                done.failure = part_file.error();
                return done;
            }
            file = std::move(part_file).value();
        }
        if (auto installed = run.install(job.group->entries, file); !installed) done.failure = installed.error();
    } catch (const std::exception& error) {
        done.attempt_failed = false;
        done.failure = std::string("internal error: ") + error.what();
    }
    return done;
}

// Finishes and installs groups on a thread of its own, in the order they are handed over, while
// the transfer loop goes on receiving: hashing and writing a small object's bytes, making its
// file, the renames into the game folder, the records and the saves would otherwise hold up every
// transfer on the one connection. Installs still never overlap. A group waiting here gives up its
// transfer slot (up to groups_finishing of them, which bounds their memory); a result wakes the
// loop only while it waits on the multi handle. Without a thread to be had, hand() finishes the
// group at once.
class Finisher {
public:
    Finisher(const TransferRun& run, CURLM* multi) : run_(run), multi_(multi) {
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No second thread: the loop's thread finishes every group itself.
        }
    }
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    // Finishes what was handed over before it ends: those files are whole and checked.
    ~Finisher() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void hand(FinishJob job) {
        ++outstanding_;
        if (!thread_.joinable()) {
            Finished done = finish_group(run_, std::move(job));
            const std::lock_guard lock(mutex_);
            finished_.push_back(std::move(done));
            return;
        }
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

    // The groups finished since the last call, in order; with `wait`, blocks until every group
    // handed over is back.
    std::deque<Finished> take(bool wait = false) {
        std::unique_lock lock(mutex_);
        if (wait) changed_.wait(lock, [this] { return finished_.size() == outstanding_; });
        outstanding_ -= finished_.size();
        return std::exchange(finished_, {});
    }

    // Groups handed over and not yet taken back.
    [[nodiscard]] std::size_t outstanding() const { return outstanding_; }

    // The loop is about to wait on the multi handle: the next result wakes it, and false means
    // one is in already (no wait). Results that come in while the loop is busy wake nothing: it
    // takes them on its next turn, without a wake-up's two system calls and extra turn each.
    bool wait_begins() {
        wake_loop_ = true;
        const std::lock_guard lock(mutex_);
        return finished_.empty();
    }
    void wait_ends() { wake_loop_ = false; }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !jobs_.empty() || closing_; });
            if (jobs_.empty()) return;
            FinishJob job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            Finished done = finish_group(run_, std::move(job));
            lock.lock();
            finished_.push_back(std::move(done));
            changed_.notify_all();
            if (wake_loop_) curl_multi_wakeup(multi_);
        }
    }

    const TransferRun& run_;
    CURLM* multi_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FinishJob> jobs_;
    std::deque<Finished> finished_;
    std::size_t outstanding_ = 0;  // the loop's own count: handed over and not yet taken
    std::atomic<bool> wake_loop_{false};
    bool closing_ = false;
    std::thread thread_;  // last: it starts once everything it uses is in place
};

// The groups of one run and the multi handle their transfers run on. A group is waiting, in
// progress (transferring, waiting for its retry, or with the finisher) or has ended.
struct TransferQueue {
    explicit TransferQueue(const TransferRun& transfer_run)
        : run(transfer_run),
          server(transfer_run.client.config.read_timeout),
          servers(base_urls(transfer_run.client.config)) {}
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;
    ~TransferQueue();

    const TransferRun& run;
    std::unique_ptr<CURLM, MultiFree> multi{curl_multi_init()};
    std::vector<std::unique_ptr<Group>> groups;
    std::deque<Group*> waiting;
    std::vector<Group*> in_progress;
    ServerWatch server;
    // The base URL and the mirrors. The one in use is servers[in_use]; those before it were set aside
    // for the rest of the run, the first by `first_set_aside`.
    std::vector<std::string> servers;
    std::size_t in_use = 0;
    std::string first_set_aside;
    SpeedLimit speed_limit{run.speed_limit != nullptr ? run.speed_limit->load() : 0};
    bool held = false;  // the run is paused
    int running = 0;    // transfers libcurl still runs, as of the last perform
    std::vector<std::string> failures;
    std::string broken;                   // the first failing multi call: the run stops with this text
    std::vector<CurlEasy> spare_handles;  // of ended downloads, for the next ones
    // After the groups and the multi handle: it ends, finishing what it holds, before either goes.
    Finisher finisher{run, multi.get()};
};

// Records the first failing multi call; the loop stops on it.
bool multi_ok(TransferQueue& queue, CURLMcode code) {
    if (code == CURLM_OK) return true;
    if (queue.broken.empty()) queue.broken = std::string("network: ") + curl_multi_strerror(code);
    return false;
}

// Takes a transfer off the multi handle; the speed limit holds it no longer.
bool remove_transfer(TransferQueue& queue, CURL* easy) {
    queue.speed_limit.forget(easy);
    return multi_ok(queue, curl_multi_remove_handle(queue.multi.get(), easy));
}

// Takes a group's transfer off the multi handle and ends its attempt, whose bytes go back off the
// progress; the part or assembly file stays for the next run.
void drop_transfer(TransferQueue& queue, Group& group) {
    // What it received stays counted, and written: a large object's part file keeps every byte
    // that arrived (the blocks still queued and those still waiting here), so the next attempt
    // asks only for the rest.
    curl_off_t received = 0;
    if (CURL* easy = group.running_handle();
        easy != nullptr && curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0)
        queue.run.tally.fetched += static_cast<std::uint64_t>(received);
    if (group.download) {
        remove_transfer(queue, download_handle(group.download));
        (void)finish_download(group.download, CURLE_ABORTED_BY_CALLBACK);
    }
    if (group.chunked && !group.parked) remove_transfer(queue, chunked_handle(group.chunked));
    group.download.reset();
    group.chunked.reset();
    group.parked = false;
}

// An easy handle must leave the multi handle before either is cleaned up, also when an exception
// ends the loop.
TransferQueue::~TransferQueue() {
    for (auto& group : groups) drop_transfer(*this, *group);
}

void end_group(TransferQueue& queue, Group& group, std::string failure) {
    const bool every_attempt_refused = group.attempt > 0 && group.refused == group.attempt;
    queue.server.group_ended(failure, every_attempt_refused ? std::optional(group.first_refused) : std::nullopt);
    if (!failure.empty()) queue.failures.push_back(std::move(failure));
    group.ended = true;
}

// A failure the server is to blame for: it could not be reached, answered badly, or sent other
// bytes than the object's. A failure on this machine (the disk, say) is no server's.
bool servers_fault(const std::string& text) {
    return text.starts_with("network: ") || text.starts_with("patch server: ") ||
           text.ends_with(" is larger than expected") ||
           text.ends_with(" failed its check; it will be downloaded again");
}

// The group starts again at once, on the server in use; the attempt that ended is not counted.
void restart_now(Group& group) {
    group.download.reset();
    group.retry_at = Clock::now();
}

// With a mirror left after the server in use, a failure of that server sets it aside for the rest
// of the run: every transfer on it starts again on the next one, chunk reuse included, from the
// part and assembly files it left. Answers whether the group's failure was dealt with so; on the
// last server the group's attempts count as ever.
bool move_to_next_server(TransferQueue& queue, Group& group, const std::string& text) {
    if (!servers_fault(text)) return false;
    if (group.server < queue.in_use) {  // its server was set aside meanwhile
        restart_now(group);
        return true;
    }
    if (queue.in_use + 1 >= queue.servers.size()) return false;
    if (queue.first_set_aside.empty()) queue.first_set_aside = text;
    ++queue.in_use;
    queue.server = ServerWatch(queue.run.client.config.read_timeout);
    restart_now(group);
    for (Group* other : queue.in_progress) {
        if (!other->transferring() || other->server >= queue.in_use) continue;
        if (other->chunked) other->chunked_tried = false;
        drop_transfer(queue, *other);
        restart_now(*other);
    }
    return true;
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
    auto chunked = begin_chunked(run.client, run.game_dir, run.staging, group.entries, run.done, run.tally,
                                 queue.servers[queue.in_use]);
    if (!chunked) return false;
    group.server = queue.in_use;
    group.chunked = std::move(*chunked);
    hold_to(group.chunked, &queue.speed_limit);
    group.chunked_started = true;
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
    const common::FileEntry& entry = group.entries.front();
    // Only an attempt of this run, or what the folder held when the run began, leaves a part file.
    const bool part_file_absent = group.attempt == 0 && !group.chunked_started && !group.downloaded &&
                                  queue.run.staged && !queue.run.staged->contains(entry.h + ".part");
    CurlEasy spare;
    if (!queue.spare_handles.empty() && wants_spare_handle(entry)) {
        spare = std::move(queue.spare_handles.back());
        queue.spare_handles.pop_back();
    }
    group.server = queue.in_use;
    group.downloaded = true;
    auto download = begin_download(queue.run.client, queue.run.staging, entry, queue.run.done, part_file_absent,
                                   std::move(spare), queue.servers[queue.in_use]);
    if (!download) return attempt_failed(queue, group, download.error());
    group.download = std::move(download).value();
    // A large object's own connection stops when its transfer pauses; a small one's body comes
    // whole over the shared connection, so it is paid for as it starts.
    if (is_large(entry))
        hold_to(group.download, &queue.speed_limit);
    else
        queue.speed_limit.charge(entry.s);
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

// Step 0: a pause asked for takes hold, or a resume lets go. Pausing takes every large download off
// (its part file holds what arrived), lets small downloads and chunk ranges in flight end, and holds
// a chunked attempt's next transfer; resuming puts them back and hears the server afresh, so that
// no time limit counts the pause.
void follow_pause(TransferQueue& queue) {
    const auto holds = [](const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); };
    const bool pause = holds(queue.run.paused) || holds(queue.run.stopping);
    if (pause == queue.held) return;
    queue.held = pause;
    for (Group* group : queue.in_progress) {
        if (pause && group->download && is_large(group->entries.front())) {
            drop_transfer(queue, *group);
            group->stopped = true;
        } else if (!pause && group->parked) {
            group->parked = false;
            if (!add_transfer(queue, *group, chunked_handle(group->chunked))) {
                group->chunked.reset();
                start_attempt(queue, *group);
            }
        } else if (!pause && group->stopped) {
            group->stopped = false;
            restart_now(*group);
        }
    }
    if (!pause) queue.server.heard();
}

// Paused with nothing left in flight: a stop can end the run now.
bool quiet(const TransferQueue& queue) {
    if (queue.finisher.outstanding() != 0) return false;
    return std::none_of(queue.in_progress.begin(), queue.in_progress.end(),
                        [](const Group* group) { return group->transferring() && !group->parked; });
}

// Step 1: every free slot takes the next waiting group, and every retry that is due starts.
// Under a speed limit in debt, a small object waits to start (its bytes are paid for as it does).
bool limit_keeps_waiting(const TransferQueue& queue) {
    return !queue.waiting.empty() && !is_large(queue.waiting.front()->entries.front()) &&
           !queue.speed_limit.may_start();
}

void fill(TransferQueue& queue) {
    if (queue.held) return;
    const auto slots_taken = [&queue] {
        return queue.in_progress.size() - std::min(queue.finisher.outstanding(), groups_finishing);
    };
    while (slots_taken() < groups_in_flight && !queue.waiting.empty() && !limit_keeps_waiting(queue)) {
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

// A chunked attempt's transfer ended: its next range, the install, or a whole download.
void chunked_transfer_ended(TransferQueue& queue, Group& group, CURLcode result) {
    if (result == CURLE_OK) queue.server.heard();
    auto step = chunked_transfer_done(group.chunked, result);
    if (step.kind == ChunkedStep::next_transfer && queue.held) {
        group.parked = true;
        return;
    }
    if (step.kind == ChunkedStep::next_transfer && add_transfer(queue, group, chunked_handle(group.chunked))) return;
    group.chunked.reset();
    // Whatever went wrong with the chunks, the whole object is fetched as before.
    if (step.kind != ChunkedStep::finished) return start_attempt(queue, group);
    FinishJob job;
    job.group = &group;
    job.file = std::move(step.file);
    queue.finisher.hand(std::move(job));
}

void download_ended(TransferQueue& queue, Group& group, CURLcode result) {
    FinishJob job;
    job.group = &group;
    job.download = std::move(group.download);
    job.result = result;
    queue.finisher.hand(std::move(job));
}

// Step 3b: the groups the finisher is done with end, or go on to their next attempt. Answers how
// many slots this freed.
std::size_t collect(TransferQueue& queue, bool wait = false) {
    for (Finished& done : queue.finisher.take(wait)) {
        Group& group = *done.group;
        if (done.heard) queue.server.heard();
        if (done.download && queue.spare_handles.size() < groups_in_flight)
            queue.spare_handles.push_back(release_handle(done.download));
        done.download.reset();
        if (done.attempt_failed) {
            if (move_to_next_server(queue, group, done.failure)) continue;
            if (done.refused && group.refused++ == 0) group.first_refused = Clock::now();
            attempt_failed(queue, group, std::move(done.failure));
        } else {
            end_group(queue, group, std::move(done.failure));
        }
    }
    return release_ended(queue);
}

// Step 3: every transfer libcurl reports finished leaves the multi handle and is taken to its
// end: a whole download goes to the finisher, which frees its transfer slot. Answers how many
// transfers ended and slots were freed, either of which may let a waiting group start.
std::size_t drain(TransferQueue& queue) {
    std::size_t ended = 0;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(queue.multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        Group* group = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&group));
        if (!remove_transfer(queue, easy)) break;
        curl_off_t received = 0;
        if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0) {
            queue.run.tally.fetched += static_cast<std::uint64_t>(received);
        }
        ++ended;
        if (group->chunked) {
            chunked_transfer_ended(queue, *group, result);
        } else {
            download_ended(queue, *group, result);
        }
    }
    return ended + release_ended(queue);
}

// Step 3c: what every transfer received so far is counted (the progress's network bytes); under a
// speed limit it goes against the limit, and the transfers are paused while it is exceeded, going
// on once the bytes are paid for.
void meter(TransferQueue& queue) {
    std::uint64_t total = queue.run.tally.fetched;
    for (const Group* group : queue.in_progress) {
        curl_off_t received = 0;
        if (CURL* easy = group->running_handle();
            easy != nullptr && curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0)
            total += static_cast<std::uint64_t>(received);
    }
    queue.run.tally.received = total;
    if (queue.run.speed_limit != nullptr) queue.speed_limit.set_rate(queue.run.speed_limit->load());
    queue.speed_limit.release();
}

// Runs one transfer to its end, held to `limit` as an update's are: libcurl's own limit lets the
// socket buffers' worth through at the start, which on a short download is most of it.
CURLcode perform_within(CURL* easy, SpeedLimit& limit) {
    const std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    for (int running = 1; running > 0;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        if (running == 0) break;
        limit.release();
        if (curl_multi_poll(multi.get(), nullptr, 0, limit.wait_ms().value_or(longest_wait_ms), nullptr) != CURLM_OK)
            break;
    }
    limit.forget(easy);
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

// Step 4: how long to wait for activity on the transfers: at most a second, and no later than the
// next retry. None when nothing runs and no retry is due, so there is nothing to wait for.
std::optional<int> next_wake_ms(const TransferQueue& queue) {
    std::optional<Clock::time_point> next_retry;
    for (const Group* group : queue.in_progress) {
        if (group->retry_at && (!next_retry || *group->retry_at < *next_retry)) next_retry = group->retry_at;
    }
    const bool limit_keeps = !queue.held && limit_keeps_waiting(queue);
    if (queue.running == 0 && !next_retry && queue.finisher.outstanding() == 0 && !limit_keeps) return std::nullopt;
    int wait = longest_wait_ms;
    if (next_retry) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next_retry - Clock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(until, 0, longest_wait_ms));
    }
    if (const auto held = queue.speed_limit.wait_ms()) wait = std::min(wait, *held);
    if (limit_keeps) wait = std::min(wait, queue.speed_limit.start_wait_ms());
    return wait;
}

bool finished(const TransferQueue& queue) { return queue.waiting.empty() && queue.in_progress.empty(); }

}  // namespace

Result<fs::path> download_object(const HttpClient& client, const fs::path& folder, const common::FileEntry& entry,
                                 std::atomic<std::uint64_t>& done, std::uint64_t speed_limit) {
    std::string first_failure;
    for (const std::string& server : base_urls(client.config)) {
        auto download = begin_download(client, folder, entry, done, false, {}, server);
        if (!download) return fail(download.error());
        CURL* easy = download_handle(*download);
        SpeedLimit limit(speed_limit);
        hold_to(*download, &limit);
        const CURLcode result = limit.on() ? perform_within(easy, limit) : curl_easy_perform(easy);
        auto file = finish_download(*download, result);
        if (file || !servers_fault(file.error())) return file;
        if (first_failure.empty()) first_failure = file.error();
    }
    return fail(first_failure);
}

// Where the work runs. The loop runs on the update's worker thread, one step after another:
// - libcurl's callbacks keep each arriving byte inside curl_multi_perform (perform): a small
//   object's bytes wait in memory until its transfer ends; a large object's go to its own writing
//   thread in blocks (download.cpp), a chunked attempt's into its assembly file;
// - re-hashing a part file before a resume (begin_download) and reading and copying the chunks
//   found on disk (chunked_transfer_done) block the loop while they run;
// - finishing a download (writing and hashing what is still in memory, the check against `h`) and
//   installing its group, with the copies for its other places, the renames into the game folder,
//   its saved records and the saves during the update, run on the finisher's thread, one group
//   after another, so no two installs ever overlap; the loop takes the outcome back (collect).
// Only `done` (atomic, read by the progress ticker), the tally (atomic), the saved state (which
// change_saved and save lock themselves) and the finisher's queues (locked) are shared between
// threads; a group is the finisher's alone from hand() until collect() takes it back.
std::vector<std::string> run_transfers(const TransferRun& run, std::vector<common::FileEntry> fetch) {
    TransferQueue queue(run);
    if (!queue.multi) return {"network: cannot start transfers"};
    queue.groups = form_groups(std::move(fetch));
    for (auto& group : queue.groups) queue.waiting.push_back(group.get());

    bool stopped = false;
    while (!finished(queue)) {
        follow_pause(queue);
        fill(queue);
        perform(queue);
        const std::size_t freed = (queue.broken.empty() ? drain(queue) : 0) + collect(queue);
        meter(queue);
        if (finished(queue) || !queue.broken.empty() || (!queue.held && queue.server.gone())) break;
        if (queue.held && run.stopping != nullptr && run.stopping->load() && quiet(queue)) {
            stopped = true;
            break;
        }
        // A freed slot is filled at once: waiting for the next socket event first would leave it
        // empty for as long as the other transfers take to send something.
        if (freed > 0 && !queue.waiting.empty()) continue;
        if (queue.held && quiet(queue)) {
            // Nothing runs: look at the pause again in a moment.
            if (!multi_ok(queue, curl_multi_poll(queue.multi.get(), nullptr, 0, paused_look_ms, nullptr))) break;
            continue;
        }
        if (const auto wait_ms = next_wake_ms(queue)) {
            if (!queue.finisher.wait_begins()) continue;
            const CURLMcode waited = curl_multi_poll(queue.multi.get(), nullptr, 0, *wait_ms, nullptr);
            queue.finisher.wait_ends();
            if (!multi_ok(queue, waited)) break;
        }
    }
    collect(queue, true);  // the groups being finished are whole: they are installed
    for (Group* group : queue.in_progress) drop_transfer(queue, *group);
    if (!queue.broken.empty()) queue.failures.push_back(queue.broken);
    if (stopped) queue.failures.push_back("stopped");
    // Every server failed: the first failure, which set the first one aside, leads.
    if (!queue.failures.empty() && !queue.first_set_aside.empty())
        queue.failures.insert(queue.failures.begin(), queue.first_set_aside);
    return std::move(queue.failures);
}

}  // namespace brelix::app
