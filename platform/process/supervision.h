// What a supervisor needs from the process: readiness for systemd's
// Type=notify, and the stop signals honoured also as PID 1 in a container.
#pragma once

namespace platform {

/// Sends "READY=1" to the datagram socket named by NOTIFY_SOCKET (a path, or
/// "@name" for the abstract namespace), as systemd's sd_notify protocol
/// says. Without NOTIFY_SOCKET it does nothing and returns false; it also
/// returns false when the message cannot be sent.
bool NotifyReady();

/// Makes interrupt, terminate and hang-up end the process at once, also as
/// PID 1 of a PID namespace (a container), where the kernel drops those
/// signals while their disposition is the default. There, each of the three
/// whose disposition is the default gets a handler that exits with status
/// 128 + the signal's number. Anywhere else nothing changes: the default
/// disposition ends the process by the signal, and a signal the process was
/// started with ignored stays ignored.
void HonourStopSignals();

}  // namespace platform
