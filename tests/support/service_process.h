// The real binary as a child process: its standard output and standard
// error on pipes, an optional open-file limit, its exit status, and readings
// of its descriptors and memory from /proc. Killed by its process id when
// the object goes, also when a test fails.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/descriptors.h"
#include "support/test_client.h"

namespace testing_support {

/// The service's fixed port.
inline constexpr std::uint16_t kServicePort = 8085;

struct ServiceOptions {
    /// When set, the child runs under this RLIMIT_NOFILE.
    rlim_t maxOpenFiles = 0;
    /// Standard output is a pipe whose reader has already gone, and the child
    /// starts with SIGPIPE ignored, as some supervisors start services.
    bool stdoutReaderGone = false;
    /// A shell command line that runs the service in place of VANTREL_BINARY.
    /// By default $VANTREL_COMMAND, when set: the build for another
    /// architecture under its emulator, e.g. "qemu-aarch64-static vantrel".
    std::string command{};
    /// When set, the child may run on only this many of the CPUs it would
    /// have, and so serves on as many threads: what it holds at start does
    /// not grow with the machine, nor do the type checks of a sanitized
    /// build that run at once on every thread, each with a pipe of its own.
    int cpus = 0;
};

class ServiceProcess {
public:
    /// Starts VANTREL_BINARY, or the command of the options.
    explicit ServiceProcess(ServiceOptions options = {}) {
        if (const char* command = std::getenv("VANTREL_COMMAND");
            options.command.empty() && command != nullptr) {
            options.command = command;
        }
        // Built before fork: the child of a threaded process may not allocate.
        const std::string script = "exec " + options.command;
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        if (options.stdoutReaderGone) {
            ::close(out[0]);
            out[0] = -1;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (options.maxOpenFiles != 0) {
                const rlimit limit{options.maxOpenFiles, options.maxOpenFiles};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            if (options.stdoutReaderGone) ::signal(SIGPIPE, SIG_IGN);
            if (options.cpus > 0) keepFirstCpus(options.cpus);
            if (options.command.empty()) {
                ::execl(VANTREL_BINARY, VANTREL_BINARY, static_cast<char*>(nullptr));
            } else {
                ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        // Standard error is drained as it comes, so a chatty child never blocks on it.
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~ServiceProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t Pid() const { return pid_; }

    /// Narrows the calling process's CPUs to the first `count` of them.
    static void keepFirstCpus(int count) {
        cpu_set_t all;
        cpu_set_t first;
        CPU_ZERO(&first);
        if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &first);
                ++kept;
            }
        }
        ::sched_setaffinity(0, sizeof first, &first);
    }

    /// Whether the child is still running (neither exited nor a zombie).
    bool Running() {
        if (pid_ <= 0 || exited_) return false;
        return WaitExit(std::chrono::milliseconds(0)) == -1;
    }

    /// The exit status (128 + the signal's number when a signal ended it),
    /// or -1 when the process is still running after `timeout`.
    int WaitExit(std::chrono::milliseconds timeout) {
        if (exited_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    /// Standard output gathered until it holds `want` bytes, the pipe ends or
    /// `timeout` passes.
    std::string ReadOutput(std::size_t want, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_ >= 0 && stdout_.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            stdout_.append(buffer, static_cast<std::size_t>(n));
        }
        return stdout_;
    }

    /// Waits, bounded, until the port takes connections.
    bool WaitListening(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Running()) return false;
            if (TestClient(kServicePort).Connected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    /// Everything written to standard error so far.
    const std::string& Stderr() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) break;
            stderr_.append(buffer, static_cast<std::size_t>(n));
        }
        return stderr_;
    }

    /// Entries in /proc/PID/fd, or -1 when they cannot be read.
    int OpenDescriptors() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return -1;
        int count = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        return count;
    }

    /// What each open descriptor refers to, one per line, for failure messages.
    std::string DescribeDescriptors() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
        std::string text;
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return text;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256];
            const ssize_t n =
                ::readlink((path + "/" + entry->d_name).c_str(), target, sizeof target);
            text.append(entry->d_name)
                .append(" -> ")
                .append(target, n > 0 ? static_cast<std::size_t>(n) : 0)
                .append("\n");
        }
        ::closedir(dir);
        return text;
    }

    /// Resident set size in KiB (VmRSS), or -1.
    long ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    /// The descriptor count once it has held still for half a second
    /// (bounded): serving threads open their event loops' descriptors lazily.
    int SettledDescriptors() const {
        int last = OpenDescriptors();
        for (int i = 0, still = 0; i < 100 && still < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int now = OpenDescriptors();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }

    /// Waits, bounded, until the open descriptors number `count`; the last
    /// reading.
    int WaitDescriptors(int count, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int now = OpenDescriptors();
        while (now != count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = OpenDescriptors();
        }
        return now;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string stdout_;
    std::string stderr_;
};

/// Waits, bounded, for another program to let go of the service's port.
inline bool PortFree() {
    for (int i = 0; i < 300; ++i) {
        if (!TestClient(kServicePort).Connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

/// Two requests on new connections, one per serving thread, so that every
/// thread has set itself up before the idle figures are taken.
inline void WakeEveryThread() {
    for (int i = 0; i < 2; ++i) Fetch(kServicePort, Get("/metrics"));
}

/// What the long tests of the real binary begin with: this process may open
/// as many descriptors as its hard limit allows, the port is free, the
/// service listens and every serving thread has set itself up. Null, with
/// the reason in `why`, when any of it fails.
inline std::unique_ptr<ServiceProcess> StartSettledService(ServiceOptions options,
                                                           std::string& why) {
    RaiseOpenFileLimit();
    if (!PortFree()) {
        why = "another program holds port 8085";
        return nullptr;
    }
    auto service = std::make_unique<ServiceProcess>(options);
    if (!service->WaitListening(std::chrono::seconds(5))) {
        why = "the service does not listen: " + service->Stderr();
        return nullptr;
    }
    WakeEveryThread();
    return service;
}

}  // namespace testing_support
