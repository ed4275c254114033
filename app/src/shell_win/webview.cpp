// The WebView2 glue: the environment, the view's settings, the page served from the compiled-in
// assets through a resource filter on the app's own origin, the bridge over web messages, and
// the walls that keep the news frame and any other address away from it.

#include "host.hpp"
#include "web_messages.hpp"
#include "window.hpp"
#include "window_config.hpp"

#include "commands.hpp"
#include "platform/win32_text.hpp"

#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

namespace brelix::shell {

namespace {

namespace wv = webview2;
using app::platform::win32::narrow;
using app::platform::win32::widen;

// One COM object answering `Interface` (and IUnknown), freed with its last reference.
template <class Interface, const GUID& iid>
class ComObject : public Interface {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** out) override {
        if (wanted != IID_IUnknown && wanted != iid) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// A handler whose `Invoke` is a function. An exception never crosses into the runtime: it
// becomes E_FAIL.
template <class Interface, const GUID& iid, class... Params>
class Callback final : public ComObject<Interface, iid> {
public:
    explicit Callback(std::function<HRESULT(Params...)> run) : run_(std::move(run)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Params... params) override {
        try {
            return run_(params...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    std::function<HRESULT(Params...)> run_;
};

template <class Interface, const GUID& iid, class... Params>
ComRef<Interface> callback(std::type_identity_t<std::function<HRESULT(Params...)>> run) {
    return ComRef<Interface>(new Callback<Interface, iid, Params...>(std::move(run)));
}

template <class Args, const GUID& iid>
using EventCallback = Callback<wv::EventHandler<Args>, iid, wv::ICoreWebView2*, Args*>;

template <class Args, const GUID& iid>
ComRef<wv::EventHandler<Args>> on_event(std::function<HRESULT(wv::ICoreWebView2*, Args*)> run) {
    return ComRef<wv::EventHandler<Args>>(new EventCallback<Args, iid>(std::move(run)));
}

// A text the runtime handed over, freed as the documentation asks.
std::string take_text(LPWSTR text) {
    if (!text) return {};
    std::string out = narrow(text);
    ::CoTaskMemFree(text);
    return out;
}

LPWSTR task_copy(std::wstring_view text) {
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!copy) return nullptr;
    text.copy(copy, text.size());
    copy[text.size()] = L'\0';
    return copy;
}

// The options the environment is made with: the window's browser arguments, and nothing else.
class Options final : public ComObject<wv::ICoreWebView2EnvironmentOptions, wv::iid_environment_options> {
public:
    explicit Options(std::wstring version) : version_(std::move(version)) {}
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return (*value = task_copy(widen(window_config::browser_arguments))) ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return (*value = task_copy(L"")) ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    // The loader refuses a runtime older than this; the oldest release the declarations need
    // is enough, and a runtime found in the registry answers its own version.
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return (*value = task_copy(version_)) ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

private:
    std::wstring version_;
};

// From any thread: the message reaches the page through the window's queue, or nowhere once the
// window is gone.
void post_to_page(HWND window, const std::string& json) {
    auto text = std::make_unique<std::wstring>(widen(json));
    if (::PostMessageW(window, message_to_page, 0, reinterpret_cast<LPARAM>(text.get()))) text.release();
}

std::string response_headers(const PageResponse& answer) {
    std::string headers = "Content-Type: " + answer.content_type + "\r\nContent-Security-Policy: " + answer.policy +
                          "\r\nCache-Control: no-store";
    if (!answer.preload.empty()) headers += "\r\nLink: " + answer.preload;
    return headers;
}

HRESULT serve_page(Host& host, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
    wv::ICoreWebView2WebResourceRequest* raw_request = nullptr;
    if (FAILED(args->get_Request(&raw_request)) || !raw_request) return E_FAIL;
    const ComRef<wv::ICoreWebView2WebResourceRequest> request(raw_request);
    LPWSTR uri = nullptr;
    LPWSTR method = nullptr;
    request->get_Uri(&uri);
    request->get_Method(&method);
    const std::string address = take_text(uri);
    PageResponse answer = take_text(method) == "GET"
                              ? page_response(address, host.policy, web_app_origin)
                              : PageResponse{405, "text/plain; charset=utf-8", "not found", host.policy, {}};
    const ComRef<IStream> body(
        ::SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    if (!body) return E_OUTOFMEMORY;
    wv::ICoreWebView2WebResourceResponse* raw_response = nullptr;
    const HRESULT made = host.environment->CreateWebResourceResponse(
        body.get(), answer.status, answer.status == 200 ? L"OK" : L"Not Found", widen(response_headers(answer)).c_str(),
        &raw_response);
    if (FAILED(made)) return made;
    const ComRef<wv::ICoreWebView2WebResourceResponse> response(raw_response);
    return args->put_Response(response.get());
}

HRESULT receive_message(Host& host, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    LPWSTR message = nullptr;
    if (FAILED(args->get_Source(&source)) || FAILED(args->get_WebMessageAsJson(&message))) return S_OK;
    const std::string from = take_text(source);
    const WebMessageVerdict verdict = judge_web_message(take_text(message), from, web_app_origin, host.token);
    const HWND window = host.window;
    const std::uint64_t id = verdict.call.id;
    switch (verdict.kind) {
        case WebMessageVerdict::Kind::drop: return S_OK;
        case WebMessageVerdict::Kind::refuse:
            post_to_page(window, web_reply(id, app::Outcome{app::Outcome::Kind::error, verdict.error}));
            return S_OK;
        case WebMessageVerdict::Kind::run: break;
    }
    if (verdict.call.call.kind == IpcCall::Kind::window) {
        run_window_op(host, verdict.call.call.op);
        post_to_page(window, web_reply(id, app::Outcome{app::Outcome::Kind::json, "null"}));
        return S_OK;
    }
    app::EventSink events = [window](const app::Progress& progress) {
        post_to_page(window, web_event("progress", app::progress_json(progress)));
    };
    app::Reply reply = [window, id](app::Outcome outcome) { post_to_page(window, web_reply(id, outcome)); };
    app::dispatch(host.app, verdict.call.call.command, verdict.call.args_json, std::move(events), std::move(reply));
    return S_OK;
}

HRESULT cancel_unless(wv::ICoreWebView2NavigationStartingEventArgs* args,
                      const std::function<bool(const std::string&)>& allowed) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) return args->put_Cancel(TRUE);
    if (!allowed(take_text(uri))) return args->put_Cancel(TRUE);
    return S_OK;
}

// On a Release build the player gets no browser tools: no context menu, no dev tools, none of
// the browser's own keys (reload, find, print, zoom).
#ifdef NDEBUG
constexpr BOOL browser_tools = FALSE;
#else
constexpr BOOL browser_tools = TRUE;
#endif

void configure(wv::ICoreWebView2* view) {
    wv::ICoreWebView2Settings* raw = nullptr;
    if (FAILED(view->get_Settings(&raw)) || !raw) return;
    const ComRef<wv::ICoreWebView2Settings> settings(raw);
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(browser_tools);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    void* later = nullptr;
    if (SUCCEEDED(settings->QueryInterface(wv::iid_settings3, &later)) && later) {
        const ComRef<wv::ICoreWebView2Settings3> settings3(static_cast<wv::ICoreWebView2Settings3*>(later));
        settings3->put_AreBrowserAcceleratorKeysEnabled(browser_tools);
    }
}

HRESULT attach(Host& host, wv::ICoreWebView2Controller* controller) {
    wv::ICoreWebView2* raw_view = nullptr;
    if (FAILED(controller->get_CoreWebView2(&raw_view)) || !raw_view) return E_FAIL;
    controller->AddRef();
    host.controller.reset(controller);
    host.view.reset(raw_view);
    wv::ICoreWebView2* view = raw_view;
    configure(view);

    wv::EventRegistrationToken token{};
    Host* shared = &host;
    view->add_WebResourceRequested(
        on_event<wv::ICoreWebView2WebResourceRequestedEventArgs, wv::iid_resource_requested_handler>(
            [shared](wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
                return serve_page(*shared, args);
            })
            .get(),
        &token);
    view->AddWebResourceRequestedFilter(widen(std::string(web_app_origin) + "/*").c_str(),
                                        wv::web_resource_context_all);
    view->add_WebMessageReceived(
        on_event<wv::ICoreWebView2WebMessageReceivedEventArgs, wv::iid_message_received_handler>(
            [shared](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
                return receive_message(*shared, args);
            })
            .get(),
        &token);
    // Links leave the window only through the open_link command.
    view->add_NewWindowRequested(on_event<wv::ICoreWebView2NewWindowRequestedEventArgs, wv::iid_new_window_handler>(
                                     [](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
                                         return args->put_Handled(TRUE);
                                     })
                                     .get(),
                                 &token);
    // The top frame shows only the launcher's own page; frames only the website (the news).
    view->add_NavigationStarting(
        on_event<wv::ICoreWebView2NavigationStartingEventArgs, wv::iid_navigation_starting_handler>(
            [](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
                return cancel_unless(args, [](const std::string& uri) { return at_origin(uri, web_app_origin); });
            })
            .get(),
        &token);
    view->add_FrameNavigationStarting(
        on_event<wv::ICoreWebView2NavigationStartingEventArgs, wv::iid_navigation_starting_handler>(
            [shared](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
                return cancel_unless(args, [shared](const std::string& uri) {
                    return uri.starts_with(shared->website_prefix) || uri == "about:blank" || uri == "about:srcdoc";
                });
            })
            .get(),
        &token);
    view->add_ProcessFailed(on_event<wv::ICoreWebView2ProcessFailedEventArgs, wv::iid_process_failed_handler>(
                                [shared](wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs*) {
                                    end_with_message(*shared, page_stopped_text, exit_web_view_failed);
                                    return S_OK;
                                })
                                .get(),
                            &token);
    view->AddScriptToExecuteOnDocumentCreated(widen(bridge_script(host.token, Transport::web_message)).c_str(),
                                              nullptr);
    fit_web_view(host);
    controller->put_IsVisible(TRUE);
    return view->Navigate(widen(web_start_page).c_str());
}

}  // namespace

Status start_web_view(Host& host, const WebViewRuntime& runtime) {
    Host* shared = &host;
    auto environment_made = callback<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     wv::iid_environment_completed, HRESULT, wv::ICoreWebView2Environment*>(
        [shared](HRESULT result, wv::ICoreWebView2Environment* environment) -> HRESULT {
            if (FAILED(result) || !environment) {
                end_with_message(*shared,
                                 std::string(web_view_failed_text) +
                                     app::platform::win32::system_text(static_cast<DWORD>(result)) + ").",
                                 exit_web_view_failed);
                return S_OK;
            }
            environment->AddRef();
            shared->environment.reset(environment);
            auto controller_made = callback<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                            wv::iid_controller_completed, HRESULT, wv::ICoreWebView2Controller*>(
                [shared](HRESULT made, wv::ICoreWebView2Controller* controller) -> HRESULT {
                    if (FAILED(made) || !controller || FAILED(attach(*shared, controller)))
                        end_with_message(*shared,
                                         std::string(web_view_failed_text) +
                                             app::platform::win32::system_text(static_cast<DWORD>(made)) + ").",
                                         exit_web_view_failed);
                    return S_OK;
                });
            return environment->CreateCoreWebView2Controller(shared->window, controller_made.get());
        });
    // The browser's profile lives in the launcher folder: deleting that folder removes it all.
    const auto user_data = host.app->launcher_dir / L"WebView2";
    const ComRef<Options> options(new Options(runtime.version.empty() ? L"86.0.616.0" : widen(runtime.version)));
    return create_environment(runtime, user_data, options.get(), environment_made.get());
}

void fit_web_view(Host& host) {
    if (!host.controller) return;
    RECT client{};
    ::GetClientRect(host.window, &client);
    host.controller->put_Bounds(client);
}

void web_view_moved(Host& host) {
    if (host.controller) host.controller->NotifyParentWindowPositionChanged();
}

void deliver_to_page(Host& host, const std::wstring& message) {
    if (host.view) host.view->PostWebMessageAsJson(message.c_str());
}

void close_web_view(Host& host) {
    if (host.controller) host.controller->Close();
    host.view.reset();
    host.controller.reset();
    host.environment.reset();
}

}  // namespace brelix::shell
