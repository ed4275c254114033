#pragma once
// Language and music preferences, and the game's music files for the page's player.

#include "app.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace brelix::app {

struct LangOption {
    std::string code;
    std::string name;
    bool operator==(const LangOption&) const = default;
};

struct Info {
    std::string version;
    std::string lang;
    std::vector<LangOption> langs;
    bool music = true;
    double volume = 0.35;
    bool installed = false;
    bool first_play_done = false;
    std::uint64_t speed_limit = 0;  // bytes per second, 0: none
};

// The kept manifest's languages in its order, or the built-in table of eight.
std::vector<LangOption> language_list(App& app);

Info info(App& app);

// Stores a language the list offers (exact bytes). Fails with "unknown language".
Status set_lang(App& app, const std::string& code);

// Stores the switch and the volume clamped to 0..1; a volume that is not finite becomes 0.35.
void set_music(App& app, bool on, double volume);

// The bytes of music track n. Fails with "no more music" (n >= 3) or "no music yet".
Result<std::string> bgm(App& app, std::uint64_t n);

}  // namespace brelix::app
