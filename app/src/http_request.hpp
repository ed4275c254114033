#pragma once
// The client's requests in libcurl's own terms, for the network units only (patch_server.cpp,
// download.*, chunked.*, transfers.cpp): every other unit sees the client through
// patch_server.hpp and never includes libcurl.

#include "patch_server.hpp"

#include <brelix/result.hpp>

#include <curl/curl.h>

#include <memory>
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

}  // namespace brelix::app
