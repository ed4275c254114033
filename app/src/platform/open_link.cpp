#include "platform/open_link.hpp"

#include <gio/gio.h>

namespace brelix::app::platform {

Status open_in_browser(const std::string& address) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
    std::string text = error && error->message && *error->message ? error->message : "cannot open the link";
    if (error) g_error_free(error);
    return fail(std::move(text));
}

}  // namespace brelix::app::platform
