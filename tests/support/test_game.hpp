#pragma once
// Games of the real game's shape for the tests: a few large archives beside many small files,
// written to a folder and published to a store by the publisher's own code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brelix::test {

// What a game holds: `large_files` archives of `large_bytes` each, beside `small_files` files of
// sizes from `small_min` to `small_max` bytes (spread evenly by a seeded generator), all of
// incompressible content, distinct from each other.
struct GameShape {
    int large_files = 3;
    std::size_t large_bytes = std::size_t{64} << 20;
    int small_files = 2000;
    std::size_t small_min = 1000;
    std::size_t small_max = 100'000;
    unsigned seed = 1;
};

// Writes a game of `shape` under `folder` (Brelix.exe, Data/Archive<n>.pak, Data/<n>/<m>.dat)
// and answers its files: "/"-separated path -> size.
std::map<std::string, std::uint64_t> write_game(const std::filesystem::path& folder, const GameShape& shape);

// Publishes `game` (its common files) with one language, "en", whose folder `english` holds a file
// or more, into `store` with the test key. Answers the total bytes of both folders' files. Throws
// std::runtime_error with the publisher's text when it fails. With `launcher`, that file is
// published as launcher build 1.0.5.
std::uint64_t publish_game(const std::filesystem::path& game, const std::filesystem::path& english,
                           const std::filesystem::path& store, const std::filesystem::path& launcher = {});

// Empty when `found` holds exactly the files of the `expected` folders together, with the same
// bytes (its staging folder aside); otherwise the first difference, for the failure message.
std::string first_difference(const std::vector<std::filesystem::path>& expected, const std::filesystem::path& found);

// The body bytes nginx sent for each object ("o/xx/<digest>"), ranges counted as the ranges they
// are, from NginxServer::access_log()'s last field.
std::map<std::string, std::uint64_t> object_bytes_sent(const std::vector<std::string>& log);

}  // namespace brelix::test
