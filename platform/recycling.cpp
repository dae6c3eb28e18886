#include "platform/recycling.h"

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
    void* block = free_.back();
    free_.pop_back();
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
// bytes, up to kKeptFrames frames of each size are kept per thread, linked
// through their own first bytes.
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kKeptFrames = 32;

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
        if (sizeClass < kClasses && free_[sizeClass] != nullptr) {
            --kept_[sizeClass];
            FreeFrameLink* frame = free_[sizeClass];
            UNPOISON(frame, sizeClass * kGrain);
            free_[sizeClass] = frame->next;
            return frame;
        }
        return ::operator new(sizeClass * kGrain);
    }
    void Free(void* frame, std::size_t size) noexcept {
        const std::size_t sizeClass = (size + kGrain - 1) / kGrain;
        // Frames freed while the thread exits, once the cache is gone, go
        // straight back to the heap.
        if (gone_ || sizeClass >= kClasses || kept_[sizeClass] == kKeptFrames) {
            ::operator delete(frame);
            return;
        }
        ++kept_[sizeClass];
        free_[sizeClass] = new (frame) FreeFrameLink{free_[sizeClass]};
        // Poisoned, link and all, until it is handed out again: the cache
        // unpoisons a frame before it reads the link.
        POISON(frame, sizeClass * kGrain);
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

}  // namespace task_detail
}  // namespace platform
