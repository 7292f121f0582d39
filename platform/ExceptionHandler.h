#pragma once

// One process-wide object: while it exists, an exception that nobody catches is logged with its
// message before the process ends, and a write to a connection that the peer has closed is an
// error for the writer (EPIPE) instead of a signal that ends the process.
class CExceptionHandlerEx {
public:
    CExceptionHandlerEx();
    ~CExceptionHandlerEx();
    CExceptionHandlerEx(const CExceptionHandlerEx&) = delete;
    CExceptionHandlerEx& operator=(const CExceptionHandlerEx&) = delete;
};
