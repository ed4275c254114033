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
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// as libcurl hands each one over (small objects are paid for whole as they start, below): a write callback counts its
// piece against a bucket that fills at the rate, and once the bucket is in debt the transfer pauses its own receiving
// from inside the callback, so libcurl reads nothing more for it (TCP or HTTP/2's flow control holds the server back)
// and copies nothing. A transfer is held the same way as its response's head ends, before its body. The loop lets held
// transfers go on once the debt is paid, the longest held first, each counted for a piece until its first one arrives,
// so that no more go on than the bucket pays for: sixteen transfers starting at once would otherwise each bring a
// piece, a burst the run then pays for with a slow spell. Counting in the callbacks, not after each curl_multi_perform,
// matters: one perform reads up to about a hundred TLS records per connection, megabytes after a pause. The bucket
// holds a fifth of a second's bytes at most, so a quiet spell buys no burst above the limit. A rate of 0 is no limit;
// the rate may change as the run goes. One thread only: the loop's, where the callbacks run.
class SpeedLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit SpeedLimit(std::uint64_t bytes_per_second) { set_rate(bytes_per_second); }
    [[nodiscard]] bool on() const { return rate_ > 0; }
    // A new limit holds from now, with an empty bucket: what is owed stays owed, and nothing saved
    // up at the old rate comes through as a burst at the new one.
    void set_rate(std::uint64_t bytes_per_second) {
        const auto rate = static_cast<double>(bytes_per_second);
        if (rate == rate_) return;
        refill();
        rate_ = rate;
        capacity_ = rate_ / 5;
        tokens_ = std::min(tokens_, 0.0);
    }
    // A response that no pause can hold back once asked for (a small object, whose whole body
    // the server sends at once over a shared HTTP/2 connection) is paid for as it starts: it
    // starts only while the bucket is not in debt (may_start), and `charge` takes all its bytes.
    [[nodiscard]] bool may_start() const { return !on() || tokens_now() >= 0; }
    void charge(std::uint64_t bytes) {
        if (!on()) return;
        refill();
        tokens_ -= static_cast<double>(bytes);
    }
    // Until may_start answers yes, in whole milliseconds, at least 1.
    [[nodiscard]] int start_wait_ms() const {
        const double tokens = tokens_now();
        if (!on() || tokens >= 0) return 1;
        return std::max(1, static_cast<int>(std::ceil(-tokens * 1000 / rate_)));
    }
    // In a header callback of `easy`, as the final head ends: the body waits its turn.
    void admit(CURL* easy) {
        if (on()) hold(easy);
    }
    // In a write callback of `easy`, which keeps its piece of `bytes`: in debt, the transfer holds.
    void take(CURL* easy, std::size_t bytes) {
        if (!on()) return;
        refill();
        std::erase(going_, easy);
        tokens_ -= static_cast<double>(bytes);
        piece_ += (static_cast<double>(bytes) - piece_) / 16;
        if (tokens_ < 0) hold(easy);
    }
    // Lets held transfers go on once the debt is paid with half the bucket to spend (all of them
    // when the limit was lifted). Waiting for half a bucket keeps the pauses to about ten a
    // second, where going on at every paid piece would wake the loop a thousand times a second.
    void release() {
        if (held_.empty()) return;
        std::size_t count = held_.size();
        if (on()) {
            refill();
            if (tokens_ < capacity_ / 2) return;
            if (spare() < piece_ && !going_.empty()) return;
            count = std::clamp<std::size_t>(static_cast<std::size_t>(spare() / piece_), 1, count);
        }
        for (std::size_t i = 0; i < count; ++i) {
            CURL* easy = held_.front();
            held_.pop_front();
            if (on()) going_.push_back(easy);
            (void)curl_easy_pause(easy, CURLPAUSE_CONT);
        }
    }
    // A transfer taken off its multi handle: it is no longer held.
    void forget(CURL* easy) {
        std::erase(held_, easy);
        std::erase(going_, easy);
    }
    // Until release may let a transfer go, in whole milliseconds, at least 1; none when none is held.
    [[nodiscard]] std::optional<int> wait_ms() const {
        if (held_.empty()) return std::nullopt;
        if (!on()) return 1;
        return std::max(1, static_cast<int>(std::ceil((capacity_ / 2 - tokens_) * 1000 / rate_)));
    }

private:
    // What the bucket holds beyond a piece for each transfer let go whose first has not come yet.
    [[nodiscard]] double spare() const { return tokens_ - piece_ * static_cast<double>(going_.size()); }
    void hold(CURL* easy) {
        if (std::find(held_.begin(), held_.end(), easy) != held_.end()) return;
        (void)curl_easy_pause(easy, CURLPAUSE_RECV);
        std::erase(going_, easy);
        held_.push_back(easy);
    }
    [[nodiscard]] double tokens_at(Clock::time_point now) const {
        return std::min(capacity_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    }
    [[nodiscard]] double tokens_now() const { return tokens_at(Clock::now()); }
    void refill() {
        const auto now = Clock::now();
        tokens_ = tokens_at(now);
        last_ = now;
    }
    double rate_ = 0;
    double capacity_ = 0;
    double tokens_ = 0;
    double piece_ = 16 * 1024;  // the pieces' running average, to judge how many may go on
    std::deque<CURL*> held_;    // paused by the limit, the longest held first
    std::vector<CURL*> going_;  // let go, their first piece still to come
    Clock::time_point last_ = Clock::now();
};

}  // namespace brelix::app
