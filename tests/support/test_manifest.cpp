#include "test_manifest.hpp"

#include <brelix/signature.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace brelix::test {

namespace {

std::filesystem::path support_dir() { return std::filesystem::path(BRELIX_SOURCE_DIR) / "tests" / "support"; }

}  // namespace

std::string test_manifest_key_hex() {
    std::ifstream in(support_dir() / "test-manifest-key.pub.hex");
    std::string hex;
    in >> hex;
    if (hex.size() != 64) throw std::runtime_error("test manifest key: unreadable public key");
    return hex;
}

std::string sign_with_test_key(std::string_view manifest_bytes) {
    std::FILE* file = std::fopen((support_dir() / "test-manifest-key.pem").c_str(), "r");
    if (file == nullptr) throw std::runtime_error("test manifest key: cannot open the key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::fclose(file);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string message(common::signing_context);
    message.append(manifest_bytes);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != sizeof signature) {
        throw std::runtime_error("test manifest key: signing failed");
    }
    unsigned char text[89];
    EVP_EncodeBlock(text, signature, sizeof signature);
    return std::string(reinterpret_cast<const char*>(text), 88) + "\n";
}

}  // namespace brelix::test
