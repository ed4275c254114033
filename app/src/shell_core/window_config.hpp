#pragma once
// The launcher window's fixed configuration, the same for every shell.

#include <string_view>

namespace brelix::shell::window_config {

inline constexpr std::string_view label = "main";
inline constexpr std::string_view title = "Brelix";
inline constexpr std::string_view product_name = "Brelix Launcher";
inline constexpr std::string_view application_id = "com.brelix.Launcher";
// The inner size in logical pixels; the window is centred, undecorated and not resizable.
inline constexpr int width = 980;
inline constexpr int height = 620;
// Extra arguments for a Chromium-based engine (WebView2): the autoplay rule lets the page start
// the music without a click.
inline constexpr std::string_view browser_arguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

}  // namespace brelix::shell::window_config
