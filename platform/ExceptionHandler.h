#pragma once

// One process-wide object: while it exists, an exception that nobody catches is logged with its
// message before the process ends.
class CExceptionHandlerEx {
public:
    CExceptionHandlerEx();
    ~CExceptionHandlerEx();
    CExceptionHandlerEx(const CExceptionHandlerEx&) = delete;
    CExceptionHandlerEx& operator=(const CExceptionHandlerEx&) = delete;
};
