#pragma once
// The digest the tests write into manifests and compare files against; the product hashes through
// common::Sha256 and the file layer and never needs it.

#include <brelix/digest.hpp>

#include <string>
#include <string_view>

namespace brelix::test {

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
inline std::string sha256_hex(std::string_view bytes) {
    common::Sha256 state;
    state.update(bytes);
    return state.finish_hex();
}

}  // namespace brelix::test
