#include "platform/task.h"

#include <array>
#include <new>
#include <utility>

namespace platform::task_detail {

#ifdef VANTREL_NO_FRAME_RECYCLING

// The sanitizers see every frame's own allocation and release.
void* AllocateFrame(std::size_t size) { return ::operator new(size); }
void FreeFrame(void* frame, std::size_t) noexcept { ::operator delete(frame); }

#else

namespace {

// Frames are rounded up to a multiple of kGrain; below kClasses * kGrain
// bytes, up to kKept frames of each size are kept per thread, linked through
// their own first bytes.
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kKept = 32;

struct FreeFrameLink {
    FreeFrameLink* next;
};

class FrameCache {
public:
    constexpr FrameCache() = default;
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
    ~FrameCache() {
        for (FreeFrameLink*& head : free_) {
            while (head != nullptr) ::operator delete(std::exchange(head, head->next));
        }
        gone_ = true;
    }

    void* Allocate(std::size_t size) {
        const std::size_t sizeClass = (size + kGrain - 1) / kGrain;
        if (sizeClass < kClasses && free_[sizeClass] != nullptr) {
            --kept_[sizeClass];
            return std::exchange(free_[sizeClass], free_[sizeClass]->next);
        }
        return ::operator new(sizeClass * kGrain);
    }
    void Free(void* frame, std::size_t size) noexcept {
        const std::size_t sizeClass = (size + kGrain - 1) / kGrain;
        // Frames freed while the thread exits, once the cache is gone, go
        // straight back to the heap.
        if (gone_ || sizeClass >= kClasses || kept_[sizeClass] == kKept) {
            ::operator delete(frame);
            return;
        }
        ++kept_[sizeClass];
        free_[sizeClass] = new (frame) FreeFrameLink{free_[sizeClass]};
    }

private:
    std::array<FreeFrameLink*, kClasses> free_{};
    std::array<std::size_t, kClasses> kept_{};
    bool gone_ = false;
};

thread_local constinit FrameCache frames;

}  // namespace

void* AllocateFrame(std::size_t size) { return frames.Allocate(size); }
void FreeFrame(void* frame, std::size_t size) noexcept { frames.Free(frame, size); }

#endif

}  // namespace platform::task_detail
