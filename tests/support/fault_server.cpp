/*
 * Runs a small HTTPS server on loopback that answers with canned replies and can misbehave on
 * request: cut a body short, stall, or send the wrong byte range. One thread accepts connections
 * and gives each its own thread, which reads one request, records it, looks up the reply by path,
 * sends it and closes. The reply table, the request log, the list of open sockets and the stop
 * flag are shared by these threads under one mutex. Destruction sets the flag, wakes every blocked
 * thread and joins them.
 */
#include "servers.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <stdexcept>

namespace brelix::test {

struct FaultServer::Tls {
    SSL_CTX* context = nullptr;
    // Also covers a constructor that throws after creating the context, since the owning pointer
    // is already a complete member by then.
    ~Tls() { SSL_CTX_free(context); }
};

namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits "GET /a HTTP/1.1" at its first two spaces into method "GET" and target "/a"; with fewer
// than two spaces there is no request. Header names are stored in lower case, and a repeated name
// keeps its last value.
std::optional<RecordedRequest> parse_head(const std::string& head) {
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string::npos && line_end + 2 < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end - start);
        const auto colon = line.find(':');
        // The blank line that ends the head has no colon, so it is skipped here like any malformed
        // line.
        if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return request;
}

// The offset N of "bytes=N-", the only form the launcher sends.
// The bytes a "Range: bytes=N-" or "bytes=N-M" header asks for: the first, and the last when given.
struct AskedRange {
    std::size_t first = 0;
    // Inclusive, so "bytes=2-5" asks for four bytes. Unset means up to the end of the body.
    std::optional<std::size_t> last;
};

// Gives nothing for a suffix range such as "bytes=-5", a list of ranges or a reversed one such as
// "bytes=5-2"; serve() then answers as if no range had been sent.
std::optional<AskedRange> asked_range(const std::string& range) {
    if (range.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::size_t dash = range.find('-', 6);
    if (dash == std::string::npos) return std::nullopt;
    const std::string first = range.substr(6, dash - 6), last = range.substr(dash + 1);
    const auto number = [](const std::string& digits) {
        // At most 18 digits, so std::stoull below cannot overflow and throw.
        return !digits.empty() && digits.size() < 19 && digits.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!number(first) || (!last.empty() && !number(last))) return std::nullopt;
    AskedRange asked{std::stoull(first), std::nullopt};
    if (!last.empty()) asked.last = std::stoull(last);
    if (asked.last && *asked.last < asked.first) return std::nullopt;
    return asked;
}

bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        // SSL_write takes an int length, so a large body goes out in bounded pieces.
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 16384));
        const int written = SSL_write(ssl, data, chunk);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// Names are matched exactly against lower-cased keys, so "Range" would find nothing. A missing
// header and an empty one both give an empty string.
std::string RecordedRequest::header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? std::string() : found->second;
}

