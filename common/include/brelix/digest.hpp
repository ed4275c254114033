#pragma once
// SHA-256 of file contents: what the manifest's `h` holds and what every download is checked against.
// Hashing a file on disk is the file layer's (platform/file.hpp): this part names no OS call.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brelix::common {

using Sha256Digest = std::array<unsigned char, 32>;

// A running SHA-256 over bytes fed in pieces. Move-only; a moved-from state may only be
// destroyed or assigned to. Throws std::bad_alloc when the crypto library cannot allocate.
class Sha256 {
public:
    Sha256();
    void update(std::span<const unsigned char> bytes);
    void update(std::string_view bytes);
    // Ends the computation; the state starts over afterwards, as if new.
    Sha256Digest finish();
    // finish() as 64 lower-case hexadecimal characters.
    std::string finish_hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace brelix::common
