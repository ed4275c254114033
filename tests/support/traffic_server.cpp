#include "servers.hpp"

#include "server_process.hpp"

#include <curl/curl.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brelix::test {

namespace fs = std::filesystem;

namespace {

const std::string plugins = BRELIX_TRAFFIC_SERVER_PLUGINS;

// "127.0.0.1:8443" of "https://127.0.0.1:8443/"; the origin must be HTTPS and end in "/".
std::string origin_authority(const std::string& url) {
    const std::string scheme = "https://";
    if (!url.starts_with(scheme) || !url.ends_with("/") || url.size() <= scheme.size() + 1) {
        throw std::runtime_error("traffic_server: the origin must look like https://host:port/, not " + url);
    }
    return url.substr(scheme.size(), url.size() - scheme.size() - 1);
}

// Where traffic_server finds everything: its configuration, cache, logs and runtime files in `d`,
// its programs and plugins where Debian installs them.
std::string runroot(const std::string& d) {
    return "prefix: " + d + "\nexec_prefix: /usr\nbindir: /usr/bin\nsbindir: /usr/sbin\nsysconfdir: " + d +
           "/etc\ndatadir: " + d +
           "/var\nincludedir: /usr/include\nlibdir: /usr/lib/trafficserver\nlibexecdir: " + plugins +
           "\nlocalstatedir: " + d + "/var\nruntimedir: " + d + "/run\nlogdir: " + d + "/log\ncachedir: " + d +
           "/cache\n";
}

std::string records(const std::string& d, const TrafficServerOptions& options, std::uint16_t port) {
    std::ostringstream r;
    const auto set = [&r](const std::string& name, const std::string& type, const std::string& value) {
        r << "CONFIG " << name << ' ' << type << ' ' << value << '\n';
    };
    // "#-1": stay whoever started it. traffic_server refuses to run as root under any other
    // setting but a user's name, and a user other than root cannot switch at all.
    set("proxy.config.admin.user_id", "STRING", "#-1");
    set("proxy.config.crash_log_helper", "STRING", "NULL");
    set("proxy.config.http.server_ports", "STRING", std::to_string(port) + ":ssl:ip-in=127.0.0.1");
    set("proxy.config.exec_thread.autoconfig", "INT", "0");
    set("proxy.config.exec_thread.limit", "INT", std::to_string(options.threads));
    set("proxy.config.accept_threads", "INT", "1");
    set("proxy.config.task_threads", "INT", "1");
    set("proxy.config.cache.threads_per_disk", "INT", "4");
    // No connection is taken before the cache is up, and a cache that cannot come up ends it.
    set("proxy.config.http.wait_for_cache", "INT", "2");
    set("proxy.config.reverse_proxy.enabled", "INT", "1");
    set("proxy.config.url_remap.remap_required", "INT", "1");
    set("proxy.config.http.cache.http", "INT", "1");
    set("proxy.config.http.cache.cache_urls_that_look_dynamic", "INT", "1");
    // The default (2) wants an explicit lifetime, so a "no-cache" manifest would never be stored
    // and every request for it would fetch it whole; with 1 its Last-Modified is enough, and it is
    // stored and revalidated on every request.
    set("proxy.config.http.cache.required_headers", "INT", "1");
    set("proxy.config.ssl.client.verify.server.policy", "STRING", "ENFORCED");
    set("proxy.config.ssl.client.verify.server.properties", "STRING", "ALL");
    set("proxy.config.ssl.client.CA.cert.filename", "STRING", d + "/origin-ca.pem");
    set("proxy.config.log.logging_enabled", "INT", "3");
    set("proxy.config.log.max_secs_per_buffer", "INT", "1");
    set("proxy.config.log.periodic_tasks_interval", "INT", "1");
    set("proxy.config.log.rolling_enabled", "INT", "0");
    set("proxy.config.body_factory.enable_customizations", "INT", "0");
    if (options.collapsed_forwarding) {
        // Read-while-writer as the Traffic Server manual sets it up: a miss that finds another
        // request fetching the same object waits for its answer and reads it as it arrives
        // ("5": read again, not fetch, when the other holds the write lock).
        set("proxy.config.cache.enable_read_while_writer", "INT", "1");
        set("proxy.config.http.background_fill_active_timeout", "INT", "0");
        set("proxy.config.http.background_fill_completed_threshold", "FLOAT", "0.0");
        set("proxy.config.cache.max_doc_size", "INT", "0");
        set("proxy.config.http.cache.open_write_fail_action", "INT", "5");
        set("proxy.config.http.cache.max_open_read_retries", "INT", "100");
        set("proxy.config.http.cache.open_read_retry_time", "INT", "10");
    } else {
        set("proxy.config.cache.enable_read_while_writer", "INT", "0");
    }
    return r.str();
}

std::string remap(const TrafficServerOptions& options, std::uint16_t port) {
    const std::string edge = "https://127.0.0.1:" + std::to_string(port) + "/";
    const std::string& origin = options.origin_url;
    std::ostringstream m;
    if (options.manifest_key_without_query) {
        for (const std::string file : {"manifest.json", "manifest.sig"}) {
            m << "map " << edge << file << ' ' << origin << file << " @plugin=" << plugins
              << "/cachekey.so @pparam=--remove-all-params=true";
            // "no-cache" makes the stored pair stale at once, so reading again (5) finds it stale
            // again and ends in a whole fetch; a request that waits for the write lock instead
            // revalidates it with the validators (a 304 from the origin) once the one before is done.
            if (options.collapsed_forwarding) {
                m << " @plugin=" << plugins << "/conf_remap.so"
                  << " @pparam=proxy.config.http.cache.open_write_fail_action=0"
                  << " @pparam=proxy.config.http.cache.max_open_write_retries=200";
            }
            m << '\n';
        }
    }
    m << "map " << edge << "o/ " << origin << "o/";
    if (options.range_caching) m << " @plugin=" << plugins << "/cache_range_requests.so";
    m << "\nmap " << edge << ' ' << origin << '\n';
    return m.str();
}

// One line an answer: method, URL as the client asked for it, status, cache result, Range, head
// and body bytes. Empty values are "-".
const std::string logging = R"(logging:
  formats:
    - name: served
      format: '%<cqhm> %<cquuc> %<pssc> %<crc> %<{Range}cqh> %<pshl> %<pscl>'
  logs:
    - filename: served
      format: served
      mode: ascii
)";

