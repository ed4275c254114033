#pragma once
// The client's requests in libcurl's own terms, for the network units only (patch_server.cpp,
// download.*, chunked.*, transfers.cpp): every other unit sees the client through
// patch_server.hpp and never includes libcurl.

#include "patch_server.hpp"

#include <brelix/result.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelix::app {

struct CurlEasyFree {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

// Which connections a request may use. Multiplexed: the manifest, small objects and chunk
// ranges, which share HTTP/2 connections where the server offers them. Bulk: a large object, on
// an HTTP/1.1 connection of its own that no multiplexed request ever joins.
enum class ConnectionPool { multiplexed, bulk };

// A GET of `url` with the client's settings: HTTPS only, its trust, user agent and time limits,
// its shared caches, and libcurl's description of a failure written to `error_buffer`
// (CURL_ERROR_SIZE bytes that must live as long as the handle). CURLOPT_PRIVATE is left to the
// caller. Fails with "network: " and libcurl's text when a setting is refused. A `reused` handle
// of an earlier request (off any multi handle) is reset and serves again: making and ending a
// handle per request costs an update of small files more than the requests themselves.
Result<CurlEasy> new_request(const HttpClient& client, const std::string& url, char* error_buffer, CurlEasy reused = {},
                             ConnectionPool pool = ConnectionPool::multiplexed);

// "network: " followed by libcurl's description of the failure: the error buffer's text when it
// holds one, the generic text of `code` otherwise.
std::string network_error(CURLcode code, const char* error_buffer);

// Inside a header callback: the status of the response whose head `line` ends, or 0 while
// the final head is still arriving (other header lines, interim 1xx heads).
long final_head_status(CURL* easy, std::string_view line);

// Keeps what all transfers of a run receive together at `rate` bytes per second, piece by piece
// as libcurl hands each one over: a write callback takes its piece from a bucket that fills at
// the rate, and while the bucket is in debt answers CURL_WRITEFUNC_PAUSE (libcurl keeps the piece
// and stops reading; TCP holds the server back) until the loop lets the transfers go on once the
// debt is paid. Taking in the callbacks, not after each curl_multi_perform, matters: one perform
// reads up to about a hundred TLS records per connection, megabytes after a pause. The bucket
// holds a fifth of a second's bytes at most, so a quiet spell buys no burst above the limit.
// One thread only: the loop's, where the callbacks run.
class SpeedLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit SpeedLimit(std::uint64_t bytes_per_second)
        : rate_(static_cast<double>(bytes_per_second)), capacity_(rate_ / 5) {}
    [[nodiscard]] bool on() const { return rate_ > 0; }
    // In a write callback: false while in debt (the caller pauses and gets the piece again).
    bool take(std::size_t bytes) {
        refill();
        if (tokens_ < 0) {
            held_ = true;
            return false;
        }
        tokens_ -= static_cast<double>(bytes);
        return true;
    }
    // Whether a transfer was held back and the debt is paid, with half the bucket to spend: the
    // loop lets them go on. Waiting for half a bucket keeps the pauses to about ten a second,
    // where going on at every paid piece would wake the loop a thousand times a second.
    bool release_due() {
        if (!held_) return false;
        refill();
        if (tokens_ < capacity_ / 2) return false;
        held_ = false;
        return true;
    }
    // Until release_due, in whole milliseconds, at least 1; none when nothing is held back.
    [[nodiscard]] std::optional<int> wait_ms() const {
        if (!held_) return std::nullopt;
        return std::max(1, static_cast<int>(std::ceil((capacity_ / 2 - tokens_) * 1000 / rate_)));
    }

private:
    void refill() {
        const auto now = Clock::now();
        tokens_ = std::min(capacity_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }
    double rate_;
    double capacity_;
    double tokens_ = 0;
    bool held_ = false;
    Clock::time_point last_ = Clock::now();
};

}  // namespace brelix::app
