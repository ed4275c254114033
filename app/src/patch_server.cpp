#include "http_request.hpp"

#include <brelix/config.hpp>
#include <brelix/digest.hpp>
#include <brelix/encoding.hpp>
#include <brelix/signature.hpp>
#include <brelix/text.hpp>

#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace brelix::app {

namespace detail {

// One pool of connections, DNS answers and TLS sessions. libcurl locks one kind of shared data at
// a time; each kind gets its own mutex so that a DNS lookup never waits for a TLS session store.
struct SharePool {
    CURLSH* handle = nullptr;
    // Indexed directly by libcurl's curl_lock_data value, hence the size CURL_LOCK_DATA_LAST.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Two pools, so that no connection ever carries both kinds of transfer: libcurl 7.88 puts a
// request that asks to multiplex onto a busy HTTP/1.1 connection of the same host once any HTTP/2
// connection to it exists ("Received HTTP/0.9 when not allowed", bodies that lose bytes).
struct ClientShare {
    SharePool multiplexed;  // the manifest, small objects and chunk ranges (HTTP/2 where offered)
    SharePool bulk;         // large objects, each on an HTTP/1.1 connection of its own
};

void ClientShareFree::operator()(ClientShare* share) const noexcept {
    curl_share_cleanup(share->multiplexed.handle);
    curl_share_cleanup(share->bulk.handle);
    delete share;
    curl_global_cleanup();
}

}  // namespace detail

namespace {

void lock_shared_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<detail::SharePool*>(user)->locks[data].lock();
}

void unlock_shared_data(CURL*, curl_lock_data data, void* user) {
    static_cast<detail::SharePool*>(user)->locks[data].unlock();
}

// Redirects count as refusals too: new_request does not turn on following, so a 302 arrives here
// as the final status.
bool is_success(long status) { return status >= 200 && status <= 299; }

// What the callbacks of one manifest file transfer leave behind.
struct ManifestBody {
    CURL* easy = nullptr;
    std::string bytes;
    std::size_t prefix_size = 0;  // bytes put in front of the body by the caller
    bool conditional = false;     // the request carried validators: a 304 is an answer
    long refused_status = 0;
    bool not_modified = false;
    bool too_large = false;
    Validators validators;  // of the head being received
    std::string failure;    // a failure inside a callback, never thrown through libcurl
};

// The value of header line `line` when it is the header `name` (matched without regard to case),
// without the spaces around it; nullopt otherwise.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

size_t on_manifest_header(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<ManifestBody*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) body.validators = {};  // a new head: an interim one's lines do not count
    if (auto etag = header_value(line, "etag")) body.validators.etag = *etag;
    if (auto modified = header_value(line, "last-modified")) body.validators.last_modified = *modified;
    const long status = final_head_status(body.easy, line);
    if (status == 304 && body.conditional) {
        body.not_modified = true;
    } else if (status != 0 && !is_success(status)) {
        body.refused_status = status;  // the body of a refused request is not read
        return 0;
    }
    return size * count;
}

size_t on_manifest_data(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<ManifestBody*>(user);
    const size_t length = size * count;
    // Compares against the room left instead of adding, so nothing can overflow. `bytes` starts as
    // the prefix and only grows, and what was accepted never passes the limit, so neither
    // subtraction goes below zero. With 10 bytes of room left, a piece of 10 is taken and one of
    // 11 is refused.
    if (length > manifest_size_limit - (body.bytes.size() - body.prefix_size)) {
        body.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        // True only until the first body byte is stored, so the reservation is made once.
        if (body.bytes.size() == body.prefix_size) {
            // Room for the whole body at once when its length is told: a large manifest grown
            // piece by piece is copied over and over.
            curl_off_t told = -1;
            // libcurl answers -1 when the length is unknown. A told length above the limit
            // reserves nothing, so a header alone cannot cause a huge allocation; the check above
            // still stops the body itself.
            if (curl_easy_getinfo(body.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &told) == CURLE_OK && told > 0 &&
                static_cast<std::uint64_t>(told) <= manifest_size_limit)
                body.bytes.reserve(body.prefix_size + static_cast<std::size_t>(told));
        }
        body.bytes.append(data, length);
    } catch (const std::exception& e) {
        body.failure = e.what();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// Makes one pool of the client: connections, DNS answers and TLS sessions, each behind its lock.
Status make_share_pool(detail::SharePool& pool) {
    pool.handle = curl_share_init();
    if (pool.handle == nullptr) return fail("libcurl could not create its shared state");
    for (const long shared :
         {long{CURL_LOCK_DATA_CONNECT}, long{CURL_LOCK_DATA_DNS}, long{CURL_LOCK_DATA_SSL_SESSION}}) {
        if (const CURLSHcode code = curl_share_setopt(pool.handle, CURLSHOPT_SHARE, shared); code != CURLSHE_OK) {
            return fail(curl_share_strerror(code));
        }
    }
    if (curl_share_setopt(pool.handle, CURLSHOPT_USERDATA, &pool) != CURLSHE_OK ||
        curl_share_setopt(pool.handle, CURLSHOPT_LOCKFUNC, lock_shared_data) != CURLSHE_OK ||
        curl_share_setopt(pool.handle, CURLSHOPT_UNLOCKFUNC, unlock_shared_data) != CURLSHE_OK) {
        return fail("libcurl refused the share's lock functions");
    }
    return {};
}

}  // namespace

HttpConfig compiled_http_config() {
    HttpConfig config;
    set_base_urls(config, config::patch_url);
    config.ca_pem = std::string(config::patch_ca_pem);
    config.user_agent = std::string(config::user_agent);
    return config;
}

void set_base_urls(HttpConfig& config, std::string_view list) {
    config.base_url.clear();
    config.mirrors.clear();
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t start = list.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(list.find_first_of(" \t", start), list.size());
        std::string url(list.substr(start, end - start));
        if (config.base_url.empty()) {
            config.base_url = std::move(url);
        } else {
            config.mirrors.push_back(std::move(url));
        }
        at = end;
    }
}

