/*
 * Checks SHA-256 hashing in layers: known digests first, then the streaming Sha256 against hashing
 * in one go, then file_digest against the same bytes hashed in memory. The later tests take
 * sha256_hex as their measure, so when KnownDigests fails too, look there first. The FileDigest
 * fixture gives the file tests a folder named after the process id and removes it after each test.
 */
#include "platform/file.hpp"
#include "sha256_hex.hpp"

#include <brelix/digest.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using brelix::app::platform::file_digest;
using brelix::common::Sha256;
using brelix::test::sha256_hex;

class FileDigest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brelix-digest-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path dir_;
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Without i / 7 the bytes would repeat every 256 positions. With it they repeat every 1792,
    // which does not divide 1 MiB, so 1 MiB pieces read twice or out of order would change the
    // digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

TEST(Sha256, KnownDigests) {
    // FIPS 180-2 examples.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesGiveTheWholeAndFinishStartsOver) {
    const std::string bytes = pattern(10'000);
    const std::string whole = sha256_hex(bytes);
    Sha256 state;
    // The steps run 1, 4, 13, 40, 121, 364, 84 and so on, so pieces start and end at uneven
    // places. `at` moves by the old step before the next is worked out, and substr shortens the
    // last piece.
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 1009 + 1) {
        state.update(std::string_view(bytes).substr(at, step));
    }
    EXPECT_EQ(state.finish_hex(), whole);
    state.update("abc");
    EXPECT_EQ(state.finish_hex(), sha256_hex("abc"));

    Sha256 moved = std::move(state);
    moved.update(bytes);
    EXPECT_EQ(moved.finish_hex(), whole);
}

TEST_F(FileDigest, MatchesAcrossTheReadSize) {
    constexpr std::size_t mib = 1 << 20;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 3 * mib + 7}) {
        const std::string content = pattern(size);
        auto digest = file_digest(write("f" + std::to_string(size), content));
        ASSERT_TRUE(digest) << size;
        EXPECT_EQ(*digest, sha256_hex(content)) << size;
    }
}

TEST_F(FileDigest, AnswersTheSystemText) {
    auto missing = file_digest(dir_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), brelix::app::platform::kind_text(brelix::app::platform::ErrorKind::not_found));

    auto folder = file_digest(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
