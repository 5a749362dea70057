// HTTP and form commands of the machine thread.
#include "engine/machine_thread.h"

namespace ps5x::engine {

// These keywords keep their place in the dispatch; they fail until the
// requests are wired to the machine's HTTP client.
bool TMachineThread::HttpGetCommand() { return false; }
bool TMachineThread::HttpPostCommand() { return false; }
bool TMachineThread::HttpHeadCommand() { return false; }
bool TMachineThread::ParseForm() { return false; }
bool TMachineThread::SubmitForm() { return false; }

}  // namespace ps5x::engine
