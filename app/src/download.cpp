#include "download.hpp"

#include "files.hpp"
#include "platform/platform.hpp"

#include <brelix/digest.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace brelix::app {

namespace fs = std::filesystem;

namespace {

// Received bytes reach the part file and the digest in blocks of this size: a write per network
// read would cost a system call every 16 KiB.
constexpr std::size_t block_bytes = std::size_t{256} * 1024;

// Objects from this size on are large: hashed and written on a thread of their own, and fetched
// on a connection of their own (choose_connection).
constexpr std::uint64_t threaded_object_bytes = 4 * block_bytes;

// Hashes and writes one download's blocks on a thread of its own, in the order they were
// received, so that receiving (TLS and HTTP on the transfer thread) and hashing and writing run
// on both cores. At most `queued_blocks` wait; a full queue makes the transfer thread wait, which
// bounds a download's memory to a few blocks. While it runs, the file and the digest are its
// own; finish() hands them back.
class BlockWriter {
public:
    BlockWriter(platform::File& file, common::Sha256& digest)
        : file_(file), digest_(digest), thread_([this] { run(); }) {}
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter() { (void)finish(); }

    // Queues `block` and leaves an empty one (with its capacity, when one came back) in its
    // place. Fails with "disk: ..." once a write has failed; nothing more is written then.
    Status submit(std::string& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < queued_blocks || !failure_.empty(); });
        if (!failure_.empty()) return fail(failure_);
        queue_.push_back(std::move(block));
        block = std::string();
        if (!free_.empty()) {
            block = std::move(free_.back());
            free_.pop_back();
        }
        changed_.notify_all();
        return {};
    }

    // Waits until every queued block is hashed and written, and ends the thread.
    Status finish() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (!failure_.empty()) return fail(failure_);
        return {};
    }

private:
    static constexpr std::size_t queued_blocks = 2;

    void run() {
        bool failed = false;
        for (;;) {
            std::string block;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
                if (queue_.empty()) return;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!failed) {
                digest_.update(block);
                if (auto wrote = file_.write_all(block); !wrote) {
                    failed = true;
                    const std::lock_guard lock(mutex_);
                    failure_ = "disk: " + wrote.error();
                }
            }
            block.clear();
            {
                const std::lock_guard lock(mutex_);
                free_.push_back(std::move(block));
            }
            changed_.notify_all();
        }
    }

    platform::File& file_;
    common::Sha256& digest_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::vector<std::string> free_;
    std::string failure_;
    bool closing_ = false;
    std::thread thread_;  // last: it starts once everything it uses is in place
};

}  // namespace

bool is_large(const common::FileEntry& entry) { return entry.s >= threaded_object_bytes; }

struct ObjectDownload {
    ObjectDownload(const HttpClient& http, const common::FileEntry& wanted, std::atomic<std::uint64_t>& done)
        : client(http), entry(wanted), progress(done) {}

