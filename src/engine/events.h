// The event types a machine raises and the messages its owners match.
//
// Every event of a machine reaches its owner as (type, message) texts: the
// scheduler, the page sessions' event tick, the update display and ps5x-run
// all match on these. They are the system's own texts and never change
// spelling; write them from here, never again as literals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ps5x::engine::events {

// Life of a machine.
inline constexpr std::string_view kStart = "Start";
inline constexpr std::string_view kDone = "Done";  // message: last HTTP status code
inline constexpr std::string_view kAborted = "Aborted";
inline constexpr std::string_view kSyntaxError = "SyntaxError";
inline constexpr std::string_view kTrace = "Trace";

// What a script asks of its owner.
inline constexpr std::string_view kOutput = "Output";  // message: a chunk of page output
inline constexpr std::string_view kNotify = "Notify";
inline constexpr std::string_view kDump = "Dump";
inline constexpr std::string_view kThread = "Thread";  // message: the child's script file
inline constexpr std::string_view kHalt = "Halt";      // message: "all" or a word
inline constexpr std::string_view kHaltAll = "all";    // compared without case
inline constexpr std::string_view kShutdown = "Shutdown";
inline constexpr std::string_view kSql = "SQL";

// HTTP requests.
inline constexpr std::string_view kHttpGet = "HttpGET";  // message: the URL
inline constexpr std::string_view kHttpPost = "HttpPOST";
inline constexpr std::string_view kHttpHead = "HttpHEAD";
inline constexpr std::string_view kHttpStart = "HttpStart";
inline constexpr std::string_view kHttpOpen = "HttpOpen";
inline constexpr std::string_view kHttpHeader = "HttpHeader";
inline constexpr std::string_view kHttpData = "HttpData";  // message: bytes [" (" percent "%)"]
inline constexpr std::string_view kHttpDone = "HttpDone";
inline constexpr std::string_view kHttpClose = "HttpClose";
inline constexpr std::string_view kHttpMoved = "HttpMoved";
inline constexpr std::string_view kHttpError = "HttpError";
inline constexpr std::string_view kHttpTimeOut = "HttpTimeOut";

// Http.ErrorCode after a request that timed out, and the reason its
// "HttpError" gives ("888: Time Out.").
inline constexpr std::string_view kTimeOutCode = "888";
inline constexpr std::string_view kTimeOutReason = "Time Out.";

// Http.ErrorCode after a request the machine would not make or a relocation
// it would not follow (to the program's own server, from outside to this
// machine or the local network, to a scheme other than http and https), and
// after a relocation past kMaxRelocations; "HttpError" gives the reason.
inline constexpr int kRefusedCode = 886;
inline constexpr int kTooManyRelocationsCode = 887;
inline constexpr std::string_view kOwnServerReason = "Refused: the program's own server";
inline constexpr std::string_view kLocalFromOutsideReason = "Refused: a relocation from outside to a local address";
inline constexpr std::string_view kSchemeReason = "Refused: a relocation to a scheme other than http or https";
inline constexpr std::string_view kTooManyRelocationsReason = "Too many relocations";

// Http.ErrorCode after an answer larger than a request may keep in memory
// (the reason names the bound in MiB: "889: Answer larger than 32 MiB.").
inline constexpr std::string_view kTooLargeCode = "889";

// True for the two events that end a machine: "Done" and "Aborted".
constexpr bool IsEndEvent(std::string_view type) { return type == kDone || type == kAborted; }

// The line an event makes in the activity log (and in ps5x-run --events):
// "PARENT.ID>>> TYPE (MESSAGE)", the ids in decimal.
inline std::string LogLine(int32_t parentId, int32_t machineId, std::string_view type, std::string_view message) {
  std::string line = std::to_string(parentId) + "." + std::to_string(machineId) + ">>> ";
  line.append(type).append(" (").append(message).append(")");
  return line;
}

}  // namespace ps5x::engine::events
