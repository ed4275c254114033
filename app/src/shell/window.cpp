#include "window.hpp"

#include "bridge.hpp"
#include "commands.hpp"
#include "gobject.hpp"
#include "window_config.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>
#include <utility>

namespace brelix::shell {

namespace {

// 1,048,576 bytes. A body of exactly that size passes; one byte more is refused.
constexpr gsize max_call_body = 1 << 20;  // arguments are a few small members

// Shared with App::request_exit, which a worker may call at any time, even after the loop.
struct LoopState {
    // True only around gtk_main. request_exit reads it to choose between quitting the loop and
    // ending the process directly.
    std::atomic<bool> running{false};
    // Stays 0 when the user simply closes the window, so that counts as a normal exit.
    std::atomic<int> exit_code{0};
};

// The window's state, owned by run_window for the life of the loop.
struct Shell {
    std::shared_ptr<app::App> app;
    std::string token;
    std::string policy;
    std::string website_prefix;  // the website origin and "/"
    std::shared_ptr<LoopState> loop;
    // Null until run_window creates it, which is after the view exists; the callbacks that use it
    // run later, from the loop.
    GtkWidget* window = nullptr;
    // Borrowed: the window's container holds the reference, so code that may run after the window
    // is gone goes through ViewRef instead.
    WebKitWebView* view = nullptr;
    // The last primary-button press on the view: a drag may start only while it is held.
    bool primary_held = false;
    // Root-window coordinates, not view coordinates, because gtk_window_begin_move_drag expects
    // them that way.
    double press_x_root = 0;
    double press_y_root = 0;
    guint32 press_time = 0;
};

using HeadersRef = Owned<SoupMessageHeaders, soup_message_headers_unref>;

// A weak reference to the view that worker threads can carry: events to a closed window vanish.
// GLib knows its address, so it stays where it was made (shared, never moved).
struct ViewRef {
    GWeakRef ref;
    explicit ViewRef(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
    ~ViewRef() { g_weak_ref_clear(&ref); }
    ViewRef(const ViewRef&) = delete;
    ViewRef& operator=(const ViewRef&) = delete;
};

// Wraps the text without copying it. The string goes to the heap first because GBytes keeps a
// pointer into its buffer, and moving a short string afterwards would change that address; the
// free function deletes the string with the last reference.
BytesRef bytes_of(std::string text) {
    auto owned = std::make_unique<std::string>(std::move(text));
    const std::string& bytes = *owned;
    return BytesRef(g_bytes_new_with_free_func(
        bytes.data(), bytes.size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned.release()));
}

// Answers a request from memory and consumes both body and headers. WebKit gets the type up to the
// first semicolon, so "text/html; charset=utf-8" becomes "text/html"; without a semicolon find
// gives npos and the whole string is kept.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            HeadersRef headers) {
    // Read before the body is moved away on the next line, which would leave its size unspecified.
    const auto length = static_cast<gint64>(body.size());
    // The temporary GBytes owner goes at the end of this statement; the stream holds its own
    // reference to the bytes.
    const ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes_of(std::move(body)).get()));
    const ObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // WebKit wants the bare type; the header the page sees keeps the charset.
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.substr(0, content_type.find(';')).c_str());
    soup_message_headers_replace(headers.get(), "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

HeadersRef new_headers() { return HeadersRef(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE)); }

// Without the CORS header WebKit keeps the answer from the page's script, since the IPC scheme is
// another origin than the page's. app_origin.data() works as a C string only because the constant
// views a whole literal.
void finish_ipc(WebKitURISchemeRequest* request, const IpcResponse& answer) {
    HeadersRef headers = new_headers();
    if (answer.readable_by_page)
        soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", app_origin.data());
    soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
    finish(request, answer.status, answer.content_type, answer.body, std::move(headers));
}

