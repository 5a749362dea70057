// MachineHttp: the HTTP side of one machine. HTTP.GET, HTTP.POST, HTTP.HEAD
// and FORM.SUBMIT make their request through it.
//
// A request is described by the machine's Http.* and Socket.* variables and
// answered into them; the machine follows relocations itself (carrying
// Http.Cookie) and guards each request with its own inactivity time-out and
// a deadline for the whole answer (kHttpAnswerDeadlineMs, or the inactivity
// time-out when that is shorter; kHttpDownloadDeadlineMs for a download into
// a file); both end it with the time-out's error. A body kept only for
// Http.Source is bounded by kMaxSourceBodySize, one saved into a file by the
// value bound; a larger answer ends the request with kTooLargeCode, and what
// it held is freed. Memory holds at most kMaxSourceBodySize of a body either
// way: a larger download streams to its file, and Http.Source is then empty. A
// request runs in four stages, each a method below: prepare (read the
// variables, set up the client, the time-out and the body file), send and
// wait (the first request), follow relocations (the retries), keep the body
// (the file of Http.Filename and Http.Source). Every step is reported as an
// event of the machine.
//
// Texts. A body that is text (platform/text_encoding.h says which) in another
// encoding than the product's is converted into product text before it
// becomes Http.Source, and Http.Charset names the encoding it was read in
// ("utf-8", "windows-1252", "euc-kr" ...; empty for a body that is not text,
// and when no answer came). The file of Http.Filename keeps the bytes as they
// came. A body sent gzip, deflate or br coded arrives undone from the client;
// the Content-Length it announced, the completeness of a body to be saved
// and the percentage of HttpData count the coded bytes.
//
// Ownership and threading. A machine's thread owns its MachineHttp and uses it
// on that thread only: the client and both timers are made there on the first
// request, and their handlers run while a request waits and serves the
// thread's messages, so no field needs a lock. Item().Aborted is the one thing
// another thread writes; it is read at every block of a body and before every
// relocation retry. Talking to the network, holding large bodies and writing
// files is the HTTP client's (platform/http_client.h): nothing here calls the
// operating system.
//
// Hand-over of a relocation. The client fires OnHeaderEnd for the relocation
// answer (its Set-Cookie lines reach Http.Cookie there), then
// OnLocationChange, which stores the new address in Http.URL, sets
// relocation_pending_ and starts the 50 ms relocation timer. The client goes
// on waiting until that timer aborts it; the aborted request is ignored
// (cancelled_) and the retry loop asks for Http.URL with Http.Cookie. A
// relocation that is refused (see OnLocationChange) aborts the request at
// once, reported as the refusal, and nothing is retried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ps5x::platform {
class EHttpError;
class HttpClient;
class Timer;
}  // namespace ps5x::platform

namespace ps5x::engine {

struct TMachineItem;

class MachineHttp {
 public:
  enum class Kind { kGet, kPost, kHead };
  // Raises one event of the machine (its thread's RaiseEvent).
  using EventSink = std::function<void(std::string_view eventType, const std::string& eventMessage)>;

  // item must outlive this object.
  MachineHttp(TMachineItem& item, EventSink raiseEvent);
  ~MachineHttp();
  MachineHttp(const MachineHttp&) = delete;
  MachineHttp& operator=(const MachineHttp&) = delete;

  // One request with its relocations. False only when setting it up or
  // keeping its body failed (the remote side never fails the statement).
  bool Request(Kind kind);

  // Status code of the last request's final answer, 0 before the first
  // request and from the start of each request until its header arrives.
  int StatusCode() const;

  // PEM file of the certificate authorities every machine's HTTPS requests
  // trust; empty (the default): the system's. Set before machines start.
  static void SetTrustedCAFile(std::string pemFile);
  // The port of the program's own server (0: none runs in this process).
  // No machine reaches it: a request to an address of this machine at that
  // port, or a relocation there, ends with Http.ErrorCode
  // events::kRefusedCode, checked at the URL and again at the address each
  // connection goes to once its name is resolved. Any thread, any time.
  static void SetOwnServerPort(uint16_t port);
  // The whole-answer deadline of a download into a file (0:
  // kHttpDownloadDeadlineMs), so that a test can see it end a download
  // without waiting half an hour. Any thread; not for the product itself.
  static void SetDownloadDeadlineMs(int32_t ms);
  // A copy of text with every CR LF pair removed (a lone CR or LF stays).
  static std::string StripLineBreaks(std::string_view text);

 private:
  // What the prepare stage read, for the later stages.
  struct Prepared {
    std::string parameters;  // Http.Parameters with spaces as "+"
    std::string fileName;    // Http.Filename as it was when the request began
    std::string nativeFile;  // its path at the file system ("" when none)
    std::string refusal;     // why it may not be written ("" when it may)
  };

  // The stages of Request.
  Prepared PrepareRequest();
  void SendAndWait(Kind kind, const Prepared& request);
  void FollowRelocations(Kind kind);
  bool KeepBody(const Prepared& request);

  void MakeClient();  // the client and both timers, on first use
  void StopTimers();
  void ReportError(const platform::EHttpError& e);
  // Where a request may go (see SetOwnServerPort and OnLocationChange): the
  // reason it may not go to url, or "" when it may.
  std::string_view Refusal(const std::string& url) const;
  // Ends the running request with a refusal of the machine's own.
  void Refuse(int code, std::string_view reason);
  // The refusal a request failed with at its connection, reported.
  void ReportFailure(const platform::EHttpError& e);

  // Handlers of the client and the timers.
  void OnHeaderEnd();
  void OnDocBegin();
  void OnDocData(const char* data, size_t n);
  void OnDocEnd();
  void OnLocationChange();
  void OnRelocationTimer();
  void OnTimeoutTimer();
  void OnAbortWatch();
  void EndTooLarge();

  std::string Eval(std::string_view expression);
  void SetVar(std::string_view name, std::string_view value);
  void Raise(std::string_view eventType, const std::string& eventMessage = {});

  TMachineItem& item_;
  EventSink raise_event_;

  std::unique_ptr<platform::HttpClient> client_;
  std::unique_ptr<platform::Timer> timeout_timer_;
  std::unique_ptr<platform::Timer> relocation_timer_;
  std::unique_ptr<platform::Timer> deadline_timer_;     // the whole answer's
  std::unique_ptr<platform::Timer> abort_watch_timer_;  // looks at Item().Aborted
  size_t body_limit_ = 0;                               // bytes the running command may receive
  bool cancelled_ = false;                              // the machine itself aborted the request
  bool relocation_pending_ = false;                     // a relocation is to be asked for
  int relocations_ = 0;                                 // followed by the running command
  bool body_too_large_ = false;                         // the body passed the value bound
  int64_t bytes_received_ = 0;                          // body bytes of the running command
  int32_t content_length_ = 0;                          // of the last response header, 0: none
  std::string content_type_;                            // of the last response header
  bool content_coded_ = false;                          // the last response came gzip/deflate/br coded
};

}  // namespace ps5x::engine
