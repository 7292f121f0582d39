#include "tools/shared/RunUntilStopSignal.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "Common/Base/StopSignals.h"

void RunUntilStopSignal(boost::asio::io_context& ioContext, const std::function<void()>& onStop) {
    boost::asio::signal_set signals(ioContext, SIGINT, SIGTERM);
    signals.async_wait([&onStop](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        // No thread takes the ones that follow.
        BlockStopSignals();
        onStop();
    });
    // A signal still pending from before, blocked until now, reaches the set here.
    AcceptStopSignals();
    ioContext.run();
    BlockStopSignals();
    // The cleared set gives the signals their default action back: ignored from then on.
    signals.clear();
    IgnoreStopSignals();
}
