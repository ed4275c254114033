#include "saved.hpp"

#include <brelix/text.hpp>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace brelix::app {
namespace json = common::json;

namespace {

Status read_rec(json::Reader& reader, Rec& rec) {
    return json::read_record(reader, "Rec",
                             json::required("h", [&](json::Reader& r) { return r.read_string(rec.h); }),
                             json::required("s", [&](json::Reader& r) { return r.read_u64(rec.s); }),
                             json::required("m", [&](json::Reader& r) { return r.read_u128(rec.m); }));
}

Status read_files(json::Reader& reader, std::map<std::string, Rec>& files) {
    return json::read_map(reader, [&](std::string_view key, json::Reader& r) -> Status {
        const std::size_t key_offset = r.key_offset();
        auto [entry, inserted] = files.try_emplace(std::string(key));
        if (!inserted) return r.error_at(key_offset, "duplicate key " + common::quoted_form(key));
        return read_rec(r, entry->second);
    });
}

}  // namespace

Result<Saved> decode_saved(std::string_view bytes) {
    Saved saved;
    json::Reader reader(bytes);
    Status status = json::read_record(
        reader, "Saved",
        json::optional("serial", [&](json::Reader& r) { return r.read_u64(saved.serial); }),
        json::optional("lang", [&](json::Reader& r) { return r.read_string(saved.lang); }),
        json::optional("first_play_done", [&](json::Reader& r) { return r.read_bool(saved.first_play_done); }),
        json::optional("music", [&](json::Reader& r) { return r.read_bool(saved.music); }),
        json::optional("volume", [&](json::Reader& r) { return r.read_double(saved.volume); }),
        json::optional("files", [&](json::Reader& r) { return read_files(r, saved.files); }),
        json::optional("runner", [&](json::Reader& r) { return r.read_string(saved.runner); }));
    if (status) status = reader.finish();
    if (!status) return Error{status.error()};
    return saved;
}

std::string encode_saved(const Saved& saved) {
    json::Writer writer(json::Layout::pretty);
    writer.begin_object();
    writer.key("serial").u64(saved.serial);
    writer.key("lang").string(saved.lang);
    writer.key("first_play_done").boolean(saved.first_play_done);
    writer.key("music").boolean(saved.music);
    writer.key("volume").f64(saved.volume);
    writer.key("files").begin_object();
    for (const auto& [path, rec] : saved.files) {
        writer.key(path).begin_object();
        writer.key("h").string(rec.h);
        writer.key("s").u64(rec.s);
        writer.key("m").u128(rec.m);
        writer.end_object();
    }
    writer.end_object();
    if (!saved.runner.empty()) writer.key("runner").string(saved.runner);
    writer.end_object();
    return writer.take();
}

Saved load_saved(const std::filesystem::path& launcher_dir) {
    // stdio rather than a stream: a stream throws when the name turns out to be a folder.
    std::FILE* file = std::fopen((launcher_dir / "launcher.json").c_str(), "rb");
    if (file == nullptr) return Saved{};
    std::string bytes;
    char buffer[16384];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return Saved{};
    auto saved = decode_saved(bytes);
    return saved ? std::move(saved).value() : Saved{};
}

void write_saved(const std::filesystem::path& launcher_dir, const Saved& saved) {
    const std::string text = encode_saved(saved);
    const std::filesystem::path temporary = launcher_dir / "launcher.json.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        // A short write must never replace a good file; the partial temporary is overwritten next time.
        if (!out) return;
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, launcher_dir / "launcher.json", ignored);
}

void save_saved(const std::filesystem::path& launcher_dir, std::mutex& saved_lock, const Saved& saved,
                SaveGate& gate) {
    const std::lock_guard gate_held(gate.lock);
    Saved copy;
    {
        const std::lock_guard state_held(saved_lock);
        copy = saved;
    }
    write_saved(launcher_dir, copy);
}

}  // namespace brelix::app
