// What a supervisor needs from the process: readiness for systemd's
// Type=notify, the listening socket it may pass (socket activation), the
// stop signals honoured also as PID 1 in a container, and the graceful stop.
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

/// The listening socket systemd passed, as sd_listen_fds(3) reads
/// LISTEN_PID and LISTEN_FDS: descriptor 3 when LISTEN_PID names this
/// process and it is a listening TCP socket, made non-blocking and
/// close-on-exec; -1 otherwise. The variables are unset either way, so that
/// no child takes them for its own. Only the first passed socket is taken.
int PassedListeningSocket();

/// Makes SIGQUIT ask for a graceful stop, as it does of nginx: the first
/// one makes the returned descriptor (an eventfd) readable; a second one
/// takes SIGQUIT's default action at once, ending the process by the
/// signal, or as PID 1 of a PID namespace with status 128 + SIGQUIT. Also
/// when the process was started with SIGQUIT ignored, as a shell starts a
/// job in the background: nothing but an operator sends it. -1, and nothing
/// changes, when no descriptor is left.
int CatchGracefulStop();

}  // namespace platform
