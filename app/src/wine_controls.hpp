#pragma once
// The player's controls over the launcher's Wine prefix: DXVK on or off, Wine's own warnings in
// game.log, a fresh prefix, and Wine's configuration tool. Where Windows programs start without a
// runner (on Windows) each answers that it does not apply.

#include "app.hpp"

#include <brelix/result.hpp>

#include <string>

namespace brelix::app {

// The answer of every control where the game starts without Wine.
inline constexpr std::string_view wine_controls_do_not_apply =
    "does not apply here: the game client starts without Wine on this system";

// The DLLs DXVK replaces, each taken when the package ships it.
inline constexpr std::string_view dxvk_dlls[] = {"d3d8", "d3d9", "d3d10core", "d3d11", "dxgi"};

// True when DXVK is on in the launcher's prefix (set_dxvk put it there).
bool dxvk_on(const App& app);

// On: links DXVK's DLLs from the dxvk package (App::dxvk_dir: wine64/ into system32, wine32/
// into syswow64) in place of Wine's own, which are kept aside, and sets their overrides to
// "native" in the prefix's registry; the prefix is made first when there is none. Off: Wine's own
// DLLs and overrides come back. Fails with "busy", the text that says how to install dxvk, the
// runner's texts (see prepare_prefix), "disk: " + the system's text, or
// wine_controls_do_not_apply.
Status set_dxvk(App& app, bool on, const EventSink& events);

// Whether Wine's own warnings go to game.log (WINEDEBUG left at Wine's default), and choosing it;
// saved at once. Fails with wine_controls_do_not_apply.
bool wine_debug_on(const App& app);
Status set_wine_debug(App& app, bool on);

// Removes the launcher's Wine prefix, so the next start makes a fresh one. Refused while a program
// of the prefix runs ("a program of the Wine prefix is running (Brelix.exe): close it first") or
// another long command does ("busy"). Fails with "disk: " + the system's text, or
// wine_controls_do_not_apply.
Status reset_prefix(App& app);

// Starts Wine's configuration tool (winecfg) in the launcher's prefix without waiting. Fails with
// "busy", the runner's texts, or wine_controls_do_not_apply.
Status open_wine_config(App& app);

}  // namespace brelix::app
