// The engine's limits and fixed timings, in one place.
//
// Every bound that protects a machine (and the process) from a hostile page or
// a runaway script, and every interval the machines and the scheduler keep,
// is named here. Where a number is the system's own (the WHILE guard's count,
// the default time-out) the comment says so; the others were chosen for this
// program and say why.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ps5x::engine {

// ---- Values ----------------------------------------------------------------

// Largest value (in bytes) the engine builds or stores. A statement whose
// result would pass it fails, as any other failed statement does, so that
// `x := x + x;` in a loop or FOR( building a huge text ends in a reported
// failure, not in the process running out of memory. Large enough for every
// page and text a script builds, and the bound on a download into a file.
inline constexpr size_t kMaxValueSize = size_t(512) << 20;

// Bound on nested evaluations on one thread (an EVAL( of a variable that holds
// an EVAL( of itself, deeply nested function calls). Deeper evaluations yield
// the empty text instead of exhausting the thread's stack; 32 levels fit in a
// 256 KiB stack with room to spare, and real scripts stay below five.
inline constexpr int kMaxEvaluationDepth = 32;

// A script that names an element far beyond the end of an array would make the
// store create every element up to it. Indexes at or above this bound are not
// created (the write is dropped, a read finds nothing).
inline constexpr int32_t kMaxElementIndex = 1 << 20;

// XMLITEMS( makes at most this many elements (the first ones of the
// document). Most feeds hold tens or hundreds of items, a large board's whole
// listing about ten thousand (a 20 MB feed of 2 KB postings: 9 408), and all
// of those must show; a hostile one with hundreds of thousands of "<item"
// markers would otherwise make as many rows, each run through the adapter,
// and hold its source's machine for minutes.
inline constexpr int32_t kMaxMarkupItems = 20'000;

// SIMILAR(, MATCHVALUE( and MATCHCAPTION(: texts longer than this are never
// similar (score 0), which also bounds the work of one comparison; a match
// needs a score above kMatchScoreAbove (both the system's own numbers).
inline constexpr size_t kMaxSimilarityLength = 255;
inline constexpr int kMatchScoreAbove = 66;

// ---- Statements --------------------------------------------------------------

// WHILE's deadlock guard: a WHILE evaluation whose operand values are the same
// as the machine's previous one for more than this many times in a row is
// treated as false (the system's own count: such a loop runs 1001 times).
inline constexpr int32_t kWhileGuardRepeats = 1000;

// SLEEP without a number waits this long (the system's own default).
inline constexpr uint32_t kDefaultSleepMs = 1000;

// Preparing a script looks at the machine's abort request once per this many
// lines (a few milliseconds of work), so that even a script of many megabytes
// answers an abort well within a second. The loops of the built-in functions
// look at it on every pass.
inline constexpr uint32_t kPreparePollLines = 4096;

// CALL keeps the program lines it prepared from the last few files a machine
// called (up to this many, each of at most this many bytes), to use them again
// while a file's text is unchanged: adapters call their helper files once per
// row of a page, a dozen of them at most. Small scripts per machine: at most
// 1 MiB of text (and its lines) each.
inline constexpr size_t kCallCacheFiles = 16;
inline constexpr size_t kCallCacheTextLimit = 64 * 1024;

// ---- HTTP commands -----------------------------------------------------------

// Inactivity time-out of a request when neither Http.TimeOut nor
// Socket.TimeOut gives one (the system's own default).
inline constexpr int32_t kDefaultHttpTimeoutMs = 10000;
// The interval a time-out timer is made with before a request sets its own.
inline constexpr uint32_t kTimerDefaultIntervalMs = 1000;
// Whole-answer deadline of an HTTP command: a site that keeps sending a byte
// now and then defeats the inactivity time-out, so every command (its
// relocations included) ends this long after it began, with the time-out's
// error. A shorter inactivity time-out of the script shortens it too.
inline constexpr int32_t kHttpAnswerDeadlineMs = 60000;
// Whole-answer deadline of a download into the file of Http.Filename, in
// place of kHttpAnswerDeadlineMs: an update of tens of MiB over a slow line
// (a 1 Mbit/s line brings 200 MiB in about half an hour) must not fail for
// taking longer than a results page may, and the script's inactivity
// time-out does not shorten it. It still ends a site that drips a download
// for ever; the inactivity time-out applies as to any request.
inline constexpr int32_t kHttpDownloadDeadlineMs = 30 * 60 * 1000;
// Largest body a request keeps in memory: far above any real results page
// or feed, and small enough that a site sending an endless or enormous
// answer costs the process little. A body kept for Http.Source alone ends
// the request past it with kTooLargeCode (engine/events.h). A body saved
// into the file of Http.Filename streams to the file past it (memory holds
// at most this much of it at a time, and Http.Source is then empty); the
// file is bounded by the value bound instead (kMaxValueSize).
inline constexpr size_t kMaxSourceBodySize = size_t(32) << 20;
// How often a running request looks at the machine's abort request while it
// waits: an abort reaches a request that receives nothing (a site that has
// stopped sending) within this long.
inline constexpr uint32_t kAbortWatchMs = 100;
// Delay between a relocation answer and the machine's own retry (the
// system's own: the client is given that long to start following it).
inline constexpr uint32_t kRelocationDelayMs = 50;
// Relocations one request follows; the next one ends it with an error. A
// site that relocates in a circle would otherwise hold its machine for ever;
// browsers give up at about this count too.
inline constexpr int kMaxRelocations = 20;

// ---- Scheduler and runner ----------------------------------------------------

// The scheduler's main-thread tick: at most one machine starts per tick.
inline constexpr uint32_t kScheduleTickMs = 100;
// Ordinary (not Priority) machines that run at once.
inline constexpr int32_t kDefaultMaxThreads = 4;
// Background machines (TMachineItem::Background) that run at once, beside
// the ordinary limit: a watched search and the one source it searches at a
// time.
inline constexpr int32_t kMaxBackgroundThreads = 2;
// How long an owner waits for the machine threads it aborted to end before it
// goes on without them (the runner at its end, a shutdown).
inline constexpr std::chrono::seconds kThreadEndWait{10};
// How long ps5x-run gives its machines after --timeout aborted them.
inline constexpr std::chrono::seconds kAbortGrace{5};

}  // namespace ps5x::engine