FaultServer::FaultServer(TestPki pki) : pki_(std::move(pki)), tls_(std::make_unique<Tls>()) {
    // A client that hangs up mid-body must give this server a write error, not end the test.
    std::signal(SIGPIPE, SIG_IGN);

    tls_->context = SSL_CTX_new(TLS_server_method());
    if (tls_->context == nullptr) throw std::runtime_error("fault server: SSL_CTX_new");
    BIO* cert_bio = BIO_new_mem_buf(pki_.server_cert_pem.data(), static_cast<int>(pki_.server_cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(pki_.server_key_pem.data(), static_cast<int>(pki_.server_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The context takes its own references, so both objects are freed below whether or not loading
    // worked. Setting the key after the certificate lets OpenSSL reject a pair that does not
    // match.
    const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_->context, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_->context, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) throw std::runtime_error("fault server: cannot load the test certificate");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the port and context are ready and nothing further can throw. The socket
    // is already listening, so clients may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Unblocks connection threads waiting in a TLS read or write. The descriptors are only
        // shut down here; each thread closes its own.
        for (const int socket : open_sockets_) ::shutdown(socket, SHUT_RDWR);
    }
    stopping_changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The mutex must not be held while joining, because the acceptor and the connection threads
    // take it on their way out.
    acceptor_.join();
    ::close(listener_);
    // No new connection thread can appear once the acceptor has ended.
    for (auto& connection : connections_) connection.join();
}

// Replaces any earlier reply for the path. A connection already serving the old one keeps it alive
// through its shared pointer.
void FaultServer::on(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::make_shared<const Reply>(std::move(reply));
}

// A request is logged before its reply is sent, so a client that has received an answer will find
// its request here.
std::vector<RecordedRequest> FaultServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string FaultServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

void FaultServer::accept_loop() {
    for (;;) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        // Checked under the same lock that the destructor holds while shutting sockets down, so a
        // late connection is either in its list or closed here.
        if (stopping_) {
            if (socket >= 0) ::close(socket);
            return;
        }
        if (socket < 0) continue;
        open_sockets_.push_back(socket);
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void FaultServer::serve(int socket) {
    SSL* ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, socket);
    bool clean_end = false;
    const auto stall = [this] {
        std::unique_lock lock(mutex_);
        // The predicate makes this return at once if stopping began before the wait.
        stopping_changed_.wait(lock, [this] { return stopping_; });
    };
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        // Without a blank line by this limit, the connection closes with no reply and nothing is
        // logged.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const auto request = head.find("\r\n\r\n") != std::string::npos ? parse_head(head) : std::nullopt;
        if (request) {
            std::shared_ptr<const Reply> reply;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
                // The query is dropped for the lookup, so "/f?x=1" finds the reply for "/f"; the
                // log keeps the full target.
                const auto found = replies_.find(request->target.substr(0, request->target.find('?')));
                if (found != replies_.end()) reply = found->second;
            }
            if (!reply) reply = std::make_shared<const Reply>(Reply{.status = 404, .body = "not found"});
            int status = reply->status;
            std::string_view body = reply->body;
            std::string range_header;
            std::string etag_header;
            if (!reply->etag.empty()) {
                etag_header = "ETag: " + reply->etag + "\r\n";
                if (request->header("if-none-match") == reply->etag) {
                    status = 304;
                    body = {};
                }
            }
            const auto range = asked_range(request->header("range"));
            // Only a plain 200 is narrowed, so a 304 or a canned error ignores the range. With a
            // 10-byte body and a shift of 1, "bytes=2-5" gives bytes 3 to 6 and "Content-Range:
            // bytes 3-6/10".
            if (range && reply->honour_range && status == 200) {
                // A lying server answers other bytes than asked for, and says which.
                const std::size_t first = range->first + reply->range_shift;
                const std::size_t last =
                    std::min(range->last.value_or(body.size() - 1), body.size() - 1) + reply->range_shift;
                // An empty body always ends in 416, because no first offset is below zero; the
                // wrapped size() - 1 above is then never used.
                if (first < body.size() && last < body.size()) {
                    status = 206;
                    range_header = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(body.size()) + "\r\n";
                    body = body.substr(first, last - first + 1);
                } else {
                    status = 416;
                    body = {};
                }
            }
            // Taken before any cut, so the head promises the full length. With 10 bytes and
            // cut_after 4, the client is told 10 and receives 4.
            const std::size_t length = body.size();
            const std::string response_head = "HTTP/1.1 " + std::to_string(status) + " Test\r\n" +
                                              "Content-Length: " + std::to_string(length) + "\r\n" + range_header +
                                              etag_header + reply->extra_head + "Connection: close\r\n\r\n";
            if (reply->stall_before_head) {
                stall();
            } else if (write_all(ssl, response_head.data(), response_head.size())) {
                const std::size_t cut =
                    std::min({length, reply->cut_after.value_or(length), reply->stall_after.value_or(length)});
                const bool sent = write_all(ssl, body.data(), cut);
                // If both limits are set, the smaller decides how much is sent, and the connection
                // then stalls instead of closing.
                if (sent && reply->stall_after && cut < length) {
                    stall();
                } else {
                    clean_end = sent && cut == length;
                }
            }
        }
    }
    // The TLS close notice goes out only after a complete body, so a cut transfer also looks
    // truncated at the TLS level.
    if (clean_end) SSL_shutdown(ssl);
    SSL_free(ssl);
    {
        std::lock_guard lock(mutex_);
        // Removal and close share one lock, so the destructor cannot shut down a descriptor number
        // the system has already reused.
        open_sockets_.erase(std::find(open_sockets_.begin(), open_sockets_.end(), socket));
        ::close(socket);
    }
}

}  // namespace brelix::test
