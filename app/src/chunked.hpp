#pragma once
// Fetching only what changed in a large file: with the object's chunk index (o/xx/<digest>.chunks),
// the chunks already on disk (the installed file, an earlier attempt's leftovers) are copied into an
// assembly file and the rest are fetched as single byte ranges. Nothing here is trusted: the
// assembled file is handed over only when its size and SHA-256 match the signed entry, and any
// failure leaves the caller to fetch the object whole. docs/delta.md describes the algorithm. Like
// download.hpp it speaks libcurl, for the network units only.

#include "app.hpp"
#include "download.hpp"

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelix::app {

// `folder` joined with `h` + ".chunked": where the chunks are assembled at their offsets; kept
// across runs so that a later run keeps what an interrupted one wrote.
std::filesystem::path assembly_file_path(const std::filesystem::path& folder, const std::string& h);

// The state of one chunked attempt while its transfers run; opaque outside chunked.cpp.
struct ChunkedDownload;
struct ChunkedDownloadFree {
    void operator()(ChunkedDownload* download) const noexcept;
};
using ChunkedAttempt = std::unique_ptr<ChunkedDownload, ChunkedDownloadFree>;

// Starts a chunked attempt for the group `entries` (one digest; the first entry drives it) when
// its object is at least chunk_index_threshold bytes and a local source exists: an installed file
// at one of the entries' paths, or an assembly file of the object in `folder` (with it, a part file
// of the object is a source too). A part file without an assembly file means no chunk reuse: the
// whole download resumes it. Its first
// transfer is the index. None when chunk reuse does not apply or the request cannot be set up.
// Reused and fetched bytes are added to `done` as they are written (AttemptBytes: they stay only
// when the attempt finishes). `client`, `done` and `tally` must outlive the attempt. The index and
// the ranges come from `base_url` (the client's own when empty).
std::optional<ChunkedAttempt> begin_chunked(const HttpClient& client, const std::filesystem::path& game_dir,
                                            const std::filesystem::path& folder,
                                            const std::vector<common::FileEntry>& entries,
                                            std::atomic<std::uint64_t>& done, TransferTally& tally,
                                            std::string_view base_url = {});

// The easy handle of the transfer now due, to run on a multi handle (CURLOPT_PRIVATE is free for
// the caller). Remove it from the multi handle before calling chunked_transfer_done.
CURL* chunked_handle(const ChunkedAttempt& download);

// Every transfer of the attempt takes its bytes from `limit` (when not null), which must outlive it.
void hold_to(ChunkedAttempt& download, SpeedLimit* limit);

// What a finished transfer led to.
struct ChunkedStep {
    enum Kind { next_transfer, finished, failed } kind = failed;
    std::filesystem::path file;  // finished: the assembly file, exactly `s` bytes with digest `h`
    std::string failure;         // failed: why; the caller fetches the object whole
};

// Ends the current transfer with the code it finished with and moves on: after the index, the
// local sources are read and copied (blocking); then the next range is prepared, or the assembled
// file is checked. Any failure deletes the assembly file, as the caller's whole download follows at
// once; only an attempt dropped unfinished (the run ends) leaves it for a later run.
ChunkedStep chunked_transfer_done(ChunkedAttempt& download, CURLcode transfer_result);

// The bytes the attempt has counted so far, reused and fetched.
std::uint64_t counted_bytes(const ChunkedAttempt& download);

}  // namespace brelix::app