const std::string ip_allow = R"(ip_allow:
  - apply: in
    ip_addrs: 127.0.0.1
    action: allow
    methods: ALL
)";

// The last lines of traffic_server's own logs, for a failure's text.
std::string log_tail(const fs::path& dir) {
    std::string tail;
    for (const fs::path& log : {dir / "output.log", dir / "log/diags.log"}) {
        if (!fs::exists(log)) continue;
        const std::string text = file_text(log);
        std::size_t from = text.size();
        for (int lines = 0; lines < 15 && from > 0; ++lines) {
            from = text.rfind('\n', from - 1);
            if (from == std::string::npos) {
                from = 0;
                break;
            }
        }
        tail += "\n" + log.filename().string() + ":" + text.substr(from);
    }
    return tail;
}

// A request the edge answers itself (no remap rule names its host) and logs like any other.
void send_mark(std::uint16_t port, const std::string& target, const std::string& ca_pem) {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    curl_slist* headers = curl_slist_append(nullptr, "Host: log-mark.invalid");
    curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    curl_easy_perform(curl);  // its answer does not matter, only its line in the log
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

}  // namespace

bool traffic_server_installed() {
    return fs::exists(BRELIX_TRAFFIC_SERVER_EXECUTABLE) && fs::exists(plugins + "/cache_range_requests.so") &&
           fs::exists(plugins + "/cachekey.so") && fs::exists(plugins + "/conf_remap.so");
}

