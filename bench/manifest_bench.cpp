// verify_manifest on a large signed manifest, beside what no reader can avoid: simdjson's DOM
// parse and OpenSSL's SHA-512 over the same bytes, measured in the same run.

#include <brelix/encoding.hpp>
#include <brelix/json.hpp>
#include <brelix/manifest.hpp>
#include <brelix/signature.hpp>

#include "publish/keys.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace brelix::common;

// With the four language lists of 15,000 entries each, the manifest holds 340,000 + 4 * 15,000 =
// 400,000 entries.
constexpr std::size_t common_entries = 340'000;
constexpr std::size_t entries_per_lang = 15'000;

// One set of inputs shared by every benchmark. The fields belong together: signature covers
// signed_message, whose tail must be the very bytes of manifest, and key is the public half of the
// pair that signed it.
struct Corpus {
    std::string manifest;
    std::string signed_message;  // the signing context, then the manifest, as the launcher reads it
    std::string signature;
    PublicKey key{};
};

// A 64-bit xorshift step that advances the caller's state in place. The state must not be zero,
// since shifts and XORs of zero give zero for ever.
std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Four draws of 16 digits each give 64 lower-case hexadecimal characters, the length of a SHA-256
// in hex. It is the hash of nothing.
std::string digest_like(std::uint64_t& state) {
    std::string hex;
    for (int i = 0; i < 4; ++i) {
        // 16 digits and the terminating null; %016llx pads small values with zeros, so the total
        // length never varies.
        char part[17];
        std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(next_random(state)));
        hex += part;
    }
    return hex;
}

// Mostly ASCII paths with capitals (the lower-casing's fast path); one in ten non-ASCII with
// capitals that need the full mapping.
std::string path_for(std::size_t index, const char* area) {
    char path[160];
    // The full index is part of both forms, so no path repeats within one area. With area "Game",
    // index 17 gives folder ΚΑΡΤΑ_17 and file number 000017, while index 400 gives
    // Game/Maps/Region_011/Tile_000400_Terrain.dat, as 400 % 389 = 11.
    if (index % 10 == 7) {
        std::snprintf(path, sizeof path, "%s/Données/ΚΑΡΤΑ_%zu/Übersicht_ファイル_%06zu.pak", area, index % 97, index);
    } else {
        std::snprintf(path, sizeof path, "%s/Maps/Region_%03zu/Tile_%06zu_Terrain.dat", area, index % 389, index);
    }
    return path;
}

// Writes one whole array value, so the caller must have written its key just before. The state is
// passed by reference so that each list continues the sequence instead of repeating the digests of
// the one before.
void write_entries(json::Writer& writer, std::size_t count, const char* area, std::uint64_t& state) {
    writer.begin_array();
    for (std::size_t i = 0; i < count; ++i) {
        writer.begin_object()
            .key("p")
            .string(path_for(i, area))
            .key("h")
            .string(digest_like(state))
            .key("s")
            .u64(next_random(state) % 50'000'000)
            .end_object();
    }
    writer.end_array();
}

std::string generate_manifest() {
    // A fixed, non-zero seed: every run generates the same manifest bytes, so runs can be
    // compared.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    json::Writer writer(json::Layout::pretty);
    writer.begin_object()
        .key("format")
        .u64(1)
        .key("serial")
        .u64(42)
        .key("created")
        .string("2026-01-01T00:00:00Z")
        .key("launcher")
        .begin_object()
        .key("version")
        .string("1.0.4")
        .key("h")
        .string(digest_like(state))
        .key("s")
        .u64(8'000'000)
        .end_object();
    writer.key("files");
    write_entries(writer, common_entries, "Game", state);
    writer.key("langs").begin_array();
    const std::pair<const char*, const char*> langs[] = {
        {"en", "English"}, {"de", "Deutsch"}, {"fr", "Français"}, {"zh_tw", "繁體中文"}};
    // The code doubles as the path prefix, which keeps the paths of the four languages apart from
    // each other and from those under "Game".
    for (const auto& [code, name] : langs) {
        writer.begin_object().key("code").string(code).key("name").string(name).key("files");
        write_entries(writer, entries_per_lang, code, state);
        writer.end_object();
    }
    writer.end_array().end_object();
    return writer.take();
}