// Called by WebKit, a C library, so no exception may leave it. The catch-all turns a failure into
// an error answer, so the request does not stay open.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const Shell& shell = *static_cast<const Shell*>(data);
    try {
        PageResponse answer = page_response(webkit_uri_scheme_request_get_uri(request), shell.policy);
        HeadersRef headers = new_headers();
        soup_message_headers_append(headers.get(), "Content-Security-Policy", answer.policy.c_str());
        if (!answer.preload.empty()) soup_message_headers_append(headers.get(), "Link", answer.preload.c_str());
        finish(request, answer.status, answer.content_type, std::move(answer.body), std::move(headers));
    } catch (...) {
        const ErrorOwner error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "page unavailable"));
        webkit_uri_scheme_request_finish_error(request, error.get());
    }
}

// Keeps an absent header (nullopt) apart from one sent empty, a difference admit can see in its
// optional fields.
std::optional<std::string> header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

// Gathers the call's arguments in chunks. A request without a body stream gives an empty string,
// not an error; serve_ipc turns that into "{}".
Result<std::string> read_body(WebKitURISchemeRequest* request) {
    const ObjectRef<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream) return body;
    char chunk[16384];
    for (;;) {
        GError* raw_error = nullptr;
        const gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &raw_error);
        // Owns the error on every way out of this pass, including the early return that still
        // reads its message. When the read succeeded it holds null and frees nothing.
        const ErrorOwner error(raw_error);
        if (n < 0) return fail(std::string("bad request: ") + error->message);
        if (n == 0) break;
        body.append(chunk, static_cast<std::size_t>(n));
        // Checked after each chunk, so a refused body has grown at most 16,384 bytes past the
        // limit, however much more the sender had.
        if (body.size() > max_call_body) return fail("bad request: arguments too large");
    }
    return body;
}

// A long command's request, kept until its worker replies; the reply may come from any thread
// and at most once. WebKit objects are touched on the main thread only, so a reference that no
// reply took is given back there.
class PendingReply {
public:
    // Takes over the caller's reference; from here the atomic pointer is its sole record, until
    // take or the destructor moves it on.
    explicit PendingReply(ObjectRef<WebKitURISchemeRequest> request) : request_(request.release()) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (auto request = take()) post_to_main([request = std::move(request)] {});
    }

    // The request for the one reply; null for every later one.
    ObjectRef<WebKitURISchemeRequest> take() { return ObjectRef<WebKitURISchemeRequest>(request_.exchange(nullptr)); }

private:
    // A raw pointer rather than an owner, so that exchange can hand it over in one atomic step: of
    // two threads replying together, one gets the request and the other null.
    std::atomic<WebKitURISchemeRequest*> request_;
};

// Builds the callback that answers a command. The request sits behind a shared_ptr, so copies of
// the callback share it: the first call takes it, later calls return without effect, and if no
// call comes the last copy's end releases it.
app::Reply reply_to(WebKitURISchemeRequest* request) {
    auto pending = std::make_shared<PendingReply>(add_ref(request));
    return [pending](app::Outcome outcome) {
        auto taken = pending->take();
        if (!taken) return;
        auto deliver = [request = std::move(taken), outcome = std::move(outcome)] {
            finish_ipc(request.get(), response_for(outcome));
        };
        // A command that replies while still on the main thread is answered at once. A worker
        // thread does not own the default context, so its answer is posted there.
        if (g_main_context_is_owner(g_main_context_default()))
            deliver();
        else
            post_to_main(std::move(deliver));
    };
}

// Builds the callback that forwards a command's progress to the page. It holds a weak reference,
// so a long command does not keep a closed view alive.
app::EventSink events_to(WebKitWebView* view) {
    auto ref = std::make_shared<ViewRef>(view);
    return [ref](const app::Progress& progress) {
        // The capture builds the script on the calling thread, while progress is still valid; the
        // posted task carries its own text and leaves just the evaluation to the main loop.
        post_to_main([ref, script = event_script("progress", app::progress_json(progress))] {
            // Yields a full reference or null in one step, so the view cannot go away between the
            // test and the call.
            const ObjectRef<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(&ref->ref)));
            if (view)
                webkit_web_view_evaluate_javascript(view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
        });
    };
}

