#include "platform/recycling.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "platform/task.h"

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
// Parked reads kept per thread; more are freed.
constexpr std::size_t kKeptBlocks = 64;

#ifdef VANTREL_ASAN
// Under AddressSanitizer the caches hand out what was freed longest ago, as
// its own allocator does, so that a stale pointer meets poison rather than
// the memory's next owner.
constexpr bool kQuarantine = true;
#else
// Otherwise what was freed last, still warm in the CPU's caches.
constexpr bool kQuarantine = false;
#endif
}  // namespace

BlockCache::BlockCache() { free_.reserve(kKeptBlocks); }

BlockCache::~BlockCache() {
    for (void* block : free_) {
        UNPOISON(block, size_);
        ::operator delete(block);
    }
}

void* BlockCache::Allocate(std::size_t size) {
    if (size != size_ || free_.empty()) return ::operator new(size);
    void* block;
    if (kQuarantine) {
        // The block freed longest ago, so that a freed block stays poisoned
        // for as long as the cache can hold it.
        block = free_.front();
        free_.erase(free_.begin());
    } else {
        block = free_.back();
        free_.pop_back();
    }
    UNPOISON(block, size);
    return block;
}

void BlockCache::Deallocate(void* block, std::size_t size) noexcept {
    // The first block freed fixes the size kept: every parked read on a
    // thread has the same type, so the same size.
    if ((size_ == 0 || size == size_) && free_.size() < kKeptBlocks) {
        size_ = size;
        POISON(block, size);
        free_.push_back(block);
        return;
    }
    ::operator delete(block);
}

namespace task_detail {
namespace {

// Frames are rounded up to a multiple of kGrain; below kClasses * kGrain
// bytes, free frames of each size are kept per thread, linked through their
// own first bytes: as many, in use and free, as were in use at once at the
// peak of the current or the last trimming period, and at least
// kKeptFramesMin. Paused requests end in batches, and the requests after
// them take the batch's frames again.
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kKeptFramesMin = 32;

struct FreeFrameLink {
    FreeFrameLink* next;
};

class FrameCache {
public:
    constexpr FrameCache() = default;
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
    ~FrameCache() {
        for (std::size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
            FreeFrameLink*& head = free_[sizeClass];
            while (head != nullptr) {
                UNPOISON(head, sizeClass * kGrain);
                ::operator delete(std::exchange(head, head->next));
            }
        }
        gone_ = true;
    }

    void* Allocate(std::size_t size) {
        const std::size_t sizeClass = (size + kGrain - 1) / kGrain;
        if (sizeClass >= kClasses) return ::operator new(sizeClass * kGrain);
        peak_[sizeClass] = std::max(peak_[sizeClass], ++inUse_[sizeClass]);
        if (free_[sizeClass] != nullptr) {
            --kept_[sizeClass];
            FreeFrameLink* frame = free_[sizeClass];
            UNPOISON(frame, sizeClass * kGrain);
            free_[sizeClass] = frame->next;
            if (free_[sizeClass] == nullptr) last_[sizeClass] = nullptr;
            return frame;
        }
        return ::operator new(sizeClass * kGrain);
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
        if (inUse_[sizeClass] > 0) --inUse_[sizeClass];
        if (inUse_[sizeClass] + kept_[sizeClass] >= limit(sizeClass)) {
            ::operator delete(frame);
            return;
        }
        ++kept_[sizeClass];
        const std::size_t bytes = sizeClass * kGrain;
        FreeFrameLink* link = new (frame) FreeFrameLink{nullptr};
        if (!kQuarantine) {
            link->next = free_[sizeClass];
            free_[sizeClass] = link;
        } else if (last_[sizeClass] == nullptr) {
            free_[sizeClass] = last_[sizeClass] = link;
        } else {
            // Queued behind the newest, which is poisoned like every cached frame.
            UNPOISON(last_[sizeClass], bytes);
            last_[sizeClass]->next = link;
            POISON(last_[sizeClass], bytes);
            last_[sizeClass] = link;
        }
        // Poisoned, link and all, until it is handed out again: the cache
        // unpoisons a frame before it reads or writes the link.
        POISON(frame, bytes);
    }
    void Trim() noexcept {
        for (std::size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
            previousPeak_[sizeClass] = std::exchange(peak_[sizeClass], inUse_[sizeClass]);
            while (free_[sizeClass] != nullptr &&
                   inUse_[sizeClass] + kept_[sizeClass] > limit(sizeClass)) {
                --kept_[sizeClass];
                FreeFrameLink* frame = free_[sizeClass];
                UNPOISON(frame, sizeClass * kGrain);
                free_[sizeClass] = frame->next;
                ::operator delete(frame);
            }
        }
    }

private:
    std::size_t limit(std::size_t sizeClass) const noexcept {
        return std::max({kKeptFramesMin, peak_[sizeClass], previousPeak_[sizeClass]});
    }

    std::array<FreeFrameLink*, kClasses> free_{};
    // The newest frame of each list, where frames are queued (kQuarantine).
    std::array<FreeFrameLink*, kClasses> last_{};
    std::array<std::size_t, kClasses> kept_{};
    std::array<std::size_t, kClasses> inUse_{};
    std::array<std::size_t, kClasses> peak_{};
    std::array<std::size_t, kClasses> previousPeak_{};
    bool gone_ = false;
};

thread_local constinit FrameCache frames;

}  // namespace

void* AllocateFrame(std::size_t size) { return frames.Allocate(size); }
void FreeFrame(void* frame, std::size_t size) noexcept { frames.Free(frame, size); }
void TrimFrames() noexcept { frames.Trim(); }

}  // namespace task_detail
}  // namespace platform
