// Per-thread caches of coroutine frames.
#include "platform/runtime/recycling.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "platform/runtime/task.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ASAN 1
#endif

#ifdef VANTREL_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define POISON(addr, size) ((void)(addr), (void)(size))
#define UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace platform {

namespace {
#ifdef VANTREL_ASAN
constexpr bool kQuarantine = true;
#else
constexpr bool kQuarantine = false;
#endif
}  // namespace

void FreeList::Push(void* block, std::size_t bytes) noexcept {
    Link* link = new (block) Link{nullptr};
    if (!kQuarantine) {
        link->next = head_;
        head_ = link;
    } else if (last_ == nullptr) {
        head_ = last_ = link;
    } else {
        last_->next = link;
        last_ = link;
    }
    ++size_;
    // Poisoned until it is handed out again, all but the link: the leak
    // checker ignores pointers held in poisoned memory, and would take every
    // block behind the first for a leak. A freed frame resumed again still
    // fails at once, on the link where its resume address was.
    POISON(static_cast<char*>(block) + sizeof(Link), bytes - sizeof(Link));
}

void* FreeList::Pop(std::size_t bytes) noexcept {
    Link* link = head_;
    if (link == nullptr) return nullptr;
    UNPOISON(link, bytes);
    head_ = link->next;
    if (head_ == nullptr) last_ = nullptr;
    --size_;
    return link;
}

namespace task_detail {
namespace {

// Frames are rounded up to a multiple of kGrain; below kClasses * kGrain
// bytes, free frames of each size are kept per thread, as many as
// RecentPeak allows (at least 32).
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 16;

class FrameCache {
public:
    constexpr FrameCache() = default;
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
    ~FrameCache() {
        for (std::size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
            while (void* frame = free_[sizeClass].Pop(sizeClass * kGrain)) ::operator delete(frame);
        }
        gone_ = true;
    }

    void* Allocate(std::size_t size) {
        const std::size_t sizeClass = (size + kGrain - 1) / kGrain;
        if (sizeClass >= kClasses) return ::operator new(sizeClass* kGrain);
        peak_[sizeClass].Taken();
        void* frame = free_[sizeClass].Pop(sizeClass * kGrain);
        return frame != nullptr ? frame : ::operator new(sizeClass* kGrain);
    }
    void Free(void* frame, std::size_t size) noexcept {
        const std::size_t sizeClass = (size + kGrain - 1) / kGrain;
        // Frames freed while the thread exits, once the cache is gone, go
        // straight back to the heap.
        if (gone_ || sizeClass >= kClasses) {
            ::operator delete(frame);
            return;
        }
        // A chain stays on one thread, but a frame made elsewhere (a task
        // created before it was handed to a loop) may end here.
        peak_[sizeClass].Returned();
        if (!peak_[sizeClass].KeepsAnother(free_[sizeClass].Size())) {
            ::operator delete(frame);
            return;
        }
        free_[sizeClass].Push(frame, sizeClass * kGrain);
    }
    void Trim() noexcept {
        for (std::size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
            peak_[sizeClass].NewPeriod();
            while (peak_[sizeClass].TooMany(free_[sizeClass].Size())) {
                ::operator delete(free_[sizeClass].Pop(sizeClass * kGrain));
            }
        }
    }

private:
    std::array<FreeList, kClasses> free_{};
    std::array<RecentPeak<32>, kClasses> peak_{};
    bool gone_ = false;
};

thread_local constinit FrameCache frames;

}  // namespace

void* AllocateFrame(std::size_t size) { return frames.Allocate(size); }
void FreeFrame(void* frame, std::size_t size) noexcept { frames.Free(frame, size); }
void TrimFrames() noexcept { frames.Trim(); }

}  // namespace task_detail
}  // namespace platform