// Built on the first call and kept until the program ends. Each benchmark calls this ahead of its
// timed loop, so generating and signing are not measured.
const Corpus& corpus() {
    static const Corpus made = [] {
        Corpus corpus;
        corpus.manifest = generate_manifest();
        // Signed by the publisher's own signer with a key made for this run.
        brelix::publish::PrivateKey key;
        key.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        if (!key.key) throw std::runtime_error("cannot make a signing key");
        auto signature = brelix::publish::sign_manifest(key, corpus.manifest);
        if (!signature) throw std::runtime_error("cannot sign the generated manifest");
        corpus.signature = *signature;
        corpus.key = brelix::publish::public_key_of(key);
        corpus.signed_message = std::string(signing_context) + corpus.manifest;
        // A manifest that the reader refuses stops the run here with the reason, before anything
        // is timed.
        auto checked = verify_manifest(corpus.manifest, corpus.signature, corpus.key);
        if (!checked) throw std::runtime_error("generated manifest refused: " + checked.error());
        // Standard error keeps this line out of the results, which go to standard output by
        // default.
        std::fprintf(stderr, "manifest: %.1f MiB, %zu entries\n",
                     static_cast<double>(corpus.manifest.size()) / 1048576.0, common_entries + 4 * entries_per_lang);
        return corpus;
    }();
    return made;
}

// Page faults of the process so far: on a virtual machine each costs microseconds, so the memory a
// reader touches anew shows here whatever the load.
long page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Take `before` after the setup and just ahead of the loop, or the setup's faults are counted too.
// The figure is per iteration: 12,000 new faults over 4 iterations show as 3,000.
void count_faults(benchmark::State& state, long before) {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(page_faults() - before), benchmark::Counter::kAvgIterations);
}

void sha512(std::string_view bytes, benchmark::State& state) {
    unsigned char digest[64];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr) != 1) {
        state.SkipWithError("SHA-512 failed");
    }
    benchmark::DoNotOptimize(digest);
}

// Ours, whole: signature (SHA-512 of context + bytes), JSON, validation, lower-casing, duplicate sets.
void BM_verify_manifest(benchmark::State& state) {
    const Corpus& c = corpus();
    const long faults = page_faults();
    for (auto _ : state) {
        // The context and manifest were joined beforehand, so that copy is not timed. The result
        // is destroyed inside the loop body, so freeing it is.
        auto manifest = verify_signed_manifest(c.signed_message, c.signature, c.key);
        if (!manifest) state.SkipWithError(manifest.error().c_str());
        benchmark::DoNotOptimize(manifest);
    }
    count_faults(state, faults);
    // The rate counts the manifest's bytes without the signing context, as the other benchmarks
    // here do, so their rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.manifest.size()));
}

// The reference: simdjson's DOM parse plus SHA-512 over the same bytes.
void BM_reference_simdjson_dom_plus_sha512(benchmark::State& state) {
    const Corpus& c = corpus();
    // simdjson reads a little past the end of its input, so it needs a padded copy, made once
    // outside the loop.
    const simdjson::padded_string padded(c.manifest);
    // Reused across iterations, so its buffers are allocated once. The document points into the
    // parser and is valid only until the next parse.
    simdjson::dom::parser parser;
    const long faults = page_faults();
    for (auto _ : state) {
        simdjson::dom::element document;
        if (parser.parse(padded).get(document) != simdjson::SUCCESS) state.SkipWithError("simdjson refused");
        benchmark::DoNotOptimize(document);
        sha512(c.manifest, state);
    }
    count_faults(state, faults);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.manifest.size()));
}

// The parts, to see where the time goes.
void BM_part_signature(benchmark::State& state) {
    const Corpus& c = corpus();
    // 64 signature bytes take 22 groups of four Base64 characters, 88 in all. The strict decoder
    // would refuse anything after them, such as a line break.
    auto signature = decode_base64(std::string_view(c.signature).substr(0, 88));
    for (auto _ : state) {
        const bool holds =
            signed_message_holds(c.signed_message, std::span<const unsigned char, 64>(signature->data(), 64), c.key);
        if (!holds) state.SkipWithError("signature refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.manifest.size()));
}

// The same manifest without the signature check, so comparing it with BM_verify_manifest shows
// what the signature adds.
void BM_part_read_manifest(benchmark::State& state) {
    const Corpus& c = corpus();
    const long faults = page_faults();
    for (auto _ : state) {
        auto manifest = read_manifest(c.manifest);
        if (!manifest) state.SkipWithError(manifest.error().c_str());
        benchmark::DoNotOptimize(manifest);
    }
    count_faults(state, faults);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.manifest.size()));
}

void BM_part_sha512(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) sha512(c.manifest, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.manifest.size()));
}

void BM_part_simdjson_dom(benchmark::State& state) {
    const Corpus& c = corpus();
    const simdjson::padded_string padded(c.manifest);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element document;
        if (parser.parse(padded).get(document) != simdjson::SUCCESS) state.SkipWithError("simdjson refused");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.manifest.size()));
}

// The two whole-job figures run for at least two seconds each, to average over more iterations;
// the parts keep the library's default.
BENCHMARK(BM_verify_manifest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_reference_simdjson_dom_plus_sha512)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_part_signature)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_part_read_manifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_part_sha512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_part_simdjson_dom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
