/*
 * Signs manifests with the fixed test key, places them in a store, and makes fresh keys and
 * handover chains. The publisher's functions answer with a result that may hold an error, and each
 * helper here turns that into an exception, so a test needs no checks of its own.
 */
#include "test_manifest.hpp"

#include "publish/keys.hpp"
#include "publish/store.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace brelix::test {

namespace {

std::filesystem::path support_dir() { return std::filesystem::path(BRELIX_SOURCE_DIR) / "tests" / "support"; }

}  // namespace

std::string test_manifest_key_hex() {
    std::ifstream in(support_dir() / "test-manifest-key.pub.hex");
    std::string hex;
    in >> hex;
    // A missing file leaves the text empty, so this length check catches that case too.
    if (hex.size() != 64) throw std::runtime_error("test manifest key: unreadable public key");
    return hex;
}

std::string sign_with_test_key(std::string_view manifest_bytes) {
    auto key = publish::load_key(support_dir() / "test-manifest-key.pem");
    if (!key) throw std::runtime_error("test manifest key: " + key.error());
    auto signature = publish::sign_manifest(*key, manifest_bytes);
    if (!signature) throw std::runtime_error("test manifest key: " + signature.error());
    return *signature;
}

void serve_signed_manifest(const std::filesystem::path& store, std::string_view manifest_bytes) {
    std::filesystem::create_directories(store);
    // Both entries are built before the loop starts, so a failure to sign throws before either
    // file is replaced. The manifest is then placed first and its signature second.
    for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"manifest.json", std::string(manifest_bytes)},
                                      {"manifest.sig", sign_with_test_key(manifest_bytes)}}) {
        if (auto placed = publish::replace_served_file(store / name, bytes); !placed)
            throw std::runtime_error("cannot serve the manifest: " + placed.error());
    }
}

std::vector<publish::PrivateKey> make_keys(std::size_t count) {
    std::vector<publish::PrivateKey> keys;
    for (std::size_t i = 0; i < count; ++i) {
        auto key = publish::make_key();
        if (!key) throw std::runtime_error(key.error());
        keys.push_back(std::move(key).value());
    }
    return keys;
}

common::KeyStatement key_chain(const std::vector<publish::PrivateKey>& keys, std::size_t length) {
    common::KeyStatement statement;
    // Each link joins two neighbours, so three keys give two links, and one key or none gives an
    // empty statement. Writing i + 1 on the left avoids subtracting from an unsigned zero.
    for (std::size_t i = 0; i + 1 < std::min(length, keys.size()); ++i) {
        auto link = publish::handover_link(keys[i], keys[i + 1]);
        if (!link) throw std::runtime_error(link.error());
        statement.links.push_back(*link);
    }
    return statement;
}

}  // namespace brelix::test
