#pragma once
// The diagnostics bundle a player hands to support: one archive in the launcher folder with the
// logs, the versions, the last check's answer, the saved state without anything personal and the
// findings of a fresh repair check. Paths are shown relative to the launcher folder, and the
// user's name and home folder are replaced by placeholders everywhere in it.

#include "app.hpp"

#include <brelix/result.hpp>

#include <filesystem>

namespace brelix::app {

// Writes the bundle ("brelix-diagnostics-20270102-094600" + the system's archive extension) in the
// launcher folder and answers its path. The repair check reads every game file (sending "verify"
// events) and changes nothing; it is left out, and the bundle says so, while another long command
// runs. Fails with "disk: " + the system's text, or the compressor's text.
Result<std::filesystem::path> diagnose(App& app, const EventSink& events);

}  // namespace brelix::app
