#pragma once
// The WebView2 COM interfaces the Windows window uses, declared here because the SDK is not
// available to this build. Only these interfaces, and in each only the methods up to the last one
// the window calls: a method's place in its vtable is its identity, so every slot below is
// declared, in the SDK's order, with the SDK's names. Interfaces never change once released;
// later ones extend them (ICoreWebView2Settings3 extends 2, which extends the first).
//
// Follows the interfaces as released in WebView2 SDK 1.0.864.35 (the first with
// ICoreWebView2Settings3), every one unchanged since. Checked interface by interface:
//   [sdk]  IID and method order read in a recent SDK's MIDL-generated WebView2.h (one that
//          defines up to ICoreWebView2_22): ICoreWebView2, ICoreWebView2Settings, 2 and 3,
//          ICoreWebView2WebResourceRequestedEventArgs, ...WebResourceRequest,
//          ...WebResourceResponse, ...WebResourceRequestedEventHandler,
//          ...WebMessageReceivedEventArgs, ...WebMessageReceivedEventHandler.
//   [copy] IID and method order read in a published verbatim extract of SDK 1.0.4258.31's
//          WebView2.h, whose ICoreWebView2 and ICoreWebView2Settings match [sdk] exactly:
//          ICoreWebView2Environment, ...EnvironmentOptions, ...Controller,
//          ...CreateCoreWebView2EnvironmentCompletedHandler,
//          ...CreateCoreWebView2ControllerCompletedHandler, ...NewWindowRequestedEventArgs,
//          ...NewWindowRequestedEventHandler.
//   [agree] Not read in the SDK's own header here; IID and order as several independent public
//          copies give them, all agreeing: ...NavigationStartingEventArgs,
//          ...NavigationStartingEventHandler, ...ProcessFailedEventHandler. Since read in two
//          MIDL-generated extracts of WebView2.h too (IIDs, the arguments' seven getters and
//          setters in this order, each handler's one Invoke(sender, args)), which agree.
// To check on a machine with the SDK: compile this header beside WebView2.h in a scratch file
// and compare each __uuidof and each method's vtable index (see docs/windows.md).
//
// Not publicly documented, and marked where used: the runtime's internal entry point
// (runtime.cpp). AddScriptToExecuteOnDocumentCreated is called without a completion handler,
// as Microsoft's own samples do; the reference does not say in words that null is allowed.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace brelix::shell::webview2 {

struct EventRegistrationToken {
    std::int64_t value;
};

enum WebResourceContext : int { web_resource_context_all = 0 };

// IIDs in the SDK's spelling. Each is used to answer QueryInterface on the handlers we implement
// and to ask the runtime's objects for a later interface.
inline constexpr GUID iid_environment{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID iid_environment_options{
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
inline constexpr GUID iid_environment_completed{
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID iid_controller_completed{
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID iid_controller{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID iid_webview{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID iid_settings{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr GUID iid_settings2{0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
inline constexpr GUID iid_settings3{0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr GUID iid_resource_requested_args{
    0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
inline constexpr GUID iid_resource_request{
    0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
inline constexpr GUID iid_resource_response{
    0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
inline constexpr GUID iid_resource_requested_handler{
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID iid_message_received_args{
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr GUID iid_message_received_handler{
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID iid_new_window_args{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr GUID iid_new_window_handler{
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID iid_navigation_starting_args{
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr GUID iid_navigation_starting_handler{
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID iid_process_failed_handler{
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse : IUnknown {};     // [sdk] only handed back to the runtime
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {};  // never read: any failure ends the page

// [copy] Slots 3..7; the window calls 3 and 4.
struct ICoreWebView2Environment : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent_window, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status_code,
                                                                LPCWSTR reason_phrase, LPCWSTR headers,
                                                                ICoreWebView2WebResourceResponse** response) = 0;
};

// [copy] Implemented by the window: slots 3..10.
struct ICoreWebView2EnvironmentOptions : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// [copy] Implemented by the window.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, ICoreWebView2Environment* environment) = 0;
};

// [copy] Implemented by the window.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, ICoreWebView2Controller* controller) = 0;
};

// [copy] Slots 3..25; the window calls 4, 6, 23, 24 and 25.
struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;                                   // 3
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;                                    // 4
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                                       // 5
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                                        // 6
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;                                 // 7
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;                                  // 8
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) = 0;      // 9
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;               // 10
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;             // 11
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;                                          // 12
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) = 0;     // 13
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;              // 14
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) = 0;               // 15
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;                        // 16
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) = 0;              // 17
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;                       // 18
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) = 0;  // 19
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;           // 20
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                                 // 21
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                                  // 22
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                            // 23
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                                        // 24
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;                      // 25
};

// [sdk] Slots 3..20; the window calls the setters it names in webview.cpp.
struct ICoreWebView2Settings : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;                 // 3
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;                  // 4
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;             // 5
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;              // 6
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;   // 8
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;              // 9
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;               // 10
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;              // 11
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;               // 12
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;   // 13
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;    // 14
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;           // 15
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;            // 16
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;            // 17
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;             // 18
    virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;       // 19
    virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;        // 20
};

// [sdk] Slots 21..22, declared for the order only.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
    virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) = 0;  // 21
    virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) = 0;  // 22
};

// [sdk] Slots 23..24; the window calls 24.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
    virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL*) = 0;  // 23
    virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL) = 0;   // 24
};

// [sdk] Slots 3..5; the window calls 3 and 5.
struct ICoreWebView2WebResourceRequest : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;        // 3
    virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;        // 4
    virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;  // 5
};

// [sdk] Slots 3..5; the window calls 3 and 5.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;     // 3
    virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;   // 5
};

// [sdk] Slots 3..4; the window calls both.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;             // 3
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* message) = 0;  // 4
};

