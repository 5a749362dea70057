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
// report, when given, is the sink's own form for LogAndEcho: it keeps the
// line as sink does and writes it to standard error itself (the activity
// monitor echoes what it keeps, so LogAndEcho must not write it again).
void SetLogSink(std::function<void(std::string_view)> sink, std::function<void(std::string_view)> report = {});
// Log(), and standard error too when a sink takes the log: for lines a user
// must see even when they come before the activity monitor opens or while
// it is closed. Written to standard error once either way.
void LogAndEcho(std::string_view line);

// The signal of a failure that is otherwise swallowed: BEL on the terminal
// (when standard error is one) and a log line naming where it happened.
void Beep(std::string_view where, int times = 1);

}  // namespace ps5x::platform
