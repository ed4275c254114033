#include "servers.hpp"

#include "server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brelix::test {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A file that does not exist yet gives empty text, so the logs can be read before nginx has
// created them.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The store's locations as an origin behind a CDN serves them: objects immutable for a year, the
// manifest pair revalidated on every request (with its validators, ETag and Last-Modified), and
// manifest.json sent as the manifest.json.gz beside it to a client that accepts gzip, also when
// a proxy (which adds Via) asks for it.
std::string cdn_locations(const std::string& location) {
    return "    etag on;\n"
           "    location /o/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; " +
           location +
           " }\n"
           "    location = /manifest.json { add_header Cache-Control \"no-cache\"; gzip_static on; gzip_vary on; "
           "gzip_proxied any; " +
           location +
           " }\n"
           "    location = /manifest.sig { add_header Cache-Control \"no-cache\"; " +
           location + " }\n";
}

std::string nginx_config(const fs::path& dir, const fs::path& root, std::uint16_t port, const std::string& location,
                         bool http2, bool cdn_origin) {
    const std::string d = dir.string();
    std::ostringstream conf;
    // One foreground process that never switches users: it reads the store as whoever runs the test.
    conf << "daemon off;\nmaster_process off;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  types { application/json json; }\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format brelix '$server_protocol \"$request\" $status \"$http_range\" \"$http_user_agent\" "
            "$body_bytes_sent';\n"
         << "  access_log " << d
         << "/access.log brelix;\n"
         // The same requests again with the whole answer's bytes, head included, for the byte counts.
         << "  log_format served '$request_method $request_uri $status $http_range $body_bytes_sent $bytes_sent';\n"
         << "  access_log " << d << "/served.log served;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  sendfile on;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << (http2 ? " ssl http2;\n" : " ssl;\n") << "    ssl_certificate " << d
         << "/server.pem;\n"
         << "    ssl_certificate_key " << d << "/server-key.pem;\n"
         << "    root " << root.string() << ";\n"
         << (cdn_origin ? cdn_locations(location) : "") << "    location / { " << location << " }\n"
         << "  }\n"
         << "}\n";
    return conf.str();
}

}  // namespace

// nginx may still lose the port to another process, so a failed start is retried with a new one.
std::uint16_t free_port() {
    // sin_port stays zero, so bind makes the kernel pick a port. The probe is closed before
    // returning, because nginx has to bind the same port itself.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (probe >= 0) ::close(probe);
    if (!ok) throw std::runtime_error("nginx: no free port on 127.0.0.1");
    return ntohs(address.sin_port);
}

NginxServer::NginxServer(fs::path root, NginxOptions options)
    : root_(fs::absolute(std::move(root))),
      pki_(options.pki ? std::move(*options.pki) : make_throwaway_pki()),
      requested_port_(options.port),
      location_directives_(std::move(options.location_directives)),
      http2_(options.http2),
      cdn_origin_(options.cdn_origin) {
    fs::create_directories(dir_.path() / "tmp");
    write_text(dir_.path() / "server.pem", pki_.server_cert_pem);
    write_text(dir_.path() / "server-key.pem", pki_.server_key_pem);
    // Another server on a fixed port would answer the readiness probe in nginx's place.
    if (requested_port_ != 0 && accepts_connections(requested_port_)) {
        throw std::runtime_error("nginx: port " + std::to_string(requested_port_) +
                                 " is already taken by another server");
    }
    const int attempts = requested_port_ != 0 ? 1 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (start()) return;
    }
    throw std::runtime_error("nginx did not start: " + read_text(dir_.path() / "error.log"));
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> NginxServer::access_log() const {
    // nginx writes a request's line only after the answer has gone out, so a client holding its
    // answer can look a moment too early: read until the log has stopped growing for a while.
    const std::string text =
        settled_text(dir_.path() / "access.log", std::chrono::milliseconds(100), std::chrono::milliseconds(2500));
    std::vector<std::string> lines;
    std::istringstream log(text);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

std::vector<Served> NginxServer::served() const {
    const std::string text =
        settled_text(dir_.path() / "served.log", std::chrono::milliseconds(100), std::chrono::milliseconds(2500));
    std::vector<Served> answers;
    std::istringstream log(text);
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        Served one;
        if (!(fields >> one.method >> one.target >> one.status >> one.range >> one.body_bytes >> one.bytes)) continue;
        if (one.range == "-") one.range.clear();
        answers.push_back(std::move(one));
    }
    return answers;
}

bool NginxServer::start() {
    port_ = requested_port_ != 0 ? requested_port_ : free_port();
    const fs::path conf = dir_.path() / "nginx.conf";
    write_text(conf, nginx_config(dir_.path(), root_, port_, location_directives_, http2_, cdn_origin_));
    const std::string prefix = dir_.path().string() + "/";
    pid_ = spawn_child(BRELIX_NGINX_EXECUTABLE,
                       {"nginx", "-p", prefix, "-c", conf.string(), "-e", (dir_.path() / "error.log").string()},
                       dir_.path() / "output.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (child_exited(pid_)) {
            pid_ = -1;
            return false;
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void NginxServer::stop() { stop_child(pid_); }

}  // namespace brelix::test
