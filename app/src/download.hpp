#pragma once
// One attempt at bringing a manifest entry's content from the patch server into its part file,
// resuming what an earlier attempt left and checking size and digest on the way. It speaks
// libcurl: only the network units include it; the rest of the launcher runs attempts through
// transfers.hpp.

#include "http_request.hpp"

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace brelix::app {

// The bytes one attempt has counted into the run's shared `done`, owned by the attempt. This is
// where the roll-back rule lives: the bytes stay in `done` only once the attempt has succeeded
// (keep); an attempt that fails, starts its content over or is dropped takes back every byte it
// counted, so a retry never counts a byte twice and `done` never passes the run's total.
class AttemptBytes {
public:
    explicit AttemptBytes(std::atomic<std::uint64_t>& done) : done_(&done) {}
    AttemptBytes(const AttemptBytes&) = delete;
    AttemptBytes& operator=(const AttemptBytes&) = delete;
    ~AttemptBytes() {
        if (!kept_) roll_back();
    }

    void add(std::uint64_t bytes) {
        *done_ += bytes;
        counted_ += bytes;
    }
    // Takes what this attempt counted back off `done`: on failure, or when the content restarts.
    void roll_back() {
        *done_ -= counted_;
        counted_ = 0;
    }
    // The attempt succeeded: what it counted stays.
    void keep() { kept_ = true; }
    // What this attempt has counted so far (its own thread only).
    [[nodiscard]] std::uint64_t counted() const { return counted_; }

private:
    std::atomic<std::uint64_t>* done_;  // shared, read concurrently by the progress ticker
    std::uint64_t counted_ = 0;
    bool kept_ = false;
};

// `folder` joined with `h` + ".part": named by the digest alone, so any later attempt finds it.
std::filesystem::path part_file_path(const std::filesystem::path& folder, const common::FileEntry& entry);

// The state of one attempt while its transfer runs; opaque outside download.cpp.
struct ObjectDownload;
struct ObjectDownloadFree {
    void operator()(ObjectDownload* download) const noexcept;
};
using DownloadAttempt = std::unique_ptr<ObjectDownload, ObjectDownloadFree>;

// Starts an attempt: looks at the part file (deleted when longer than `s`, otherwise re-hashed
// in 1 MiB reads and counted), then prepares the GET of base URL + object path of `h`, with
// "Range: bytes=N-" only when 0 < N < s. Every byte the attempt accounts for is added to `done`
// (AttemptBytes). Fails with the system's text when the part file cannot be read, or
// "network: ..." when the request cannot be set up. `client` and `done` must outlive the attempt.
// With `part_file_absent` the caller knows there is no part file (nothing of the name was in the
// folder, and no attempt has run since): the look is skipped and the attempt starts from nothing.
// A `reused` easy handle of an ended attempt serves again (new_request) when the object is small;
// a large object takes a fresh one (wants_spare_handle). The object comes from `base_url` (the
// client's own when empty).
Result<DownloadAttempt> begin_download(const HttpClient& client, const std::filesystem::path& folder,
                                       const common::FileEntry& entry, std::atomic<std::uint64_t>& done,
                                       bool part_file_absent = false, CurlEasy reused = {},
                                       std::string_view base_url = {});

// Whether an object's bytes go to its part file as they arrive; a smaller one's wait in memory
// until its transfer ends.
bool is_large(const common::FileEntry& entry);

// Whether begin_download would use a `reused` handle for this entry: a large object's attempt
// takes a fresh handle, so a spare given to it is wasted.
bool wants_spare_handle(const common::FileEntry& entry);

// The prepared easy handle, to run with curl_easy_perform or on a multi handle (CURLOPT_PRIVATE
// is free for the caller). It belongs to the attempt; remove it from any multi handle before
// finishing the attempt.
CURL* download_handle(const DownloadAttempt& download);

// The attempt's body takes its bytes from `limit` (when not null), which must outlive it.
void hold_to(DownloadAttempt& download, SpeedLimit* limit);

// Ends the attempt with the code its transfer finished with and answers the part file's path,
// whose content is then exactly `s` bytes with digest `h`. Fails with, as the case may be:
// "network: ...", "patch server: <status> <phrase> for <p>", "disk: ...", the system's text for
// opening the part file, "<p> is larger than expected" or "<p> failed its check; it will be
// downloaded again" (the last two delete the part file). A failure takes the attempt's bytes back
// off `done`; a success keeps them.
Result<std::filesystem::path> finish_download(DownloadAttempt& download, CURLcode transfer_result);

// Takes the easy handle of an attempt that has ended (finish_download), for a later attempt.
CurlEasy release_handle(DownloadAttempt& download);

// The bytes the attempt has counted so far, the resumed ones included.
std::uint64_t counted_bytes(const DownloadAttempt& download);

}  // namespace brelix::app