void run_window_op(Shell& shell, WindowOp op) {
    switch (op) {
        case WindowOp::minimize: gtk_window_iconify(GTK_WINDOW(shell.window)); break;
        case WindowOp::close:
            // After this request is answered, so the view is not torn down inside its own callback.
            post_to_main([window = add_ref(shell.window)] { gtk_window_close(GTK_WINDOW(window.get())); });
            break;
        case WindowOp::drag:
            // Uses the position and time recorded at the press, since the page's call arrives
            // later and carries no pointer event. With the button already up, the request does
            // nothing.
            if (shell.primary_held)
                gtk_window_begin_move_drag(GTK_WINDOW(shell.window), 1, static_cast<gint>(shell.press_x_root),
                                           static_cast<gint>(shell.press_y_root), shell.press_time);
            break;
    }
}

// Handles one call from the page: collect the headers, admit, then answer a preflight, run a
// window operation or dispatch a command. The body is read only for an admitted command, so a
// refused caller cannot make it buffer data.
void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // Once a command holds the request, only its reply (which answers at most once) finishes it.
    app::Reply reply;
    // Before reply is set, the error is answered directly. Afterwards it must go through reply: if
    // the command has already answered, that call does nothing, where a direct answer would finish
    // the same request twice.
    const auto fail_with = [&](std::string text) {
        if (reply)
            reply(app::Outcome{app::Outcome::Kind::error, std::move(text)});
        else
            finish_ipc(request, response_for(app::Outcome{app::Outcome::Kind::error, std::move(text)}));
    };
    try {
        IpcRequest in;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        in.method = method ? method : "";
        in.uri = webkit_uri_scheme_request_get_uri(request);
        in.origin = header(request, "Origin");
        in.token = header(request, token_header.data());
        // Nothing below runs for a request the bridge does not admit.
        auto admitted = admit(in, shell.token);
        if (!admitted) {
            // The origin is compared again here because admit returns only an error text; a
            // refusal to another origin goes out without the CORS header.
            finish_ipc(request, refusal(admitted.error(), in.origin && *in.origin == app_origin));
            return;
        }
        switch (admitted->kind) {
            // The token header is not one CORS allows by default, so the browser engine asks first
            // with a preflight. The answer must name that header and Content-Type, or the real
            // POST would not be sent.
            case IpcCall::Kind::preflight: {
                HeadersRef headers = new_headers();
                soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", app_origin.data());
                soup_message_headers_append(headers.get(), "Access-Control-Allow-Methods", "POST");
                soup_message_headers_append(headers.get(), "Access-Control-Allow-Headers",
                                            (std::string(token_header) + ", Content-Type").c_str());
                finish(request, 204, "text/plain", "", std::move(headers));
                return;
            }
            case IpcCall::Kind::window:
                run_window_op(shell, admitted->op);
                // The page gets null as the result even when a drag was ignored because the button
                // was no longer held.
                finish_ipc(request, response_for(app::Outcome{app::Outcome::Kind::json, "null"}));
                return;
            case IpcCall::Kind::command: break;
        }
        auto body = read_body(request);
        if (!body) {
            fail_with(body.error());
            return;
        }
        // Set before dispatch, so that an exception thrown from there, perhaps after the command
        // has replied, takes the answer-once path in fail_with.
        reply = reply_to(request);
        app::dispatch(shell.app, admitted->command, body->empty() ? "{}" : *body, events_to(shell.view), reply);
    } catch (const std::exception& e) {
        fail_with(e.what());
    } catch (...) {
        fail_with("bridge: unexpected failure");
    }
}

