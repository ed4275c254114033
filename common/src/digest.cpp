#include <brelix/digest.hpp>
#include <brelix/encoding.hpp>

#include <openssl/evp.h>

#include <memory>
#include <new>

namespace brelix::common {

namespace {

// SHA-256 fetched from the provider once. Naming it by EVP_sha256() at every start makes OpenSSL
// look the algorithm up again each time, which for the 2 KiB chunks of a chunk index cost a third
// of the hashing time.
const EVP_MD* sha256_algorithm() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Both fail only when OpenSSL cannot allocate (SHA-256 is always in the default provider).
    if (!context_ || EVP_DigestInit_ex(context_.get(), sha256_algorithm(), nullptr) != 1) throw std::bad_alloc();
}

// Updating and finishing cannot fail once the state is initialised: SHA-256 allocates nothing more.
void Sha256::update(std::span<const unsigned char> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr);
    if (EVP_DigestInit_ex(context_.get(), sha256_algorithm(), nullptr) != 1) throw std::bad_alloc();
    return digest;
}

std::string Sha256::finish_hex() { return encode_hex(finish()); }

}  // namespace brelix::common
