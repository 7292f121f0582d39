#include "platform/ExceptionHandler.h"

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "platform/AppLog.h"
#include "platform/ExceptionHandlerInternal.h"

namespace {

std::terminate_handler g_previous = nullptr;

// Runs when an exception leaves main or a thread function: log what it said, then end the process
// the way std::terminate would. The line is written here and now: the process ends before the
// log's thread would write a queued one.
[[noreturn]] void LogUncaughtException() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__,
                                 "Uncaught exception (%s): %s", typeid(e).name(), e.what());
        } catch (...) {
            LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__,
                                 "Uncaught exception of unknown type");
        }
    } else {
        LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__,
                             "Terminate called without an active exception");
    }
    std::abort();
}

}  // namespace

CExceptionHandlerEx::CExceptionHandlerEx() {
    g_previous = std::set_terminate(LogUncaughtException);
    platform_os::InstallFaultHandlers();
}

CExceptionHandlerEx::~CExceptionHandlerEx() {
    platform_os::RemoveFaultHandlers();
    std::set_terminate(g_previous);
}
