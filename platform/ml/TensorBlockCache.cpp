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
#include <vector>

#include <sys/mman.h>

namespace platform {
namespace {

// libtorch's vector kernels expect its own CPU alignment. The block's size sits in front of the data,
// so that the deleter, which receives only the data pointer, knows it.
constexpr std::size_t alignment = 64;
constexpr std::size_t header = alignment;
constexpr std::size_t page = 4096;

struct KeptBlock {
    void* start; // header included
    std::uint64_t keptAt;
};

struct KeptBlocks {
    std::mutex mutex;
    std::multimap<std::size_t, KeptBlock> bySize;
    std::size_t bytes = 0;
    std::size_t modelBytes = 0; // weights of the models loaded
    std::size_t liveBytes = 0;  // in large blocks handed out and not yet given back
    std::size_t liveHigh = 0;   // the most handed out at once since a model came or went
    std::uint64_t givenBack = 0;
};

// Kept and handed-out blocks together may exceed the most ever handed out at once by this much: the
// slack for sizes that do not fit each other exactly.
constexpr std::size_t overHighSlack = std::size_t{2} << 20;

bool overHigh(const KeptBlocks& blocks, std::size_t adding) {
    return blocks.liveBytes + blocks.bytes + adding > blocks.liveHigh + overHighSlack;
}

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
        blocks.liveBytes -= std::min(size, blocks.liveBytes);
        if (blocks.bytes + size <= limitFor(blocks.modelBytes) && !overHigh(blocks, size)) {
            blocks.bySize.emplace(size, KeptBlock{block, ++blocks.givenBack});
            blocks.bytes += size;
            return;
        }
    }
    freeBlock(block);
}

// The smallest kept block of at least `size` and at most twice that, or null. Either way the block
// counts as handed out from here on; when none fits, the blocks kept longest without use are handed
// back until the new block fits under the high-water mark: sizes that never meet (a window's first
// stages and its last) would otherwise each hold their own blocks, idle while the others run.
void* takeKept(std::size_t size, std::vector<void*>& evicted) {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    auto found = blocks.bySize.lower_bound(size);
    if (found != blocks.bySize.end() && found->first <= 2 * size) {
        void* block = found->second.start;
        blocks.bytes -= found->first;
        blocks.liveBytes += found->first;
        blocks.liveHigh = std::max(blocks.liveHigh, blocks.liveBytes);
        blocks.bySize.erase(found);
        return block;
    }
    blocks.liveBytes += size;
    blocks.liveHigh = std::max(blocks.liveHigh, blocks.liveBytes);
    while (!blocks.bySize.empty() && overHigh(blocks, 0)) {
        auto oldest = std::min_element(blocks.bySize.begin(), blocks.bySize.end(),
                                       [](const auto& a, const auto& b) { return a.second.keptAt < b.second.keptAt; });
        evicted.push_back(oldest->second.start);
        blocks.bytes -= oldest->first;
        blocks.bySize.erase(oldest);
    }
    return nullptr;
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
            std::vector<void*> evicted;
            block = takeKept(size, evicted);
            for (void* old : evicted) freeBlock(old);
        }
        if (!block) {
            if (size >= TensorBlockCache::smallestKeptBlock)
                block = mapBlock(size);
            else if (posix_memalign(&block, alignment, size + header) != 0)
                block = nullptr;
            if (!block && size >= TensorBlockCache::smallestKeptBlock) {
                auto& blocks = kept();
                std::lock_guard lock(blocks.mutex);
                blocks.liveBytes -= std::min(size, blocks.liveBytes);
            }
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
    std::multimap<std::size_t, KeptBlock> freed;
    {
        std::lock_guard lock(blocks.mutex);
        freed.swap(blocks.bySize);
        blocks.bytes = 0;
    }
    for (const auto& [size, block] : freed) freeBlock(block.start);
}

// A model coming or going changes what runs at once: the high-water mark starts again from what is
// handed out now (the weights of the models still loaded).
void TensorBlockCache::modelLoaded(std::size_t weightBytes) {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    blocks.modelBytes += weightBytes;
    blocks.liveHigh = blocks.liveBytes;
}

void TensorBlockCache::modelUnloaded(std::size_t weightBytes) {
    auto& blocks = kept();
    std::lock_guard lock(blocks.mutex);
    blocks.modelBytes -= std::min(weightBytes, blocks.modelBytes);
    blocks.liveHigh = blocks.liveBytes;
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
