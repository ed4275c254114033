#include <brelix/digest.hpp>
#include <brelix/encoding.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>

namespace brelix::common {
namespace {

constexpr std::size_t file_read_size = 1 << 20;

std::string os_error_text(int error) { return std::system_category().message(error); }

// Closes on every way out; a close failure after reading changes nothing we answer.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Both fail only when OpenSSL cannot allocate (SHA-256 is always in the default provider).
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

// Updating and finishing cannot fail once the state is initialised: SHA-256 allocates nothing more.
void Sha256::update(std::span<const unsigned char> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr);
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    return digest;
}

std::string Sha256::finish_hex() { return encode_hex(finish()); }

std::string sha256_hex(std::string_view bytes) {
    Sha256 state;
    state.update(bytes);
    return state.finish_hex();
}

Result<std::string> file_digest(const std::filesystem::path& path) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(os_error_text(errno));
    // Not zero-filled: clearing 1 MiB for every small file costs more than hashing it.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(file_read_size);
    Sha256 state;
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.get(), file_read_size);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        state.update(std::span(buffer.get(), static_cast<std::size_t>(got)));
    }
    return state.finish_hex();
}

}  // namespace brelix::common
