// What a supervisor needs from the process: readiness for systemd's
// Type=notify, the listening socket it may pass (socket activation), the
// stop signals honoured also as PID 1 in a container, and the graceful stop.
#pragma once

#include <system_error>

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

/// What systemd passed as descriptor 3 (socket activation).
struct PassedSocket {
    /// Descriptor 3, a listening TCP socket (IPv4 or IPv6) made non-blocking
    /// and close-on-exec; -1 when none was passed or it was refused.
    int fd = -1;
    /// Set when a socket was passed but descriptor 3 is not a listening TCP
    /// socket (absent, a file, a pipe, a datagram or Unix socket, one not
    /// listening): the start must then fail, since a port bound in its
    /// place would leave the supervisor's socket unanswered.
    std::error_code refusal;
};

/// Reads LISTEN_PID and LISTEN_FDS as sd_listen_fds(3) does: a socket was
/// passed when LISTEN_PID names this process and LISTEN_FDS is 1 or more.
/// Only the first passed socket is taken. The variables are unset either
/// way, so that no child takes them for its own. To be called before the
/// process opens a descriptor, which could take the number of an absent one.
PassedSocket PassedListeningSocket();

/// Makes SIGQUIT ask for a graceful stop, as it does of nginx: the first
/// one makes the returned descriptor (an eventfd) readable; a second one
/// takes SIGQUIT's default action at once, ending the process by the
/// signal, or as PID 1 of a PID namespace with status 128 + SIGQUIT. Also
/// when the process was started with SIGQUIT ignored, as a shell starts a
/// job in the background: nothing but an operator sends it. -1, and nothing
/// changes, when no descriptor is left.
int CatchGracefulStop();

}  // namespace platform
