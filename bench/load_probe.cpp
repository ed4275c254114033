// A GTK module for the window benchmark: loaded into a program by GTK_MODULES, it prints the
// wall-clock time (ms since the epoch) on standard output when a web view's first page has loaded,
// as bare_window prints it. It sees the launcher as the bare window sees itself (the same
// signal, in the same process) without a WebDriver session attached to it, which would be work a
// player's launcher never does, on the window's thread, while it starts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

gboolean load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
    std::printf("%.3f\n", static_cast<double>(g_get_real_time()) / 1000.0);
    std::fflush(stdout);
    return FALSE;  // the first page only
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    // The class is made here (and kept) so that its signals exist before the program makes a view.
    g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, load_changed, nullptr,
                               nullptr);
}
