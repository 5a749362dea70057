// The program's activity log and its audible signal.
//
// Log() may be called from any thread. Lines go to the installed sink (the
// activity monitor or a tool's standard error); without a sink they go to
// standard error. The sink is called under a lock, one line at a time.
#pragma once

#include <functional>
#include <string_view>

namespace ps5x::platform {

void Log(std::string_view line);
void SetLogSink(std::function<void(std::string_view)> sink);

// The signal of a failure that is otherwise swallowed: BEL on the terminal
// (when standard error is one) and a log line naming where it happened.
void Beep(std::string_view where, int times = 1);

}  // namespace ps5x::platform
