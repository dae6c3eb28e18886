#include "platform/task.h"

#include <array>
#include <new>
#include <vector>

namespace platform::task_detail {
namespace {

// Frames are rounded up to a multiple of kGrain; up to kClasses sizes are
// cached, kKept frames of each, per thread.
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kKept = 32;

std::size_t sizeClass(std::size_t size) { return (size + kGrain - 1) / kGrain; }

class FrameCache {
public:
    FrameCache() { state = State::Alive; }
    ~FrameCache() {
        state = State::Gone;
        for (auto& frames : free_) {
            for (void* frame : frames) ::operator delete(frame);
        }
    }

    void* Allocate(std::size_t size) {
        const std::size_t sc = sizeClass(size);
        if (sc < kClasses && !free_[sc].empty()) {
            void* frame = free_[sc].back();
            free_[sc].pop_back();
            return frame;
        }
        return ::operator new(sc * kGrain);
    }
    void Free(void* frame, std::size_t size) noexcept {
        const std::size_t sc = sizeClass(size);
        if (sc < kClasses && free_[sc].size() < kKept) {
            try {
                free_[sc].push_back(frame);
                return;
            } catch (...) {
            }
        }
        ::operator delete(frame);
    }

    // Frames freed while the thread exits, after its cache is gone, go
    // straight back to the heap.
    enum class State { NotYet, Alive, Gone };
    static thread_local State state;

private:
    std::array<std::vector<void*>, kClasses> free_;
};

thread_local FrameCache::State FrameCache::state = FrameCache::State::NotYet;

FrameCache& cache() {
    thread_local FrameCache frames;
    return frames;
}

}  // namespace

#ifdef VANTREL_NO_FRAME_RECYCLING
// The sanitizers see every frame's own allocation and release.
void* AllocateFrame(std::size_t size) { return ::operator new(size); }
void FreeFrame(void* frame, std::size_t) noexcept { ::operator delete(frame); }
#else
void* AllocateFrame(std::size_t size) {
    if (FrameCache::state == FrameCache::State::Gone) return ::operator new(size);
    return cache().Allocate(size);
}
void FreeFrame(void* frame, std::size_t size) noexcept {
    if (FrameCache::state == FrameCache::State::Alive) {
        cache().Free(frame, size);
    } else {
        ::operator delete(frame);
    }
}
#endif

}  // namespace platform::task_detail
