#include "platform/ml/TensorBlockCache.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include <sys/mman.h>

namespace platform {
namespace {

// libtorch's vector kernels expect its own CPU alignment. The block's size sits in front of the data,
// so that the deleter, which receives only the data pointer, knows it.
constexpr std::size_t alignment = 64;
constexpr std::size_t header = alignment;
constexpr std::size_t page = 4096;

struct KeptBlocks {
    std::mutex mutex;
    std::multimap<std::size_t, void*> bySize; // block size -> block start (header included)
    std::size_t bytes = 0;
    std::size_t modelBytes = 0; // weights of the models loaded
};

std::size_t limitFor(std::size_t modelBytes) {
    return std::clamp(modelBytes / 3, TensorBlockCache::minimumKeptBytes, TensorBlockCache::maximumKeptBytes);
}

// Never destroyed: tensors held by static objects are freed after main returns.
KeptBlocks& kept() {
    static auto* blocks = new KeptBlocks;
    return *blocks;
}

std::size_t& sizeOf(void* block) { return *static_cast<std::size_t*>(block); }

// Large blocks are mappings of their own, not the C library's: freed through it, a block of many
// megabytes raises its threshold for mapping, and the blocks after it come from a heap that keeps
// what they free (three runs of a base model grew the peak by 25 MB that way).
std::size_t mappedLength(std::size_t size) { return size + page; } // the header takes a page of its own
void* mapBlock(std::size_t size) {
    void* block = mmap(nullptr, mappedLength(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void freeBlock(void* block) {
    const std::size_t size = sizeOf(block);
    if (size >= TensorBlockCache::smallestKeptBlock)
        munmap(block, mappedLength(size));
    else
        std::free(block);
}

void giveBack(void* data) {
    if (!data) return;
    void* block = static_cast<char*>(data) - header;
    const std::size_t size = sizeOf(block);
    if (size >= TensorBlockCache::smallestKeptBlock) {
        auto& blocks = kept();
        std::lock_guard lock(blocks.mutex);
        if (blocks.bytes + size <= limitFor(blocks.modelBytes)) {
            blocks.bySize.emplace(size, block);
            blocks.bytes += size;
            return;
        }
    }
    freeBlock(block);
}

// The smallest kept block of at least `size` and at most twice that, or null.
void* takeKept(std::size_t size) {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    auto found = blocks.bySize.lower_bound(size);
    if (found == blocks.bySize.end() || found->first > 2 * size) return nullptr;
    void* block = found->second;
    blocks.bytes -= found->first;
    blocks.bySize.erase(found);
    return block;
}

class ReusingAllocator final : public c10::Allocator {
public:
    c10::DataPtr allocate(std::size_t bytes) const override {
        const c10::Device cpu(c10::DeviceType::CPU);
        if (bytes == 0) return {nullptr, nullptr, &giveBack, cpu};
        TORCH_CHECK(bytes <= std::numeric_limits<std::size_t>::max() - header - page,
                    "not enough memory: tried to allocate ", bytes, " bytes");
        std::size_t size = bytes;
        void* block = nullptr;
        if (size >= TensorBlockCache::smallestKeptBlock) {
            size = (size + page - 1) / page * page;
            block = takeKept(size);
        }
        if (!block) {
            if (size >= TensorBlockCache::smallestKeptBlock)
                block = mapBlock(size);
            else if (posix_memalign(&block, alignment, size + header) != 0)
                block = nullptr;
            TORCH_CHECK(block != nullptr, "not enough memory: tried to allocate ", bytes, " bytes");
            sizeOf(block) = size;
        }
        void* data = static_cast<char*>(block) + header;
        return {data, data, &giveBack, cpu};
    }

    c10::DeleterFnPtr raw_deleter() const override { return &giveBack; }
};

} // namespace

void TensorBlockCache::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        static auto* allocator = new ReusingAllocator; // outlives every tensor it allocates
        c10::SetCPUAllocator(allocator);
    });
}

void TensorBlockCache::release() {
    auto& blocks = kept();
    std::multimap<std::size_t, void*> freed;
    {
        std::lock_guard lock(blocks.mutex);
        freed.swap(blocks.bySize);
        blocks.bytes = 0;
    }
    for (const auto& [size, block] : freed) freeBlock(block);
}

void TensorBlockCache::modelLoaded(std::size_t weightBytes) {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    blocks.modelBytes += weightBytes;
}

void TensorBlockCache::modelUnloaded(std::size_t weightBytes) {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    blocks.modelBytes -= std::min(weightBytes, blocks.modelBytes);
}

std::size_t TensorBlockCache::keptByteLimit() {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    return limitFor(blocks.modelBytes);
}

std::size_t TensorBlockCache::keptBytes() {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    return blocks.bytes;
}

} // namespace platform