// [copy] Slots 3..6; the window calls 6.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                 // 3
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) = 0;   // 4
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;            // 6
};

// [agree] Slots 3..8; the window calls 3 and 8.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;            // 3
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;      // 4
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;         // 5
    virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;               // 7
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;         // 8
};

// The event handlers the window implements: one Invoke each, after IUnknown. [sdk] for the web
// resource and web message handlers, [copy] for new windows, [agree] for the other two.
template <class Args>
struct EventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, Args* args) = 0;
};
using ICoreWebView2WebResourceRequestedEventHandler = EventHandler<ICoreWebView2WebResourceRequestedEventArgs>;
using ICoreWebView2WebMessageReceivedEventHandler = EventHandler<ICoreWebView2WebMessageReceivedEventArgs>;
using ICoreWebView2NewWindowRequestedEventHandler = EventHandler<ICoreWebView2NewWindowRequestedEventArgs>;
using ICoreWebView2NavigationStartingEventHandler = EventHandler<ICoreWebView2NavigationStartingEventArgs>;
using ICoreWebView2ProcessFailedEventHandler = EventHandler<ICoreWebView2ProcessFailedEventArgs>;

// [sdk] Slots 3..57; the window calls 3, 5, 7, 17, 25, 27, 32, 34, 44, 55 and 57. Handlers of
// events it does not use are plain IUnknown pointers here (the same in the vtable).
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                         // 4
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                           // 5
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;                  // 6
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                             EventRegistrationToken*) = 0;              // 7
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;            // 8
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken*) = 0;       // 9
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;                // 10
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) = 0;        // 11
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;                 // 12
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) = 0;       // 13
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;                // 14
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventRegistrationToken*) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;           // 16
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                                  EventRegistrationToken*) = 0;              // 17
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;            // 18
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken*) = 0;  // 19
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;           // 20
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) = 0;       // 21
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;                // 22
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventRegistrationToken*) = 0;       // 23
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;                // 24
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                                        EventRegistrationToken*) = 0;                              // 25
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;                            // 26
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) = 0;  // 27
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;                      // 28
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;                        // 29
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* handler) = 0;          // 30
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                                                // 31
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) = 0;                                   // 32
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) = 0;                                 // 33
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                             EventRegistrationToken*) = 0;    // 34
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;  // 35
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters,
                                                                 IUnknown* handler) = 0;                         // 36
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;                                      // 37
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;                                                  // 38
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;                                               // 39
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                                              // 40
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                                           // 41
    virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event, IUnknown** receiver) = 0;  // 42
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                                // 43
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                             EventRegistrationToken*) = 0;               // 44
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) = 0;             // 45
    virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*, EventRegistrationToken*) = 0;  // 46
    virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) = 0;           // 47
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;                              // 48
    virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;          // 49
    virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;                      // 50
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;                                          // 51
    virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown*,
                                                                           EventRegistrationToken*) = 0;    // 52
    virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) = 0;  // 53
    virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) = 0;                             // 54
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                               EventRegistrationToken*) = 0;                       // 55
    virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) = 0;                     // 56
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;  // 57
};

// The loader's documented entry point (WebView2Loader.dll of the SDK), when a tester puts that
// file beside the executable.
using CreateEnvironmentWithOptions =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The runtime's own entry point, in EBWebView\<arch>\EmbeddedBrowserWebView.dll of a runtime
// folder. NOT publicly documented: its shape (a flag, the runtime's kind, then the loader's last
// three arguments) is the one the open reimplementations of the loader use.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(
    BOOL check_running_instance, int runtime_kind, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace brelix::shell::webview2
