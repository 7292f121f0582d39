#include <windows.h>
// After windows.h: the shell's and COM's headers need its types.
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include <boost/system/error_code.hpp>

#include "Common/Base/LaunchableUrl.h"
#include "Common/Base/StringConv.h"
#include "platform/AppLogInternal.h"
#include "platform/BrowserApi.h"

namespace {

constexpr DWORD kLaunchWindowMs = 1000;

std::string SystemText(DWORD code) {
    return boost::system::system_category().message(static_cast<int>(code));
}

// The browser must not inherit the helper's standard handles: whoever reads the helper's output
// (the agent, a pipe of a test) would otherwise wait for the browser to end as well.
void MakeStandardHandlesNonInheritable() {
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
        }
    }
}

// The shell asks for COM on the calling thread (an IPC thread here); initialised for the call
// and given back after it, when this call was the one that initialised it.
class ComForThisThread {
public:
    ComForThisThread()
        : initialised(SUCCEEDED(
              ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComForThisThread() {
        if (initialised) {
            ::CoUninitialize();
        }
    }
    ComForThisThread(const ComForThisThread&) = delete;
    ComForThisThread& operator=(const ComForThisThread&) = delete;

private:
    bool initialised;
};

}  // namespace

ResultCode BrowserApiLaunchDefault(bool /*useEmbedded*/, const std::wstring& /*profile*/,
                                   const std::string& /*arguments*/, const std::string& url) {
    if (!IsLaunchableUrl(url)) {
        LOG_ERROR("BrowserApiLaunchDefault", "Refusing to open a URL that is not absolute http(s)");
        return RuntimeResult::kLaunchRefused;
    }
    MakeStandardHandlesNonInheritable();
    const ComForThisThread com;
    const std::wstring target = NarrowToWide(url);

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialog on a desktop nobody may be watching; DDE conversations finished before the
    // call returns, as this thread runs no message loop.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        const DWORD error = ::GetLastError();
        LOG_ERROR("BrowserApiLaunchDefault", "Cannot start the default browser: %s",
                  SystemText(error).c_str());
        return RuntimeResult::kLaunchFailed;
    }
    if (info.hProcess == nullptr) {
        return RuntimeResult::kSuccess;  // handed to a running browser or through DDE
    }
    ResultCode result = RuntimeResult::kSuccess;
    if (::WaitForSingleObject(info.hProcess, kLaunchWindowMs) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        if (::GetExitCodeProcess(info.hProcess, &exitCode) && exitCode != 0) {
            LOG_ERROR("BrowserApiLaunchDefault", "The default browser failed with status %u",
                      static_cast<unsigned>(exitCode));
            result = RuntimeResult::kLaunchFailed;
        }
    }
    ::CloseHandle(info.hProcess);
    return result;
}
