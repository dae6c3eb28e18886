// Per-thread recycling of the memory a busy server allocates over and over:
// coroutine frames (task.h allocates them here) and the blocks that hold
// parked connections' pending reads. Cached memory is poisoned under
// AddressSanitizer, so a use after it was freed is still reported.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

/// Blocks of one size, recycled on one thread. Asio's own per-thread
/// recycling is not used for parked reads because it hands out any cached
/// block big enough, often a larger one left by another operation, which an
/// idle connection would then hold.
class BlockCache {
public:
    BlockCache();
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    void* Allocate(std::size_t size);
    /// Never allocates: the list of free blocks has its room reserved.
    void Deallocate(void* block, std::size_t size) noexcept;

private:
    std::size_t size_ = 0;
    std::vector<void*> free_;
};

/// An allocator for Asio handlers that draws on a BlockCache.
template <class T>
struct BlockCacheAllocator {
    using value_type = T;
    explicit BlockCacheAllocator(BlockCache& cache) noexcept : cache(&cache) {}
    template <class U>
    BlockCacheAllocator(const BlockCacheAllocator<U>& other) noexcept : cache(other.cache) {}
    T* allocate(std::size_t n) { return static_cast<T*>(cache->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { cache->Deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BlockCacheAllocator<U>& other) const noexcept {
        return cache == other.cache;
    }

    BlockCache* cache;
};

}  // namespace platform
