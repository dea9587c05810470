/*
 * Replaces the program's global operator new and delete with versions over malloc and free that
 * add up block sizes in thread-local counters while a count is open. HeapCount holds no data
 * itself: it resets and switches these counters, then reads them.
 */
#include "tests/conversion/diarizer/HeapCount.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
// Signed, because freeing blocks older than the count can take it below zero.
thread_local std::ptrdiff_t heldBytes = 0;
thread_local std::ptrdiff_t peakBytes = 0;

void* take(std::size_t bytes) {
    // operator new must not return null for an empty request, which malloc(0) may do.
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) throw std::bad_alloc();
    if (counting) {
        heldBytes += static_cast<std::ptrdiff_t>(::malloc_usable_size(block));
        peakBytes = std::max(peakBytes, heldBytes);
    }
    return block;
}

void giveBack(void* block) noexcept {
    if (!block) return;
    // The size has to be read before free, while the block is still valid.
    if (counting) heldBytes -= static_cast<std::ptrdiff_t>(::malloc_usable_size(block));
    std::free(block);
}

} // namespace

void* operator new(std::size_t bytes) { return take(bytes); }
void* operator new[](std::size_t bytes) { return take(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return take(bytes);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return take(bytes);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { giveBack(block); }
void operator delete[](void* block) noexcept { giveBack(block); }
void operator delete(void* block, std::size_t) noexcept { giveBack(block); }
void operator delete[](void* block, std::size_t) noexcept { giveBack(block); }

namespace diarizertest {

HeapCount::HeapCount() {
    heldBytes = 0;
    peakBytes = 0;
    counting = true;
}

HeapCount::~HeapCount() { counting = false; }

std::ptrdiff_t HeapCount::held() const { return heldBytes; }
std::ptrdiff_t HeapCount::peak() const { return peakBytes; }

} // namespace diarizertest
