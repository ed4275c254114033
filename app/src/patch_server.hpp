#pragma once
// The one HTTP client of the launcher, and the fetch of the signed manifest through it. libcurl
// stays behind this header: the network units reach it through http_request.hpp.

#include <brelix/key_chain.hpp>
#include <brelix/manifest.hpp>
#include <brelix/result.hpp>
#include <brelix/signature.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::app {

// What the client is built from: start-up takes the compiled-in values, tests pass their own.
struct HttpConfig {
    std::string base_url;  // "https://host/"; every request is this followed by a relative location
    // Further base URLs with the same store, tried in this order when the ones before fail.
    std::vector<std::string> mirrors;
    std::string ca_pem;  // empty: the system trust store; otherwise the only CA trusted
    std::string user_agent;
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds read_timeout{60};  // without receiving data; there is no total limit
};

// The configuration compiled into this build.
HttpConfig compiled_http_config();

// Sets the base URL and the mirrors from a list separated by spaces, in order.
void set_base_urls(HttpConfig& config, std::string_view list);

// The base URL, then the mirrors.
std::vector<std::string> base_urls(const HttpConfig& config);

namespace detail {
struct ClientShare;
struct ClientShareFree {
    void operator()(ClientShare* share) const noexcept;
};
}  // namespace detail

// Connections, DNS answers and TLS sessions are shared by every request made through the
// client, from any thread, in two pools that never share a connection (ConnectionPool). Move-only; it must outlive
// every request set up through it.
struct HttpClient {
    HttpConfig config;
    std::unique_ptr<detail::ClientShare, detail::ClientShareFree> share;
};

// Fails with libcurl's text when it cannot set up its shared state.
Result<HttpClient> make_http_client(HttpConfig config);

// The standard reason phrase of an HTTP status (RFC 9110 and the IANA registry), or empty.
std::string_view reason_phrase(long status);

// "patch server: " + status + " " + reason phrase, or "<unknown status code>" in its place.
std::string status_error(long status);

inline constexpr std::uint64_t manifest_size_limit = 67'108'864;

// What a server said of a file that lets a later request ask whether it changed.
struct Validators {
    std::string etag;           // the ETag header's value as sent ("" when none)
    std::string last_modified;  // the Last-Modified header's value as sent
    [[nodiscard]] bool empty() const { return etag.empty() && last_modified.empty(); }
    bool operator==(const Validators&) const = default;
};

// One manifest file as a server answered it.
struct ManifestFile {
    std::string bytes;  // the prefix, then the decoded body; only the prefix when not modified
    Validators validators;
    bool not_modified = false;  // 304 to a request that carried `known`
};

// `prefix` followed by the whole body of a GET of `url`, which the server may send compressed
// (the size limit and everything after apply to the decoded bytes). With `known` validators the
// request asks for the body only if it changed (If-None-Match, If-Modified-Since), and a 304 is
// an answer. Fails with "network: ...", "patch server: ..." (the body is then not read) or
// "manifest too large" as soon as the decoded body passes manifest_size_limit.
Result<ManifestFile> fetch_manifest_file_if_changed(const HttpClient& client, const std::string& url,
                                                    const Validators& known, std::string prefix = {});

// fetch_manifest_file_if_changed without validators: the body alone.
Result<std::string> fetch_manifest_file(const HttpClient& client, const std::string& url, std::string prefix = {});

// The validators of a kept pair and the server that gave them. The pair is named by the SHA-256 of
// its signature text: a signature that holds belongs to one manifest only.
struct PairValidators {
    std::string base_url;
    Validators manifest;
    Validators signature;
    std::string signature_digest;  // 64 lower-case hexadecimal characters
    bool operator==(const PairValidators&) const = default;
};

struct FetchedManifest {
    common::Manifest manifest;
    std::string signed_message;  // the signing context, then the body of manifest.json exactly as received
    std::string signature_text;  // the body of manifest.sig exactly as received
    PairValidators validators;   // what the server said of the two files, for the next check
    std::string key_hex;         // the key the manifest verified under
    // The server's key statement (keys.json), when trust passed along it to that key.
    std::optional<std::string> key_statement;
    // Both files answered "not modified" to the validators handed in: the pair they name is
    // current, and nothing above but `validators` is filled in.
    bool not_modified = false;

    // The body of manifest.json exactly as received.
    [[nodiscard]] std::string_view manifest_bytes() const {
        return std::string_view(signed_message).substr(common::signing_context.size());
    }
};

// manifest.json, then manifest.sig once the first body is in, both under the base URL with the
// same "?t=<seconds since 1970>"; the signature must be UTF-8 ("bad signature") and hold for
// `manifest_key_hex`. Fails with a text of fetch_manifest_file, or a key, signature ("bad
// signature" among them) or manifest text of the signature check, unchanged.
//
// With the validators of the kept pair (from the same server), both requests are conditional:
// when both answer 304 the answer says so and carries no manifest; when only one does, both are
// fetched again whole, so that a pair is never made of two answers of different times.
//
// A manifest whose signature does not match the key is taken when the server's key statement
// hands trust from that key to the one that signed it (common::verify_along_key_chain); the
// statement is asked for only then.
//
// The pair comes from the first server (the base URL, then the mirrors in order) that gives one
// that holds and has not expired (a stale mirror or edge is passed over); when none does, the
// failure is the first server's.
Result<FetchedManifest> fetch_manifest(const HttpClient& client, std::string_view manifest_key_hex,
                                       const PairValidators* kept = nullptr);

// The manifest in `signed_message` under `manifest_key_hex`, or along the key statement at
// `base_url` (fetched only when the signature does not match; one that cannot be fetched counts
// as none). Fails with a key, signature, statement or manifest text.
Result<common::TrustedManifest> verify_from_server(const HttpClient& client, const std::string& base_url,
                                                   std::string_view signed_message, std::string_view signature_text,
                                                   std::string_view manifest_key_hex);

// fetch_manifest from the one server at `base_url`.
Result<FetchedManifest> fetch_manifest_from(const HttpClient& client, const std::string& base_url,
                                            std::string_view manifest_key_hex, const PairValidators* kept = nullptr);

}  // namespace brelix::app
