#include "platform/ml/WidenedProducts.h"

#include "platform/ml/FrameAttention.h"
#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/ScalarConversion.h"

#include <torch/library.h>
#include <torch/script.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>

namespace platform {
namespace {

// One operand's widened values. A mapping of its own: through the C library, a buffer of megabytes
// freed once raises its threshold for mapping, and later tensors would stay in its heap for good.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { release(); }

    float* reserve(std::size_t count) {
        const std::size_t bytes = count * sizeof(float);
        if (bytes > bytes_) {
            release();
            void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            TORCH_CHECK(block != MAP_FAILED, "widened_mm: not enough memory for ", bytes, " bytes");
            data_ = static_cast<float*>(block);
            bytes_ = bytes;
        }
        return data_;
    }

    void release() {
        if (data_) munmap(data_, bytes_);
        data_ = nullptr;
        bytes_ = 0;
    }

    std::size_t bytes() const { return bytes_; }
    float* data() const { return data_; }

private:
    float* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// A float16 operand's widened values and which operand they are. The same weight comes again within a
// prediction (each third of a window's feed-forward block multiplies by both of the block's matrices),
// and is widened once. The operand's storage is held while its values are: no other tensor can take
// its place at the same address and be mistaken for it.
struct Widened {
    Scratch values;
    c10::Storage source; // empty when the values are no operand's to be met again
    int64_t offset = 0;
    std::vector<int64_t> sizes, strides;
    std::uint64_t lastUse = 0;

    bool holds(const at::Tensor& dense) const {
        return source && source.unsafeGetStorageImpl() == dense.storage().unsafeGetStorageImpl() && offset == dense.storage_offset() &&
               dense.sizes().equals(sizes) && dense.strides().equals(strides);
    }

    void forget() {
        source = c10::Storage();
        sizes.clear();
        strides.clear();
    }
};

// Two: a feed-forward block's two matrices, met in turn for each part of a window, or a product's two
// operands. A third held one more widened matrix through a base-sized encoder's peak (1 MB) though
// each product of its script widens only one operand.
struct ThreadScratch {
    Widened entries[2];
    std::uint64_t uses = 0;
};

ThreadScratch& threadScratch() {
    thread_local ThreadScratch scratch;
    return scratch;
}

// The operand as float32: itself when it is, else its values widened into an entry of the thread's
// scratch other than `busy` (the other operand's), in the same layout (a transposed weight stays a
// transposed view). Sets `used` to the entry taken.
at::Tensor widened(const at::Tensor& operand, const Widened* busy, Widened*& used) {
    used = nullptr;
    if (operand.scalar_type() == at::kFloat) return operand;
    TORCH_CHECK(operand.scalar_type() == at::kHalf, "widened_mm: operands must be float32 or float16, got ",
                operand.scalar_type());
    const bool transposed = !operand.is_contiguous() && operand.t().is_contiguous();
    const at::Tensor dense = transposed ? operand.t() : operand.contiguous();
    // A copy made just now (an operand neither dense nor a transpose) never comes again.
    const bool ownStorage = dense.storage().unsafeGetStorageImpl() == operand.storage().unsafeGetStorageImpl();
    auto& scratch = threadScratch();
    ++scratch.uses;
    Widened* entry = nullptr;
    for (auto& candidate : scratch.entries)
        if (&candidate != busy && candidate.holds(dense)) entry = &candidate;
    if (!entry) {
        for (auto& candidate : scratch.entries)
            if (&candidate != busy && (!entry || candidate.lastUse < entry->lastUse)) entry = &candidate;
        entry->forget();
        float* values = entry->values.reserve(static_cast<std::size_t>(dense.numel()));
        convertHalfToFloat(reinterpret_cast<const Float16*>(dense.data_ptr<at::Half>()), values,
                           static_cast<std::size_t>(dense.numel()));
        if (ownStorage) {
            entry->source = dense.storage();
            entry->offset = dense.storage_offset();
            entry->sizes = dense.sizes().vec();
            entry->strides = dense.strides().vec();
        }
    }
    entry->lastUse = scratch.uses;
    used = entry;
    const at::Tensor wide = torch::from_blob(entry->values.data(), dense.sizes(), at::TensorOptions().dtype(at::kFloat));
    return transposed ? wide.t() : wide;
}

at::Tensor widenedMm(const at::Tensor& a, const at::Tensor& b) {
    TORCH_CHECK(a.dim() == 2 && b.dim() == 2, "widened_mm: operands must be matrices, got ", a.sizes(), " and ",
                b.sizes());
    TORCH_CHECK(a.size(1) == b.size(0), "widened_mm: ", a.sizes(), " and ", b.sizes(), " do not multiply");
    Widened* first = nullptr;
    Widened* second = nullptr;
    const at::Tensor left = widened(a, nullptr, first);
    const at::Tensor right = widened(b, first, second);
    return at::mm(left, right);
}

} // namespace

const std::string& WidenedProducts::registerOperators() {
    // On the first call, once per process, as RowProducts::registerOperators (which defines the
    // namespace; this adds to it).
    static const std::string name = [] {
        auto* library = new torch::Library(torch::Library::FRAGMENT, "parlora", c10::nullopt, __FILE__, __LINE__);
        library->def("widened_mm(Tensor a, Tensor b) -> Tensor", &widenedMm);
        library->def("attend_frames(Tensor query, Tensor keys, Tensor values, int heads, Tensor(a!) out) -> ()", &attendFrames);
        return std::string("parlora");
    }();
    return name;
}

void WidenedProducts::releaseScratch() {
    for (auto& entry : threadScratch().entries) {
        entry.values.release();
        entry.forget();
    }
}

std::size_t WidenedProducts::scratchBytes() {
    std::size_t bytes = 0;
    for (const auto& entry : threadScratch().entries) bytes += entry.values.bytes();
    return bytes;
}

} // namespace platform
