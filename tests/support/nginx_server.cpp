#include "servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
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

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool accepts_connections(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

std::string nginx_config(const fs::path& dir, const fs::path& root, std::uint16_t port, const std::string& location,
                         bool http2) {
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
         << "  access_log " << d << "/access.log brelix;\n"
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
         << "    location / { " << location << " }\n"
         << "  }\n"
         << "}\n";
    return conf.str();
}

}  // namespace

// nginx may still lose the port to another process, so a failed start is retried with a new one.
std::uint16_t free_port() {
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
      http2_(options.http2) {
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
    std::string text = read_text(dir_.path() / "access.log");
    for (int quiet_reads = 0, reads = 0; quiet_reads < 2 && reads < 50; ++reads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string again = read_text(dir_.path() / "access.log");
        quiet_reads = again == text ? quiet_reads + 1 : 0;
        text = std::move(again);
    }
    std::vector<std::string> lines;
    std::istringstream log(text);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

bool NginxServer::start() {
    port_ = requested_port_ != 0 ? requested_port_ : free_port();
    const fs::path conf = dir_.path() / "nginx.conf";
    write_text(conf, nginx_config(dir_.path(), root_, port_, location_directives_, http2_));

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    const std::string prefix = dir_.path().string() + "/";
    const std::string conf_text = conf.string();
    const std::string error_log = (dir_.path() / "error.log").string();
    const std::string output = (dir_.path() / "output.log").string();
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf_text.c_str(), "-e", error_log.c_str(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("nginx: fork failed");
    if (pid == 0) {
        // nginx must not outlive a test process that dies without running destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execv(BRELIX_NGINX_EXECUTABLE, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void NginxServer::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

}  // namespace brelix::test
