#pragma once
// Owners of the GLib references the window holds, and the one way other threads reach the main
// loop. Each owner gives its reference back exactly once, on every way out.

#include <glib-object.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace brelix::shell {

template <auto release>
struct Release {
    template <class T>
    void operator()(T* held) const noexcept {
        release(held);
    }
};

// One reference to `T`, given back with `release` when the owner goes; moved, never copied.
template <class T, auto release>
using Owned = std::unique_ptr<T, Release<release>>;

template <class T>
using ObjectRef = Owned<T, g_object_unref>;
using BytesRef = Owned<GBytes, g_bytes_unref>;
using ErrorOwner = Owned<GError, g_error_free>;

// A new reference to `object`, owned.
template <class T>
ObjectRef<T> add_ref(T* object) {
    return ObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

namespace detail {

// Tasks do not throw: one that does ends the process here instead of unwinding through GLib.
template <class Task>
gboolean run_posted(gpointer task) noexcept {
    (*static_cast<Task*>(task))();
    return G_SOURCE_REMOVE;
}

template <class Task>
void free_posted(gpointer task) noexcept {
    delete static_cast<Task*>(task);
}

}  // namespace detail

// Runs `task` once on the default main context, from any thread, and destroys it (with all it
// carries) there after it ran. Never waits. A task posted after the loop has ended never runs.
template <class Task>
void post_to_main(Task&& task) {
    using Held = std::decay_t<Task>;
    auto owned = std::make_unique<Held>(std::forward<Task>(task));
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, detail::run_posted<Held>, owned.release(), detail::free_posted<Held>);
}

}  // namespace brelix::shell
