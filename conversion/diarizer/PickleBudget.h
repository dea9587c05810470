#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>

namespace diarizerconvert {

// The heap a pickle's values take, counted against a limit as it is taken. Every allocation is
// counted as the C library's allocator serves it (its header and rounding; whole pages for the
// large ones it maps), and it is charged before it is made: a container growing from one buffer
// into the next holds both for a moment, and both are counted then. So the limit bounds what the
// values, the machine's stack and memo and the containers' spare capacity take at their peak, not
// only the elements they hold.
// Thread rule: one parse at a time; a closed budget (a finished pickle's) is only read.
class PickleBudget {
public:
    // What a charge past the limit throws; the pickle machine reports it as a CheckpointError.
    struct Exceeded {};

    explicit PickleBudget(std::size_t limit) : limit_(limit) {}

    // The heap an allocation of `bytes` takes: glibc's chunks carry an 8-byte header, are 16-byte
    // aligned and at least 32 bytes; from 128 KiB on it maps whole pages.
    static constexpr std::size_t heapBytes(std::size_t bytes) {
        if (bytes == 0) return 0;
        if (bytes >= (std::size_t{128} << 10)) return (bytes + 16 + 4095) & ~std::size_t{4095};
        return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
    }

    void charge(std::size_t bytes) {
        if (!closed_ && bytes > limit_ - std::min(held_, limit_)) throw Exceeded{};
        held_ += bytes;
        peak_ = std::max(peak_, held_);
    }
    void credit(std::size_t bytes) { held_ -= std::min(bytes, held_); }
    // After parsing: what the finished values take is counted on, but no longer refused, so that
    // moving them never fails.
    void close() { closed_ = true; }

    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_; }
    std::size_t peak() const { return peak_; }

private:
    std::size_t limit_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    bool closed_ = false;
};

// Hands out memory from the standard allocator and charges it to a budget. Containers built on it
// carry the budget with them when moved; it lives as long as any of them.
template <typename T>
class BudgetAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    explicit BudgetAllocator(std::shared_ptr<PickleBudget> budget) noexcept : budget_(std::move(budget)) {}
    // Moved as copied: a container moved from still gives back what it holds through its allocator.
    BudgetAllocator(const BudgetAllocator&) noexcept = default;
    BudgetAllocator& operator=(const BudgetAllocator&) noexcept = default;
    template <typename U>
    BudgetAllocator(const BudgetAllocator<U>& other) noexcept : budget_(other.budget()) {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw PickleBudget::Exceeded{};
        const std::size_t bytes = PickleBudget::heapBytes(count * sizeof(T));
        budget_->charge(bytes);
        try {
            return std::allocator<T>().allocate(count);
        } catch (...) {
            budget_->credit(bytes);
            throw;
        }
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        std::allocator<T>().deallocate(pointer, count);
        budget_->credit(PickleBudget::heapBytes(count * sizeof(T)));
    }

    const std::shared_ptr<PickleBudget>& budget() const noexcept { return budget_; }

    template <typename U>
    bool operator==(const BudgetAllocator<U>& other) const noexcept {
        return budget_ == other.budget();
    }

private:
    std::shared_ptr<PickleBudget> budget_;
};

} // namespace diarizerconvert