bool on_app_origin(const char* uri) { return uri && std::string_view(uri).starts_with(std::string(app_origin) + "/"); }

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default, which lets
// the navigation go on. It is asked for frames as well as the top page, which is why the website's
// addresses have to pass.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const Shell& shell = *static_cast<const Shell*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Links leave the window only through the open_link command.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A missing URI becomes an empty target, which matches none of the allowed forms and
            // is therefore refused.
            const std::string_view target = uri ? uri : "";
            // The page itself, and the news frame (the frame's sandbox keeps it from moving the top
            // frame; load_changed is the wall behind that).
            if (on_app_origin(uri) || target.starts_with(shell.website_prefix) || target == "about:blank" ||
                target == "about:srcdoc")
                return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default: return FALSE;
    }
}

// The top frame shows only the launcher's own page: anything else is sent back to it.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // At commit the view's URI is that of the new document. Loading the start page commits again,
    // this time on the app origin, so the redirect does not repeat.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (!on_app_origin(webkit_web_view_get_uri(view))) webkit_web_view_load_uri(view, start_page.data());
}

// Answering the "create" signal with null means no new view is opened.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// No context menu anywhere: the page already suppresses its own, and the news frame's would offer
// browser actions (downloading a linked file, opening a new window) that a launcher has no use for.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // GDK reports a double click with an extra event of another type; testing the type keeps that
    // one from overwriting the recorded press.
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        shell.primary_held = true;
        shell.press_x_root = event->x_root;
        shell.press_y_root = event->y_root;
        shell.press_time = event->time;
    }
    return FALSE;  // the page still gets its mousedown
}

gboolean button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == 1) static_cast<Shell*>(data)->primary_held = false;
    return FALSE;
}

void window_destroyed(GtkWidget*, gpointer) { gtk_main_quit(); }

// The window has no title bar, so the desktop's keys for what a title bar offers are taken here
// too, for a desktop whose window manager does not take them itself: Alt+F4 closes, Alt+F7 moves
// with the arrow keys, Alt+F9 minimises, Alt+Space opens the window menu.
gboolean window_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers != GDK_MOD1_MASK) return FALSE;
    GtkWindow* window = GTK_WINDOW(widget);
    switch (event->keyval) {
        case GDK_KEY_F4: gtk_window_close(window); return TRUE;
        case GDK_KEY_F7: {
            gint x = 0;
            gint y = 0;
            gtk_window_get_position(window, &x, &y);
            // Button 0 asks the window manager for a move driven by the keyboard.
            gtk_window_begin_move_drag(window, 0, x + (window_config::width / 2), y + (window_config::height / 2),
                                       event->time);
            return TRUE;
        }
        case GDK_KEY_F9: gtk_window_iconify(window); return TRUE;
        case GDK_KEY_space:
            return gdk_window_show_window_menu(gtk_widget_get_window(widget), reinterpret_cast<GdkEvent*>(event));
        default: return FALSE;
    }
}

#ifdef BRELIX_SHELL_AUTOMATION
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) { return static_cast<Shell*>(data)->view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), "brelix-launcher");
    webkit_application_info_set_version(info.get(), 1, 0, 4);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}
#endif

