// Start-up, the route table and the Hello endpoint.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <string>
#include <string_view>

#include "exporter.h"
#include "metrics.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/process/supervision.h"

namespace {
using namespace std::chrono_literals;

constexpr std::string_view kStartText = "The server on 0.0.0.0:8085...\n";
constexpr std::string_view kFailureText = "The server have some problem,detail: ";
constexpr std::string_view kHelloBody = R"({"error":"The html have some problem"})";

// Unbuffered: the text is out before the next step, also into a pipe or a
// file. A reader that has gone ends the process by SIGPIPE, also when the
// process was started with that signal ignored.
void writeStdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            ::signal(SIGPIPE, SIG_DFL);
            ::raise(SIGPIPE);
        }
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

/// The Hello endpoint: always a server error, after a pause that holds only
/// this request.
platform::Task<void> HelloHandler(platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Type", "application/json");
    co_await platform::Sleep(50ms);
    w.WriteHeader(500);
    w.Write(kHelloBody);
}

int main() {
    platform::ServeMux mux;
    platform::ServerOptions options;
    options.address = "0.0.0.0:8085";
    options.readHeaderTimeout = 5s;
    options.readTimeout = 10s;
    options.writeTimeout = 10s;
    options.idleTimeout = 60s;
    // A graceful stop (SIGQUIT) lasts at most the write time-out: a client
    // that stops reading holds it no longer than it would hold its answer.
    options.drainTimeout = 10s;
    mux.Handle("/Hello", RecordMetrics(HelloHandler));
    mux.Handle("/metrics", MetricsHandler);

    // Under systemd's socket unit the port is already bound, and stays so
    // across restarts: clients wait in its queue instead of being refused.
    // Read before any descriptor is opened, which could take the number of
    // an absent one.
    const platform::PassedSocket passed = platform::PassedListeningSocket();
    options.listeningSocket = passed.fd;
    platform::HonourStopSignals();
    const int gracefulStop = platform::CatchGracefulStop();
    writeStdout(kStartText);
    platform::Server server(options, mux);
    if (gracefulStop >= 0) server.DrainWhenReadable(gracefulStop);
    // A passed socket that cannot be served fails the start, as a port
    // that cannot be bound does.
    platform::ServeError err =
        passed.refusal ? platform::ServeError{"listen tcp " + options.address, passed.refusal}
                       : server.Listen();
    if (!err) {
        // Ready once the listener is bound: systemd's Type=notify, where
        // NOTIFY_SOCKET is set; nothing otherwise.
        platform::NotifyReady();
        err = server.Serve();
    }
    if (err) {
        writeStdout(std::string(kFailureText) + err.Text());
        // A failed start must be visible to a supervisor.
        return 1;
    }
    return 0;
}
