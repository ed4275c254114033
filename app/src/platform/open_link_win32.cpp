#include "platform/win32_text.hpp"

#include "platform/open_link.hpp"

#include <objbase.h>
#include <shellapi.h>

namespace brelix::app::platform {

namespace {

// What ShellExecuteW's answer of 32 or less means. Those that are also system error codes take
// the system's text.
std::string shell_failure(INT_PTR code) {
    switch (code) {
        case 0: return "the system is out of memory or resources";
        case SE_ERR_SHARE: return "a sharing violation occurred";
        case SE_ERR_ASSOCINCOMPLETE: return "the handler registered for links is incomplete";
        case SE_ERR_DDETIMEOUT: return "the handler did not answer in time";
        case SE_ERR_DDEFAIL: return "the handler refused the link";
        case SE_ERR_DDEBUSY: return "the handler is busy";
        case SE_ERR_NOASSOC: return "no program is set to open links";
        case SE_ERR_DLLNOTFOUND: return "a library the handler needs was not found";
        default: return win32::system_text(static_cast<DWORD>(code));  // file or path not found, denied, bad format
    }
}

// COM for this call's thread, as ShellExecuteW asks of its callers (a handler may be a COM server
// that wants a single-threaded apartment). ole32 is loaded at the first link rather than linked:
// brelixctl's commands mostly never open one. A thread already in COM stays as it is.
class ComForCall {
public:
    ComForCall() {
        static const Calls calls = [] {
            Calls found;
            if (HMODULE library = ::LoadLibraryW(L"ole32.dll")) {  // never unloaded
                found.initialize = reinterpret_cast<decltype(found.initialize)>(
                    reinterpret_cast<void (*)()>(::GetProcAddress(library, "CoInitializeEx")));
                found.uninitialize = reinterpret_cast<decltype(found.uninitialize)>(
                    reinterpret_cast<void (*)()>(::GetProcAddress(library, "CoUninitialize")));
            }
            if (found.initialize == nullptr || found.uninitialize == nullptr) found = Calls{};
            return found;
        }();
        if (calls.initialize == nullptr) return;
        // S_OK or S_FALSE call for an uninitialize; RPC_E_CHANGED_MODE (a multi-threaded thread) not.
        if (SUCCEEDED(calls.initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
            uninitialize_ = calls.uninitialize;
    }
    ComForCall(const ComForCall&) = delete;
    ComForCall& operator=(const ComForCall&) = delete;
    ~ComForCall() {
        if (uninitialize_ != nullptr) uninitialize_();
    }

private:
    struct Calls {
        decltype(&::CoInitializeEx) initialize = nullptr;
        decltype(&::CoUninitialize) uninitialize = nullptr;
    };
    decltype(&::CoUninitialize) uninitialize_ = nullptr;
};

}  // namespace

Status open_in_browser(const std::string& address) {
    const std::wstring wide = win32::widen(address);
    const ComForCall com;
    const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const auto code = reinterpret_cast<INT_PTR>(result);
    if (code > 32) return {};
    return fail(shell_failure(code));
}

}  // namespace brelix::app::platform