std::string host_of(std::string_view origin) {
    auto rest = origin.substr(origin.find("://") == std::string_view::npos ? 0 : origin.find("://") + 3);
    if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// Returns null, with error filled in, when the website certificate does not parse. Otherwise the
// view is returned floating, and the caller must put it in a container.
WebKitWebView* build_view(Shell& shell, const ShellConfig& config, std::string& error) {
    // An ephemeral context keeps website data in memory, so cookies and caches do not outlast the
    // process.
    const ObjectRef<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    // Has to come before the context starts its first web process; it cannot be switched on
    // afterwards.
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    // Secure, so the page is not treated as insecure content; CORS-enabled, so it may call the IPC
    // scheme, which is a different origin.
    for (const auto scheme : {app_scheme, ipc_scheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.data());
    }
    webkit_web_context_register_uri_scheme(context.get(), app_scheme.data(), serve_page, &shell, nullptr);
    webkit_web_context_register_uri_scheme(context.get(), ipc_scheme.data(), serve_ipc, &shell, nullptr);

    // With no certificate configured this is skipped, and the website is held to the system's
    // usual TLS checks.
    if (!config.website_certificate_pem.empty()) {
        GError* pem_error = nullptr;
        const ObjectRef<GTlsCertificate> certificate(
            g_tls_certificate_new_from_pem(config.website_certificate_pem.c_str(), -1, &pem_error));
        const ErrorOwner pem_error_owned(pem_error);
        if (!certificate) {
            error = std::string("website certificate: ") + pem_error->message;
            return nullptr;
        }
        // The exception covers this certificate on this one host; other hosts still get normal
        // verification.
        webkit_web_context_allow_tls_certificate_for_host(context.get(), certificate.get(),
                                                          host_of(config.website_origin).c_str());
    }
#ifdef BRELIX_SHELL_AUTOMATION
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(automation_started), &shell);
    constexpr gboolean automated = TRUE;
#else
    constexpr gboolean automated = FALSE;
#endif

    const ObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string page_pattern = std::string(app_origin) + "/*";
    const char* const allowed_pages[] = {page_pattern.c_str(), nullptr};
    // The script contains the token, so it is limited to the top frame and to app pages: the news
    // frame does not receive it. Running at document start puts window.brelix in place before the
    // page's own code looks for it.
    const Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(bridge_script(shell.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed_pages, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());

    const ObjectRef<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE,
        "media-playback-requires-user-gesture", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE,
        // Compositing costs about a fifth of the window's memory; this small page animates
        // little and draws well without it.
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));
    // The settings flag alone does not let the music start without a click; the policy does.
    const ObjectRef<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    // The view takes its own references to all of these; ours go at the end of this scope. It is
    // born floating, and the window's container takes it.
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                        content.get(), "settings", settings.get(), "website-policies", policies.get(),
                                        "is-controlled-by-automation", automated, nullptr));
}

}  // namespace

Result<int> run_window(const std::shared_ptr<app::App>& app, const ShellConfig& config) {
    g_set_prgname(window_config::application_id.data());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(window_config::title.data());

    Shell shell;
    shell.app = app;
    shell.policy = content_security_policy(config.website_origin);
    shell.website_prefix = config.website_origin + "/";
    shell.loop = std::make_shared<LoopState>();
    auto token = new_token();
    if (!token) return fail(token.error());
    shell.token = std::move(token).value();

    std::string error;
    shell.view = build_view(shell, config, error);
    if (!shell.view) return fail(error);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_widget_set_name(shell.window, window_config::label.data());
    gtk_window_set_role(window, window_config::label.data());
    gtk_window_set_title(window, window_config::title.data());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(GTK_WIDGET(shell.view), window_config::width, window_config::height);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));

    gtk_drag_dest_unset(GTK_WIDGET(shell.view));  // files dropped on the window go nowhere
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), &shell);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(load_changed), &shell);
    g_signal_connect(shell.view, "create", G_CALLBACK(refuse_new_view), &shell);
    g_signal_connect(shell.view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
    g_signal_connect(shell.view, "button-press-event", G_CALLBACK(button_press), &shell);
    g_signal_connect(shell.view, "button-release-event", G_CALLBACK(button_release), &shell);
    g_signal_connect(shell.window, "key-press-event", G_CALLBACK(window_key), nullptr);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(window_destroyed), nullptr);

    app->request_exit = [loop = shell.loop](int code) {
        loop->exit_code = code;
        if (!loop->running) std::_Exit(code);
        post_to_main([] { gtk_main_quit(); });
    };

    webkit_web_view_load_uri(shell.view, start_page.data());
    gtk_widget_show_all(shell.window);
    gtk_window_present(window);

    shell.loop->running = true;
    gtk_main();
    shell.loop->running = false;
    return shell.loop->exit_code.load();
}

}  // namespace brelix::shell
