// Cutting a file into chunks, on one core: the cut points alone (the gear hash), and cut points
// with each chunk's SHA-256 (what the launcher does to a local file before it can reuse it).

#include <brelix/chunks.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace brelix::common;

const std::vector<unsigned char>& corpus() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> data(256 << 20);
        std::uint64_t state = 0x2545f4914f6cdd1dULL;
        for (std::size_t i = 0; i < data.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(data.data() + i, &state, 8);
        }
        return data;
    }();
    return bytes;
}

void BM_cut_points(benchmark::State& state) {
    const auto& data = corpus();
    std::size_t chunks = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size(); ++chunks) at += cut_point(std::span(data).subspan(at));
    }
    benchmark::DoNotOptimize(chunks);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_cut_points)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_cut_points_and_chunk_hashes(benchmark::State& state) {
    const auto& data = corpus();
    Sha256 sha;
    ChunkHash sum = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t length = cut_point(std::span(data).subspan(at));
            sum ^= chunk_hash(sha, std::span(data).subspan(at, length));
            at += length;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_cut_points_and_chunk_hashes)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
