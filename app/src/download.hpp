#pragma once
// One attempt at bringing a manifest entry's content from the patch server into its part file,
// resuming what an earlier attempt left and checking size and digest on the way.

#include "patch_server.hpp"

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace brelix::app {

// Every byte an attempt accounts for is added to both counts. The caller sets `attempt` to 0
// before each attempt and, after a failure, takes it back off `bytes`; the attempt itself rolls
// both back only when the server restarts the content from byte 0.
struct ProgressPair {
    std::atomic<std::uint64_t>& bytes;    // shared, read concurrently by the progress ticker
    std::atomic<std::uint64_t>& attempt;  // this attempt's own count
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
// "Range: bytes=N-" only when 0 < N < s. Fails with the system's text when the part file cannot
// be read, or "network: ..." when the request cannot be set up. `client` and the counters must
// outlive the attempt.
Result<DownloadAttempt> begin_download(const HttpClient& client, const std::filesystem::path& folder,
                                       const common::FileEntry& entry, ProgressPair progress);

// The prepared easy handle, to run with curl_easy_perform or on a multi handle (CURLOPT_PRIVATE
// is free for the caller). It belongs to the attempt; remove it from any multi handle before
// finishing the attempt.
CURL* download_handle(const DownloadAttempt& download);

// Ends the attempt with the code its transfer finished with and answers the part file's path,
// whose content is then exactly `s` bytes with digest `h`. Fails with, as the case may be:
// "network: ...", "patch server: <status> <phrase> for <p>", "disk: ...", the system's text for
// opening the part file, "<p> is larger than expected" or "<p> failed its check; it will be
// downloaded again" (the last two delete the part file).
Result<std::filesystem::path> finish_download(DownloadAttempt& download, CURLcode transfer_result);

// One blocking attempt: begin_download, the transfer, finish_download.
Result<std::filesystem::path> download_object(const HttpClient& client, const std::filesystem::path& folder,
                                              const common::FileEntry& entry, ProgressPair progress);

}  // namespace brelix::app
