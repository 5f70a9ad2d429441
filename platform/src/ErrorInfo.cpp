// Per-thread error information: the message that goes with the failure code a binary call
// returned on this thread, so that a message raised inside a component reaches the caller's
// exception. Fail fast lives here too: it is the other half of what the boundary does.
#include <cstdio>
#include <cstdlib>

#include "Platform/abi.h"

namespace Platform::abi {
namespace {

struct ThreadErrorInfo {
    HRESULT code = S_OK;
    HSTRING message = nullptr;
    ~ThreadErrorInfo() { WindowsDeleteString(message); }
};

thread_local ThreadErrorInfo t_errorInfo;

}  // namespace

void PlatformSetErrorInfo(HRESULT code, HSTRING message) noexcept {
    HSTRING copy = nullptr;
    WindowsDuplicateString(message, &copy);
    WindowsDeleteString(t_errorInfo.message);
    t_errorInfo.code = code;
    t_errorInfo.message = copy;
}

HSTRING PlatformTakeErrorInfo(HRESULT code) noexcept {
    HSTRING message = nullptr;
    if (t_errorInfo.code == code) {
        message = t_errorInfo.message;
        t_errorInfo.message = nullptr;
    }
    WindowsDeleteString(t_errorInfo.message);
    t_errorInfo.message = nullptr;
    t_errorInfo.code = S_OK;
    return message;
}

void PlatformFailFast(HRESULT code, const char* what) noexcept {
    std::fprintf(stderr, "fail fast: 0x%08X %s\n", static_cast<unsigned>(code), what ? what : "");
    std::fflush(stderr);
    std::abort();
}

}  // namespace Platform::abi
