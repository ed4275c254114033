/*
 * Builds a random game on disk, publishes it to a store, and checks what a client ended up with
 * and what a server sent for it. The paths write_game answers are relative and "/"-separated, the
 * same form in which first_difference compares two trees. Failures to write or publish throw,
 * whereas a difference between trees is returned as text.
 */
#include "test_game.hpp"

#include "publish/build.hpp"

#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace brelix::test {

namespace fs = std::filesystem;

namespace {

// Writes `size` bytes from the generator, in blocks, without holding the whole file.
void write_random_file(const fs::path& path, std::size_t size, std::mt19937_64& random) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 15);
    for (std::size_t left = size; left > 0;) {
        for (auto& word : block) word = random();
        // The last block is cut to what is left: a block is 262,144 bytes, so a file of 300,000 is
        // written as 262,144 and then 37,856.
        const std::size_t now = std::min(left, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(now));
        left -= now;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> files;  // path -> bytes
    if (!fs::exists(root)) return files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // The staging folder is skipped at any depth, so its leftovers don't count as differences.
        if (!item.is_regular_file() || item.path().string().find("/.brelix-tmp/") != std::string::npos) continue;
        std::ifstream in(item.path(), std::ios::binary);
        files[item.path().lexically_relative(root).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

}  // namespace

std::map<std::string, std::uint64_t> write_game(const fs::path& folder, const GameShape& shape) {
    // One generator feeds both contents and sizes, so the order of the add calls is part of the
    // result: adding or moving one changes the bytes of the files after it.
    std::mt19937_64 random(shape.seed);
    std::map<std::string, std::uint64_t> files;
    const auto add = [&](const std::string& p, std::size_t size) {
        write_random_file(folder / p, size, random);
        files[p] = size;
    };
    add("Brelix.exe", 40'000);
    for (int i = 0; i < shape.large_files; ++i) add("Data/Archive" + std::to_string(i) + ".pak", shape.large_bytes);
    std::uniform_int_distribution<std::size_t> small(shape.small_min, shape.small_max);
    // Small files are dealt over 40 folders by number, so file 41 becomes Data/1/41.dat.
    for (int i = 0; i < shape.small_files; ++i)
        add("Data/" + std::to_string(i % 40) + "/" + std::to_string(i) + ".dat", small(random));
    return files;
}

std::uint64_t publish_game(const fs::path& game, const fs::path& english, const fs::path& store,
                           const fs::path& launcher) {
    publish::BuildOptions options;
    if (!launcher.empty()) {
        options.launcher = launcher;
        options.launcher_version = "1.0.5";
    }
    options.game = game;
    options.store = store;
    options.langs = {publish::LangFolder{"en", "English", english}};
    options.key = fs::path(BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pem");
    auto built = publish::build_store(options);
    if (!built) throw std::runtime_error("brelix-publish: " + built.error());
    // The sizes come from the manifest just built, not from the disk. The first language is the
    // only one, as set in the options above.
    std::uint64_t total = 0;
    for (const auto& entry : built->manifest.files) total += entry.s;
    for (const auto& entry : built->manifest.langs.front().files) total += entry.s;
    return total;
}

std::string first_difference(const std::vector<fs::path>& expected, const fs::path& found) {
    std::map<std::string, std::string> want;
    // merge keeps an entry that is already there, so when two expected folders hold the same path,
    // the earlier folder's bytes are the ones wanted.
    for (const fs::path& folder : expected) want.merge(files_under(folder));
    const auto have = files_under(found);
    for (const auto& [path, bytes] : want) {
        const auto it = have.find(path);
        if (it == have.end()) return "missing " + path;
        if (it->second != bytes) return "other bytes in " + path;
    }
    // The loop above finds missing and changed files; this one finds extra files, which it cannot
    // see.
    for (const auto& [path, bytes] : have) {
        if (!want.contains(path)) return "not in the build: " + path;
    }
    return {};
}

std::map<std::string, std::uint64_t> object_bytes_sent(const std::vector<std::string>& log) {
    std::map<std::string, std::uint64_t> sent;
    for (const std::string& line : log) {
        const auto get = line.find("\"GET /o/");
        const auto last_space = line.rfind(' ');
        if (get == std::string::npos || last_space == std::string::npos) continue;
        const auto target_end = line.find(' ', get + 5);
        // The offset 6 skips the quote, "GET" , the space and the slash: "GET /o/ab/cd HTTP/1.1"
        // gives the key o/ab/cd. Adding rather than assigning sums repeated and ranged requests
        // for one object.
        sent[line.substr(get + 6, target_end - get - 6)] += std::stoull(line.substr(last_space + 1));
    }
    return sent;
}

}  // namespace brelix::test
