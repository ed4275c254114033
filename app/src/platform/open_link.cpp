#include "platform/open_link.hpp"

#include <gio/gio.h>

#include <dlfcn.h>

namespace brelix::app::platform {

namespace {

// GIO is loaded at the first link opened, not linked: with what it links in turn (GLib, GObject,
// libmount, SELinux and more) it would add a dozen libraries to every start of brelixctl, whose
// commands mostly never open a link. In the window it is loaded already, and this finds it.
struct Gio {
    decltype(&g_app_info_launch_default_for_uri) launch = nullptr;
    decltype(&g_error_free) free_error = nullptr;
};

const Gio& gio() {
    static const Gio loaded = [] {
        Gio found;
        // Never closed: GLib cannot be unloaded once its types are registered.
        void* library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return found;
        found.launch = reinterpret_cast<decltype(found.launch)>(::dlsym(library, "g_app_info_launch_default_for_uri"));
        found.free_error = reinterpret_cast<decltype(found.free_error)>(::dlsym(library, "g_error_free"));
        if (found.launch == nullptr || found.free_error == nullptr) found = Gio{};
        return found;
    }();
    return loaded;
}

}  // namespace

Status open_in_browser(const std::string& address) {
    const Gio& library = gio();
    if (library.launch == nullptr) return fail("cannot open the link");  // no GIO on this system
    GError* error = nullptr;
    if (library.launch(address.c_str(), nullptr, &error)) return {};
    std::string text = error && error->message && *error->message ? error->message : "cannot open the link";
    if (error) library.free_error(error);
    return fail(std::move(text));
}

}  // namespace brelix::app::platform
