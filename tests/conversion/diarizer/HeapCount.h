#pragma once

// What the calling thread takes from the heap while a count is open, measured apart from anything
// the code under test reports: the test program's operator new and delete note every block's size
// as the C library gives it (malloc_usable_size). Only blocks taken and given back through
// operator new and delete are seen; the code under test takes all of its memory that way.

#include <cstddef>

namespace diarizertest {

// Thread rule: counts the thread that made it, until it goes; one open at a time on a thread.
class HeapCount {
public:
    HeapCount();
    ~HeapCount();
    HeapCount(const HeapCount&) = delete;
    HeapCount& operator=(const HeapCount&) = delete;

    // Bytes taken and not given back since the count opened (blocks older than the count that are
    // given back make it smaller), and the most that ever were.
    std::ptrdiff_t held() const;
    std::ptrdiff_t peak() const;
};

} // namespace diarizertest
