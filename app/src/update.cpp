#include "update.hpp"

namespace brelix::app {

Status update(App& app, const EventSink&) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");
    return fail("update is not built yet");
}

Status self_update(App& app) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");
    return fail("self_update is not built yet");
}

}  // namespace brelix::app
