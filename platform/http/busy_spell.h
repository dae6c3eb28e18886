// The requests of one busy spell of a connection: from the first bytes of a
// request until nothing more has arrived (the connection parks again) or the
// connection ends. The spell holds the thread's pooled buffers while it runs.
#pragma once

#include <memory>

#include "platform/http/connection_deadline.h"
#include "platform/http/connection_state.h"
#include "platform/net/transport.h"
#include "platform/runtime/task.h"

namespace platform {

struct ServingThread;

/// Serves the busy spell that a connection's next request began, whose
/// first bytes are in the input buffer of `state`, taken from the thread's
/// pool and handed back to it when the spell ends. Each
/// request goes through the phases of connection_deadline.h in order. True:
/// the connection is idle with nothing left to read. False: it ends (the peer
/// left, a deadline passed, a request asked to close or could not be parsed,
/// or a handler threw, which is logged).
Task<bool> ServeBusySpell(Transport& transport, ConnectionDeadline& deadline,
                          ServingThread& thread, std::unique_ptr<ConnectionState> state);

}  // namespace platform
