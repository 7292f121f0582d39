#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

// Runs ioContext until it stops, taking SIGINT and SIGTERM on the calling thread only, and only
// the first (Common/Base/StopSignals.h says why): it blocks them again and calls onStop, which
// ends the run. A signal that came before the call is taken as it starts. Afterwards the signals
// are ignored, so that the tool ends with its own exit status however many follow. The tool calls
// BlockStopSignals() at the start of main, before it starts any thread.
void RunUntilStopSignal(boost::asio::io_context& ioContext, const std::function<void()>& onStop);