    const HttpClient& client;
    common::FileEntry entry;
    AttemptBytes progress;
    fs::path part_path;
    std::uint64_t resume_offset = 0;    // bytes of the part file accepted before this attempt's body
    std::uint64_t written = 0;          // bytes in the part file, the resume offset included
    common::Sha256 digest;              // has seen exactly the part file's bytes from its start
    platform::File file;                // the part file, once the response head is judged
    std::string pending;                // received bytes not yet hashed and written
    std::optional<BlockWriter> writer;  // a large object's hashing and writing; owns file and digest while it runs
    bool head_judged = false;
    bool create_on_write = false;       // a fresh part file is due, made when the bytes are written
    std::string failure;                // set inside a libcurl callback, which must not throw
    SpeedLimit* speed_limit = nullptr;  // the run's, when it has one
    CurlEasy easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

void ObjectDownloadFree::operator()(ObjectDownload* download) const noexcept { delete download; }

namespace {

// Makes the fresh part file judge_status left for later. Never through a link or onto a FIFO
// planted in the folder: a write there would change a file outside the game or hang the update.
Status create_due_part_file(ObjectDownload& download) {
    if (!download.create_on_write) return {};
    auto created = create_fresh_file(download.part_path);
    if (!created) return fail(created.error());
    download.file = std::move(created).value();
    download.create_on_write = false;
    return {};
}

// Hashes and writes the received bytes waiting in `pending` on this thread.
Status write_here(ObjectDownload& download) {
    if (Status created = create_due_part_file(download); !created) {
        download.pending.clear();
        return created;
    }
    download.digest.update(download.pending);
    const auto wrote = download.file.write_all(download.pending);
    download.pending.clear();
    if (!wrote) return fail("disk: " + wrote.error());
    return {};
}

// Hashes and writes the received bytes waiting in `pending`: on the download's own thread for a
// large object, here otherwise.
Status write_pending(ObjectDownload& download) {
    if (download.pending.empty()) return {};
    if (!download.writer && is_large(download.entry)) {
        try {
            download.writer.emplace(download.file, download.digest);
        } catch (const std::system_error&) {
            // No thread to be had: the bytes are hashed and written here.
        }
    }
    if (download.writer) return download.writer->submit(download.pending);
    return write_here(download);
}

// Hands the file and the digest back from the download's thread, once every block is written.
Status stop_writer(ObjectDownload& download) {
    if (!download.writer) return {};
    Status finished = download.writer->finish();
    download.writer.reset();
    return finished;
}

// Keeps what arrived, so that a later attempt resumes after it: the writer's queued blocks first,
// then what still waits here.
void close_part_file(ObjectDownload& download) {
    const bool writable = download.file.is_open() || download.create_on_write;
    if (stop_writer(download) && writable && !download.pending.empty()) (void)write_here(download);
    download.pending.clear();
    (void)download.file.close();  // the attempt failed already; a leftover is judged again
}

void delete_part_file(ObjectDownload& download) {
    download.pending.clear();
    close_part_file(download);
    // A leftover is judged again by the next attempt's length and digest.
    (void)platform::remove_file(download.part_path);
}

// Feeds the part file's bytes into the digest so the attempt can continue after them.
Status hash_part_file(ObjectDownload& download) {
    auto opened = open_plain_file(download.part_path, platform::Access::read);
    if (!opened) return fail(opened.error());
    auto hashed = platform::hash_into(*opened, download.digest);
    if (!hashed) return fail(hashed.error());
    const std::uint64_t total = *hashed;
    download.resume_offset = total;
    download.written = total;
    download.progress.add(total);
    return {};
}

// A large object gets an HTTP/1.1 connection of its own, from the bulk pool (new_request):
// HTTP/2's framing costs the receiving thread far more than the plain body (measured: curl needs
// 1.8 times the CPU time for the same bytes), and parallel connections carry large bodies at least
// as fast. Small objects wait for the one connection that multiplexes them (HTTP/2) rather than
// opening one each. A large body is also received in blocks of the writer's size rather than
// curl's 16 KiB: fewer turns of the transfer loop for the same bytes (about a tenth off the time
// of 8 x 192 MiB).
CURLcode choose_connection(CURL* handle, const common::FileEntry& entry) {
    if (is_large(entry)) return curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(block_bytes));
    return curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
}

// Decides, once the response head is in, what the body means for the part file.
Status judge_status(ObjectDownload& download, long status) {
    download.head_judged = true;
    if (status < 200 || status > 299) return fail(status_error(status) + " for " + download.entry.p);
    const bool append = download.resume_offset > 0 && status == 206;  // the body continues the file
    if (download.resume_offset > 0 && !append) {
        // The whole content is coming again: what was kept and counted starts over.
        download.progress.roll_back();
        download.digest = common::Sha256();
        download.resume_offset = 0;
        download.written = 0;
    }
    if (!append) {
        // A small body arrives whole before anything is written: its file is made then, on the
        // thread that finishes the download, rather than here on the transfer thread.
        download.create_on_write = true;
        return is_large(download.entry) ? create_due_part_file(download) : Status{};
    }
    auto opened = open_plain_file(download.part_path, platform::Access::append);
    if (!opened) return fail(opened.error());
    download.file = std::move(opened).value();
    return {};
}

Status judge_reported_status(ObjectDownload& download) {
    long status = 0;
    curl_easy_getinfo(download.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return judge_status(download, status);
}

size_t on_head_line(char* data, size_t size, size_t count, void* user) {
    auto& download = *static_cast<ObjectDownload*>(user);
    const size_t length = size * count;
    if (download.head_judged) return length;
    try {
        const long status = final_head_status(download.easy.get(), std::string_view(data, length));
        if (status == 0) return length;
        if (const Status judged = judge_status(download, status); !judged) {
            download.failure = judged.error();
            return 0;
        }
        if (download.speed_limit != nullptr) download.speed_limit->admit(download.easy.get());
    } catch (const std::exception& e) {
        download.failure = e.what();
        return 0;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& download = *static_cast<ObjectDownload*>(user);
    const size_t length = size * count;
    if (download.speed_limit != nullptr) download.speed_limit->take(download.easy.get(), length);
    try {
        if (!download.head_judged) {
            if (const Status judged = judge_reported_status(download); !judged) {
                download.failure = judged.error();
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (length > download.entry.s - download.written) {
            delete_part_file(download);
            download.failure = download.entry.p + " is larger than expected";
            return CURL_WRITEFUNC_ERROR;
        }
        download.written += length;
        if (download.pending.size() + length > block_bytes) {
            if (const Status wrote = write_pending(download); !wrote) {
                download.failure = wrote.error();
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (download.pending.capacity() == 0)
            download.pending.reserve(std::min<std::uint64_t>(block_bytes, download.entry.s));
        download.pending.append(data, length);
        download.progress.add(length);
    } catch (const std::exception& e) {
        download.failure = e.what();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

}  // namespace

fs::path part_file_path(const fs::path& folder, const common::FileEntry& entry) { return folder / (entry.h + ".part"); }

Result<DownloadAttempt> begin_download(const HttpClient& client, const fs::path& folder, const common::FileEntry& entry,
                                       std::atomic<std::uint64_t>& done, bool part_file_absent, CurlEasy reused,
                                       std::string_view base_url) {
    DownloadAttempt download(new ObjectDownload(client, entry, done));
    download->part_path = part_file_path(folder, entry);

    const std::optional<std::uint64_t> length =
        part_file_absent ? std::nullopt : remove_unless_plain_file(download->part_path);
    if (length && *length > entry.s) {
        // A part file that cannot be removed is emptied when the body arrives.
        (void)platform::remove_file(download->part_path);
    } else if (length && *length > 0) {
        if (const Status hashed = hash_part_file(*download); !hashed) return fail(hashed.error());
    }

    // libcurl 7.88 refuses a new receive buffer size on a handle that has run a transfer, so a
    // large object always starts on a fresh handle.
    if (is_large(entry)) reused.reset();
    const std::string url = std::string(base_url.empty() ? std::string_view(client.config.base_url) : base_url) +
                            common::object_path(entry.h);
    auto easy = new_request(client, url, download->error_buffer, std::move(reused),
                            is_large(entry) ? ConnectionPool::bulk : ConnectionPool::multiplexed);
    if (!easy) return fail(easy.error());
    download->easy = std::move(easy).value();
    CURL* handle = download->easy.get();
    const std::string range = std::to_string(download->resume_offset) + "-";
    CURLcode code = CURLE_OK;
    // A complete part file is not trusted by its length: it is fetched again whole.
    if (download->resume_offset > 0 && download->resume_offset < entry.s) {
        code = curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    }
    if (code == CURLE_OK) code = choose_connection(handle, entry);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_head_line);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HEADERDATA, download.get());
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEDATA, download.get());
    if (code != CURLE_OK) return fail(network_error(code, download->error_buffer));
    return download;
}

bool wants_spare_handle(const common::FileEntry& entry) { return !is_large(entry); }

CURL* download_handle(const DownloadAttempt& download) { return download->easy.get(); }

void hold_to(DownloadAttempt& download, SpeedLimit* limit) { download->speed_limit = limit; }

CurlEasy release_handle(DownloadAttempt& download) { return std::move(download->easy); }

std::uint64_t counted_bytes(const DownloadAttempt& download) { return download->progress.counted(); }

namespace {

Result<fs::path> finish_transfer(ObjectDownload& d, CURLcode transfer_result) {
    if (!d.failure.empty()) {
        close_part_file(d);
        return fail(d.failure);
    }
    if (transfer_result != CURLE_OK) {
        close_part_file(d);
        return fail(network_error(transfer_result, d.error_buffer));
    }
    if (!d.head_judged) {
        // An empty body never reached on_body; the file is still created or emptied.
        if (const Status judged = judge_reported_status(d); !judged) {
            close_part_file(d);
            return fail(judged.error());
        }
    }
    Status wrote = write_pending(d);
    if (const Status stopped = stop_writer(d); wrote && !stopped) wrote = stopped;
    if (const Status created = create_due_part_file(d); wrote && !created) wrote = created;  // an empty body
    if (!wrote) {
        close_part_file(d);
        return fail(wrote.error());
    }
    if (auto closed = d.file.close(); !closed) return fail("disk: " + closed.error());
    if (d.written == d.entry.s && d.digest.finish_hex() == d.entry.h) return d.part_path;
    delete_part_file(d);
    return fail(d.entry.p + " failed its check; it will be downloaded again");
}

}  // namespace

Result<fs::path> finish_download(DownloadAttempt& download, CURLcode transfer_result) {
    auto part_file = finish_transfer(*download, transfer_result);
    if (part_file) {
        download->progress.keep();
    } else {
        download->progress.roll_back();
    }
    return part_file;
}

}  // namespace brelix::app