std::vector<std::string> base_urls(const HttpConfig& config) {
    std::vector<std::string> urls{config.base_url};
    urls.insert(urls.end(), config.mirrors.begin(), config.mirrors.end());
    return urls;
}

Result<HttpClient> make_http_client(HttpConfig config) {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return fail(curl_easy_strerror(code));
    }
    // From here on the owner undoes curl_global_init, whatever happens next.
    HttpClient client{std::move(config), {}};
    client.share.reset(new detail::ClientShare);
    for (detail::SharePool* pool : {&client.share->multiplexed, &client.share->bulk}) {
        if (auto made = make_share_pool(*pool); !made) return fail(made.error());
    }
    return client;
}

Result<CurlEasy> new_request(const HttpClient& client, const std::string& url, char* error_buffer, CurlEasy reused,
                             ConnectionPool pool) {
    CurlEasy easy = std::move(reused);
    if (easy) {
        curl_easy_reset(easy.get());
    } else {
        easy.reset(curl_easy_init());
    }
    if (!easy) return fail(network_error(CURLE_FAILED_INIT, nullptr));
    error_buffer[0] = '\0';
    CURL* handle = easy.get();
    const auto& config = client.config;
    CURLcode code = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    const auto set = [&](auto option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    const bool bulk = pool == ConnectionPool::bulk;
    set(CURLOPT_SHARE, bulk ? client.share->bulk.handle : client.share->multiplexed.handle);
    // A bulk connection never offers HTTP/2, so its pool holds HTTP/1.1 connections only.
    if (bulk) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_USERAGENT, config.user_agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.connect_timeout.count()));
    // "No data for the read timeout" is libcurl's "under 1 byte per second for that long".
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.read_timeout.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    // Header callbacks judge the server's own head; a proxy's CONNECT answer must not reach them.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!config.ca_pem.empty()) {
        curl_blob blob{const_cast<char*>(config.ca_pem.data()), config.ca_pem.size(), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
        // A pinned CA replaces the system store instead of joining it.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (code != CURLE_OK) return fail(network_error(code, error_buffer));
    return easy;
}

std::string network_error(CURLcode code, const char* error_buffer) {
    // A null buffer and an empty one both fall through to the generic text, as libcurl does not
    // fill the buffer for every failure.
    if (error_buffer != nullptr && error_buffer[0] != '\0') return "network: " + std::string(error_buffer);
    return "network: " + std::string(curl_easy_strerror(code));
}

// Works from the number alone, so the message does not depend on the server sending a phrase,
// which HTTP/2 never does. An unlisted status gives an empty view, which status_error replaces.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// 404 gives "patch server: 404 Not Found"; 599, which is not in the table, gives "patch server:
// 599 <unknown status code>".
std::string status_error(long status) {
    const std::string_view phrase = reason_phrase(status);
    return "patch server: " + std::to_string(status) + " " +
           std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

long final_head_status(CURL* easy, std::string_view line) {
    // A blank line ends each head. For a 103 followed by a 200, the first blank line answers 0 and
    // the second 200.
    if (line != "\r\n" && line != "\n") return 0;
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    return status >= 200 ? status : 0;
}

Result<ManifestFile> fetch_manifest_file_if_changed(const HttpClient& client, const std::string& url,
                                                    const Validators& known, std::string prefix) {
    char error_buffer[CURL_ERROR_SIZE];
    auto easy = new_request(client, url, error_buffer);
    if (!easy) return fail(easy.error());
    CURL* handle = easy->get();
    ManifestBody body;
    body.easy = handle;
    body.prefix_size = prefix.size();
    body.bytes = std::move(prefix);
    body.conditional = !known.empty();
    struct HeaderList {
        curl_slist* list = nullptr;
        ~HeaderList() { curl_slist_free_all(list); }
        bool add(const std::string& line) {
            curl_slist* longer = curl_slist_append(list, line.c_str());
            if (longer != nullptr) list = longer;
            return longer != nullptr;
        }
    } headers;
    // Header values come from the server: one holding a line break would end the request's head.
    const auto one_line = [](const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; };
    bool listed = true;
    if (!known.etag.empty() && one_line(known.etag)) listed = headers.add("If-None-Match: " + known.etag);
    if (!known.last_modified.empty() && one_line(known.last_modified))
        listed = listed && headers.add("If-Modified-Since: " + known.last_modified);
    if (!listed) return fail(network_error(CURLE_OUT_OF_MEMORY, nullptr));
    body.conditional = headers.list != nullptr;
    CURLcode code = curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_manifest_header);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HEADERDATA, &body);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_manifest_data);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // Every encoding this libcurl decodes (gzip, Brotli, zstd where built in); objects are never
    // asked for compressed, as their ranges must stay byte ranges of the object.
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    if (code == CURLE_OK && headers.list != nullptr) code = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    if (code == CURLE_OK) code = curl_easy_perform(handle);

    if (body.refused_status != 0) return fail(status_error(body.refused_status));
    if (body.too_large) return fail("manifest too large");
    if (!body.failure.empty()) return fail(body.failure);
    if (code != CURLE_OK) return fail(network_error(code, error_buffer));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (body.not_modified && status == 304) {
        body.bytes.resize(body.prefix_size);  // a 304 has no body; nothing a server sent counts
        return ManifestFile{std::move(body.bytes), std::move(body.validators), true};
    }
    if (!is_success(status)) return fail(status_error(status));
    return ManifestFile{std::move(body.bytes), std::move(body.validators), false};
}

