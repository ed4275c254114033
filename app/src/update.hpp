#pragma once
// Bringing the game folder in line with the kept manifest, and replacing the launcher itself.

#include "app.hpp"

namespace brelix::app {

// Deletes what the saved language no longer needs, downloads every wanted content once (up to
// 16 at a time, three attempts each; a large file with an older version on disk by chunk reuse
// first, chunked.hpp) and installs it. Fails with "busy", "check first",
// "in use: close the game and try again", "disk: ..." or a download text.
Status update(App& app, const EventSink& events);

// Replaces the launcher's executable with the published build, starts it and asks the front end
// to end. A failed swap or start leaves the running build at its path. Fails with "busy",
// "no launcher update", "disk: ...", a download text or the system's text for the start.
Status self_update(App& app);

}  // namespace brelix::app