std::uint64_t bytes_of(const std::vector<Served>& answers) {
    std::uint64_t total = 0;
    for (const Served& answer : answers) total += answer.bytes;
    return total;
}

TrafficServer::TrafficServer(TrafficServerOptions options)
    : options_(std::move(options)), pki_(options_.pki ? *options_.pki : make_throwaway_pki()) {
    if (!traffic_server_installed()) throw std::runtime_error("traffic_server is not installed");
    origin_authority(options_.origin_url);
    const fs::path& dir = dir_.path();
    for (const char* sub : {"etc", "cache", "log", "run", "var"}) fs::create_directories(dir / sub);
    write_file(dir / "edge.pem", pki_.server_cert_pem);
    write_file(dir / "edge-key.pem", pki_.server_key_pem);
    write_file(dir / "origin-ca.pem", options_.origin_ca_pem);
    write_file(dir / "runroot.yaml", runroot(dir.string()));
    const fs::path etc = dir / "etc";
    write_file(etc / "ssl_multicert.config", "dest_ip=* ssl_cert_name=" + (dir / "edge.pem").string() +
                                                 " ssl_key_name=" + (dir / "edge-key.pem").string() + "\n");
    write_file(etc / "storage.config", (dir / "cache").string() + " " + std::to_string(options_.cache_bytes) + "\n");
    write_file(etc / "logging.yaml", logging);
    write_file(etc / "ip_allow.yaml", ip_allow);
    for (const char* empty : {"plugin.config", "sni.yaml", "volume.config", "hosting.config", "cache.config",
                              "parent.config", "splitdns.config", "strategies.yaml"}) {
        write_file(etc / empty, "");
    }
    // Another server on a fixed port would answer the readiness probe in traffic_server's place.
    if (options_.port != 0 && accepts_connections(options_.port)) {
        throw std::runtime_error("traffic_server: port " + std::to_string(options_.port) +
                                 " is already taken by another server");
    }
    const int attempts = options_.port != 0 ? 1 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        port_ = options_.port != 0 ? options_.port : free_port();
        write_file(etc / "records.config", records(dir.string(), options_, port_));
        write_file(etc / "remap.config", remap(options_, port_));
        pid_ = spawn_child(BRELIX_TRAFFIC_SERVER_EXECUTABLE,
                           {"traffic_server", "--run-root=" + (dir / "runroot.yaml").string()}, dir / "output.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !child_exited(pid_)) {
            if (accepts_connections(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop_child(pid_);
    }
    throw std::runtime_error("traffic_server did not start:" + log_tail(dir));
}

TrafficServer::~TrafficServer() { stop_child(pid_); }

std::string TrafficServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<Served> TrafficServer::served() const {
    // The edge writes its log a second at a time, in the order its answers finished: once a
    // request sent now is in it, so is every answer that finished before.
    const std::string mark = "/brelix-log-mark-" + std::to_string(++marks_);
    send_mark(port_, mark, pki_.ca_pem);
    const fs::path log_file = dir_.path() / "log/served.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = fs::exists(log_file) ? file_text(log_file) : std::string();
        if (text.find("log-mark.invalid" + mark + " ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<Served> answers;
    std::istringstream log(text);
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        Served one;
        std::string url;
        std::uint64_t head = 0;
        if (!(fields >> one.method >> url >> one.status >> one.cache >> one.range >> head >> one.body_bytes)) continue;
        if (url.find("://log-mark.invalid/") != std::string::npos) continue;
        // "https://127.0.0.1:48443/o/ab/..." -> "/o/ab/...".
        const auto authority = url.find("://");
        const auto path = authority == std::string::npos ? 0 : url.find('/', authority + 3);
        one.target = path == std::string::npos ? "/" : url.substr(path);
        if (one.range == "-") one.range.clear();
        one.bytes = head + one.body_bytes;
        answers.push_back(std::move(one));
    }
    return answers;
}

}  // namespace brelix::test