Result<std::string> fetch_manifest_file(const HttpClient& client, const std::string& url, std::string prefix) {
    auto file = fetch_manifest_file_if_changed(client, url, {}, std::move(prefix));
    if (!file) return fail(file.error());
    return std::move(file->bytes);
}

Result<FetchedManifest> fetch_manifest(const HttpClient& client, std::string_view manifest_key_hex,
                                       const PairValidators* kept) {
    std::string first_failure;
    for (const std::string& base_url : base_urls(client.config)) {
        auto fetched = fetch_manifest_from(client, base_url, manifest_key_hex, kept);
        // An expired pair is what a stale mirror or edge serves: the next server may have a current one.
        Status fresh = fetched && !fetched->not_modified
                           ? common::check_expiry(fetched->manifest, common::now_seconds())
                           : Status{};
        if (fetched && fresh) return fetched;
        if (first_failure.empty()) first_failure = fetched ? fresh.error() : fetched.error();
    }
    return fail(first_failure);
}

Result<FetchedManifest> fetch_manifest_from(const HttpClient& client, const std::string& base_url,
                                            std::string_view manifest_key_hex, const PairValidators* kept) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const std::string query = "?t=" + std::to_string(seconds < 0 ? 0 : seconds);
    const bool conditional = kept != nullptr && kept->base_url == base_url;
    const Validators none;

    // Read behind the signing context, as the signature covers it.
    auto signed_message =
        fetch_manifest_file_if_changed(client, base_url + "manifest.json" + query, conditional ? kept->manifest : none,
                                       std::string(common::signing_context));
    if (!signed_message) return fail(signed_message.error());
    // A changed manifest comes with a changed signature: asking for it only if changed would
    // risk nothing but a mixed answer.
    auto signature =
        fetch_manifest_file_if_changed(client, base_url + "manifest.sig" + query,
                                       conditional && signed_message->not_modified ? kept->signature : none);
    if (!signature) return fail(signature.error());
    if (signed_message->not_modified && signature->not_modified) {
        FetchedManifest unchanged;
        unchanged.validators = *kept;
        unchanged.not_modified = true;
        return unchanged;
    }
    if (signed_message->not_modified)
        return fetch_manifest_from(client, base_url, manifest_key_hex);  // only one was current

    auto manifest = verify_from_server(client, base_url, signed_message->bytes, signature->bytes, manifest_key_hex);
    if (!manifest) return fail(manifest.error());
    FetchedManifest fetched;
    fetched.manifest = std::move(manifest->manifest);
    fetched.key_hex = common::encode_hex(manifest->key);
    fetched.key_statement = std::move(manifest->statement);
    fetched.signed_message = std::move(signed_message->bytes);
    fetched.signature_text = std::move(signature->bytes);
    fetched.validators =
        PairValidators{base_url, std::move(signed_message->validators), std::move(signature->validators), {}};
    common::Sha256 digest;
    digest.update(fetched.signature_text);
    fetched.validators.signature_digest = digest.finish_hex();
    return fetched;
}

Result<common::TrustedManifest> verify_from_server(const HttpClient& client, const std::string& base_url,
                                                   std::string_view signed_message, std::string_view signature_text,
                                                   std::string_view manifest_key_hex) {
    const auto key = common::decode_manifest_key(manifest_key_hex);
    if (!key) return fail(key.error());
    return common::verify_along_key_chain(signed_message, signature_text, *key, [&]() -> std::optional<std::string> {
        const auto since_epoch = std::max<std::int64_t>(common::now_seconds(), 0);
        auto statement = fetch_manifest_file(
            client, base_url + std::string(common::key_statement_name) + "?t=" + std::to_string(since_epoch));
        if (!statement) return std::nullopt;  // no statement (404), or none to be had: the mismatch stands
        return std::move(statement).value();
    });
}

}  // namespace brelix::app
