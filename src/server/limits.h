// The local server's limits and fixed numbers, in one place.
//
// Every bound that protects the program from a browser (or from a page of
// another site that makes the browser talk to us) and every number the
// server keeps is named here. Where a number is the system's own (the
// request buffer, the ports) the comment says so; the others were chosen for
// this program and say why. The sockets' own time-outs (a client that takes
// no bytes, the linger at close) are the OS layer's: platform/socket.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ps5x::server {

// ---- Ports ---------------------------------------------------------------------

// The server listens on kBasePort plus a random 0 to kPortSpread - 1 (the
// system's own range).
inline constexpr uint16_t kBasePort = 64000;
inline constexpr uint16_t kPortSpread = 1000;
// Random ports of that range tried before any free port is taken: another
// program may hold the port drawn.
inline constexpr int kPortTries = 5;

// ---- One request -----------------------------------------------------------------

// Bytes of one request read at most (the system's own: one read of 16 KiB).
inline constexpr size_t kRequestBufferSize = 16'384;
// How long a POST body that did not come with its header may take to arrive:
// a client that sends nothing does not hold its thread longer.
inline constexpr int kRequestTimeoutMs = 10'000;
// How long the header may take to arrive. A browser sends its header at once
// (only a connection it opened ahead of need waits, and the browser opens
// another when that one is cut); a local program that opens connections and
// sends nothing must not hold threads for long.
inline constexpr int kHeaderTimeoutMs = 3'000;

// A query name indexes array elements ("item[3]", "item.3]") below this
// bound only: the variable store creates every element up to an index it is
// given, and a name such as "x[999999]" from any page the browser shows
// would make the main thread build a million of them. Pairs beyond it are
// dropped.
inline constexpr int32_t kMaxQueryElementIndex = 1024;
// A query name has at most this many components ("a.b[2].c" has four): the
// store builds one node per component, with every full name spelled out, so
// a name of thousands of dots costs seconds of the main thread. Real form
// fields use two or three.
inline constexpr int kMaxQueryNameComponents = 16;

// ---- Connection threads ------------------------------------------------------------

// Idle connection threads kept for reuse: enough for a browser's bursts of
// pictures and a few pages at once without starting threads; each idle one
// holds only its stack.
inline constexpr int kThreadCacheSize = 32;
// Connection threads at once; further clients wait in the kernel's backlog
// until one is free, so a flood of connections cannot exhaust the process.
inline constexpr int kMaxConnectionThreads = 256;
// Connections of one client address still waiting for their request with
// nothing to read. A browser has a few at once (six per host, and some
// opened ahead of need); when one more comes, the client's connection that
// has waited longest is cut. So a local program that opens hundreds of
// connections and sends nothing holds only this many threads, and a real
// request, whose header comes at once, is served without waiting for their
// deadline. A connection whose request has arrived and only waits for its
// thread to read it (many clients at once on a busy machine) is not
// waiting for anything from its client, and is never cut.
inline constexpr int kMaxReadingPerClient = 16;

// ---- Script pages ------------------------------------------------------------------

// How often a connection whose page is running and has nothing to send looks
// whether its browser is still there. A page whose browser has gone is
// aborted with every machine it started, so that a closed tab frees its
// machine slots at once instead of when its sources have answered.
inline constexpr int kClientCheckMs = 200;

}  // namespace ps5x::server
