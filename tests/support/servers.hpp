#pragma once
// Real HTTPS servers for the integration tests, on 127.0.0.1 only: nginx serving a store
// folder, Apache Traffic Server as a caching edge in front of it, and a server of our own that
// misbehaves on request. Each object starts its server in the constructor (throwing
// std::runtime_error when it cannot) and stops it in the destructor.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_files.hpp"  // TempDir, which most users of the servers want beside them

namespace brelix::test {

// A CA and a server certificate for 127.0.0.1 signed by it, all as PEM.
struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

// A new CA and server certificate, valid from an hour ago for a week, naming `server_names`
// (subjectAltName form); the default names 127.0.0.1 and localhost.
TestPki make_throwaway_pki(const std::string& server_names = "IP:127.0.0.1,DNS:localhost");

// The long-lived test-only CA and certificate kept in tests/support (the one test builds trust).
TestPki committed_test_pki();

// A port on 127.0.0.1 that the kernel just considered free: nothing listens there (until another
// process takes it), so a connection to it is refused.
std::uint16_t free_port();

// One answer as a server logged it.
struct Served {
    std::string method;
    std::string target;  // path and query as the client asked for them
    int status = 0;
    std::string range;             // the request's Range header; empty without one
    std::string cache;             // the edge's cache result (TCP_MISS, TCP_HIT, TCP_REFRESH_HIT...); nginx: empty
    std::uint64_t body_bytes = 0;  // of the answer's body that went out
    std::uint64_t bytes = 0;       // the same with the answer's head
};

// The bytes of all the answers, heads included.
std::uint64_t bytes_of(const std::vector<Served>& answers);

struct NginxOptions {
    std::uint16_t port = 0;                // 0: a free port; the fixed test port is 48443
    std::optional<TestPki> pki = {};       // none: a throwaway one
    std::string location_directives = {};  // added to the store's location(s), "limit_rate 1m;" say
    bool http2 = true;                     // false: HTTP/1.1 only, as a server without HTTP/2
    // An origin as docs/operating.md tells operators to set one up behind a CDN: objects
    // "Cache-Control: public, max-age=31536000, immutable", the manifest pair "no-cache" with
    // ETag and Last-Modified, manifest.json.gz sent for manifest.json when the client takes gzip.
    bool cdn_origin = false;
};

// nginx serving `root` read-only over HTTPS with HTTP/1.1 and HTTP/2 (unless told otherwise) and byte ranges, as a
// child process with its own configuration, logs and temporary files. Ready when constructed.
class NginxServer {
public:
    explicit NginxServer(std::filesystem::path root, NginxOptions options = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "https://127.0.0.1:<port>/"
    const std::string& ca_pem() const { return pki_.ca_pem; }
    // One line per request served: protocol, request line, status, Range header, user agent, and
    // the body bytes sent (the bytes of the answer's body that went out, a cut transfer's included).
    std::vector<std::string> access_log() const;
    // The same requests as records, with the bytes of each whole answer (nginx's $bytes_sent).
    std::vector<Served> served() const;

private:
    bool start();
    void stop();

    std::filesystem::path root_;
    TempDir dir_;
    TestPki pki_;
    std::uint16_t requested_port_ = 0;
    std::string location_directives_;
    bool http2_ = true;
    bool cdn_origin_ = false;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// Whether Debian's trafficserver package (traffic_server and its plugins) is installed here.
bool traffic_server_installed();

struct TrafficServerOptions {
    std::string origin_url = {};      // "https://127.0.0.1:<port>/" (HTTPS only), an NginxServer's base_url()
    std::string origin_ca_pem = {};   // the CA the origin's certificate must chain to
    std::uint16_t port = 0;           // 0: a free port; the fixed test port is 48443
    std::optional<TestPki> pki = {};  // the edge's own certificate; none: a throwaway one
    std::uint64_t cache_bytes = std::uint64_t{256} << 20;  // the disk cache (a file in the edge's folder)
    int threads = 2;                                       // event threads
    // The rules of docs/operating.md's "Behind a CDN", each of which can be left out:
    bool range_caching = true;               // each byte range of o/ cached on its own (cache_range_requests)
    bool manifest_key_without_query = true;  // manifest.json?t=... and manifest.sig?t=... cached as one (cachekey)
    bool collapsed_forwarding = true;        // concurrent misses and revalidations wait for the first
};

// Apache Traffic Server as a caching HTTPS edge on 127.0.0.1 in front of an HTTPS origin, as a
// child process with its own configuration, cache, logs and runtime folder. It stays the user it
// was started as (root too). Ready when constructed: its cache is up and it accepts connections.
class TrafficServer {
public:
    explicit TrafficServer(TrafficServerOptions options);
    ~TrafficServer();
    TrafficServer(const TrafficServer&) = delete;
    TrafficServer& operator=(const TrafficServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "https://127.0.0.1:<port>/"
    const std::string& ca_pem() const { return pki_.ca_pem; }
    // Every answer the edge gave its clients and had finished when this was called, from its own
    // log (written once a second, so this takes a second or two).
    std::vector<Served> served() const;

private:
    TrafficServerOptions options_;
    TempDir dir_;
    TestPki pki_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
    mutable std::atomic<int> marks_ = 0;
};

// A request as the fault server received it; header names in lower case.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::map<std::string, std::string> headers;
    std::string header(const std::string& lower_case_name) const;
};

// How the fault server answers one path.
struct Reply {
    int status = 200;
    std::string body = {};
    bool honour_range = true;        // "Range: bytes=N-" gets 206 and the tail from N, "bytes=N-M" those bytes
    std::size_t range_shift = 0;     // a 206 holds (and names) the bytes this far past the ones asked for
    bool stall_before_head = false;  // send nothing at all until the server stops
    std::optional<std::size_t> stall_after = std::nullopt;  // send the head and this many body bytes, then stall
    std::optional<std::size_t> cut_after = std::nullopt;    // send the head and this many body bytes, then drop
    std::string extra_head = {};  // more header lines, each ending in "\r\n" (a Location, say)
    std::string etag = {};        // sent as ETag; a request whose If-None-Match names it gets 304, no body
};

// An HTTPS server (HTTP/1.1, one request per connection) that answers each path as told and
// records every request. Paths without a reply get 404. Ready when constructed.
class FaultServer {
public:
    explicit FaultServer(TestPki pki = make_throwaway_pki());
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // Sets the reply for a path ("/manifest.json"); the query is not part of the match.
    void on(const std::string& path, Reply reply);
    std::vector<RecordedRequest> requests() const;
    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "https://127.0.0.1:<port>/"
    const std::string& ca_pem() const { return pki_.ca_pem; }

private:
    void accept_loop();
    void serve(int socket);

    TestPki pki_;
    struct Tls;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    std::map<std::string, std::shared_ptr<const Reply>> replies_;  // shared: bodies may be 64 MiB
    std::vector<RecordedRequest> requests_;
    std::vector<int> open_sockets_;
    std::vector<std::thread> connections_;
};

}  // namespace brelix::test
