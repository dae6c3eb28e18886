// The turn histogram.
#include "platform/runtime/turn_stats.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace platform {
namespace {

// The CPU time the calling thread has used.
Clock::duration threadCpuTime() noexcept {
    // This clock counts the calling thread alone, so a difference between two readings means
    // something only when both were taken on one thread.
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

long long micros(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

void TurnStats::TurnBegan() noexcept {
    began_ = Clock::now();
    cpuAtStart_ = threadCpuTime();
}

// Must follow TurnBegan on the same thread, whose two readings it subtracts from.
void TurnStats::TurnEnded() noexcept {
    const Clock::duration took = Clock::now() - began_;
    // The two maxima are kept apart, so the longest turn and the most CPU may come from different
    // turns.
    mostCpu_ = std::max(mostCpu_, threadCpuTime() - cpuAtStart_);
    const auto us = static_cast<std::uint64_t>(micros(took));
    // Finds the smallest power of two not below the time: 5 us passes 1, 2 and 4 and lands in
    // bucket 3 (8 us). Bucket 31 also takes whatever is longer.
    std::size_t bucket = 0;
    while (bucket < 31 && (std::uint64_t{1} << bucket) < us) ++bucket;
    ++turnsTaking_[bucket];
    longestTurn_ = std::max(longestTurn_, took);
}

TurnStats::~TurnStats() {
    std::fprintf(stderr, "turns of loop %p: work up to N us: count", static_cast<const void*>(this));
    for (std::size_t i = 0; i < 32; ++i) {
        if (turnsTaking_[i] != 0) {
            std::fprintf(stderr, "; %llu: %llu", 1ULL << i,
                         static_cast<unsigned long long>(turnsTaking_[i]));
        }
    }
    std::fprintf(stderr, "; longest %lld us; most CPU a turn used %lld us\n", micros(longestTurn_),
                 micros(mostCpu_));
}

}  // namespace platform
