#pragma once
// Starting the game, and its graphics setup tool on the first start or on request.

#include "app.hpp"

namespace brelix::app {

// Runs the setup tool first on the very first start (after a "setup" event) and waits for it,
// then starts the game. Fails with "busy", "the game is not installed yet",
// "settings: " + the system's text, or "start: " + the system's text.
Status play(App& app, const EventSink& events);

// Starts the setup tool without waiting. Fails with "busy" or "settings: " + the system's text.
Status settings(App& app);

}  // namespace brelix::app
