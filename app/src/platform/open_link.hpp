#pragma once
// The link opener: hands an address to the desktop's default handler for its scheme.

#include <brelix/result.hpp>

#include <string>

namespace brelix::app::platform {

// Asks the desktop (through GIO, never a shell) to open `address` with the default handler for
// its kind, and returns as soon as the handler was started; it does not wait for it.
// Fails with the desktop's own text (e.g. "Operation not supported" for a scheme nothing handles).
Status open_in_browser(const std::string& address);

}  // namespace brelix::app::platform
