/*
 * Reads and changes the language and music preferences and serves the music files. Both setters go
 * through change_saved and then save, and info reads the same saved state back. The language codes
 * set_lang accepts come from the kept manifest, so they can change with it.
 */
#include "prefs.hpp"

#include "files.hpp"

#include <brelix/config.hpp>

#include <array>
#include <cmath>

namespace brelix::app {

namespace {

const std::vector<LangOption>& built_in_languages() {
    static const std::vector<LangOption> table = {
        {"en", "English"}, {"es_es", "Español"},    {"pt_br", "Português (Brasil)"}, {"id_id", "Bahasa Indonesia"},
        {"th_th", "ไทย"},  {"vi_vn", "Tiếng Việt"}, {"zh_cn", "简体中文"},           {"zh_tw", "繁體中文"},
    };
    return table;
}

constexpr std::array<std::string_view, 3> music_tracks = {"BGM/111.mp3", "BGM/116.mp3", "BGM/117.mp3"};

}  // namespace

std::vector<LangOption> language_list(App& app) {
    auto manifest = kept_manifest(app);
    // Only a missing manifest brings the built-in table: one that names no languages gives an
    // empty list, and set_lang then refuses every code.
    if (!manifest) return built_in_languages();
    std::vector<LangOption> list;
    list.reserve(manifest->langs.size());
    for (const auto& lang : manifest->langs) list.push_back({lang.code, lang.name});
    return list;
}

Info info(App& app) {
    Info result;
    result.version = std::string(brelix::config::version);
    app.saved.read([&](const Saved& saved) {
        result.lang = saved.lang;
        result.music = saved.music;
        result.volume = saved.volume;
        result.first_play_done = saved.first_play_done;
        result.speed_limit = saved.speed_limit;
    });
    result.langs = language_list(app);
    result.installed = game_installed(app);
    return result;
}

Status set_lang(App& app, const std::string& code) {
    bool offered = false;
    for (const auto& option : language_list(app)) offered = offered || option.code == code;
    if (!offered) return fail("unknown language");
    change_saved(app, SavedChanges{.lang = code});
    save(app);
    return {};
}

void set_music(App& app, bool on, double volume) {
    // The finite test comes first because std::clamp would let a NaN through; 1.7 is stored as 1.0
    // and -0.2 as 0.0.
    change_saved(app, SavedChanges{.music = on, .volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.35});
    save(app);
}

Result<std::string> bgm(App& app, std::uint64_t n) {
    // Checked before n is used as an index: 2 reads the last track, 3 ends here.
    if (n >= music_tracks.size()) return fail("no more music");
    auto bytes = read_file(game_path(app, music_tracks[n]));
    // The cause of a failed read is dropped; the caller gets this one text.
    if (!bytes) return fail("no music yet");
    return bytes;
}

}  // namespace brelix::app
