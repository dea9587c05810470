/*
 * Builds a checkpoint by hand: it emits a pickle opcode by opcode, then packs it with the raw
 * storage bytes into a zip archive held in one string. writeCheckpoint drives both halves:
 * pickleCheckpoint runs the pickle helpers over one PickleText, and ZipText takes each record
 * through add and closes the archive with finish. The helpers share an unwritten contract: each
 * leaves its value or key/value pairs on the unpickler's stack for an opcode its caller writes
 * later, so their order is the format. Storage keys tie the halves together, naming a storage in
 * the pickle and its record in the archive.
 */
#include "tests/conversion/diarizer/CheckpointWriter.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace diarizertest {
namespace {

// writeCheckpoint and recordOf both put this before their record names, so the two must keep
// sharing it. writeArchive takes names as given.
constexpr const char* stem = "segmentation/";

// Appends pickle opcodes and their arguments to `bytes`. Nothing checks that marks and stack
// values balance; that is up to the calling code.
class PickleText {
public:
    std::string bytes;

    void op(uint8_t code) { bytes.push_back(static_cast<char>(code)); }
    void u32(uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    // BINUNICODE: a four-byte little-endian count of bytes, not characters, then the text. Each
    // text takes a memo slot, yet a repeated text is written out again rather than fetched.
    void text(const std::string& value) {
        op('X');
        u32(static_cast<uint32_t>(value.size()));
        bytes += value;
        put();
    }
    // Picks the shortest of three forms: 41 becomes K 29 in hex, -7 becomes J f9 ff ff ff, and
    // 5000000000, too big for 32 bits, becomes LONG1 with length 8 and 00 f2 05 2a 01 00 00 00.
    void integer(int64_t value) {
        if (value >= 0 && value < 256) {
            op('K');
            op(static_cast<uint8_t>(value));
        } else if (value >= INT32_MIN && value <= INT32_MAX) {
            op('J');
            u32(static_cast<uint32_t>(static_cast<int32_t>(value)));
        } else {
            op(0x8a);
            op(8);
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
        }
    }
    void floating(double value) {
        op('G');
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        // BINFLOAT is big-endian, unlike the integers, so the loop starts at the top byte: 2.5
        // gives 40 04 and six zero bytes.
        for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    // GLOBAL, memoized on first use and fetched with BINGET afterwards, as Python's pickler does.
    void global(const std::string& module, const std::string& name) {
        // The key is also GLOBAL's argument, which is two lines each ended by a newline, so it can
        // be appended unchanged.
        const std::string key = module + "\n" + name + "\n";
        if (const auto found = globals_.find(key); found != globals_.end()) {
            get(found->second);
            return;
        }
        op('c');
        bytes += key;
        globals_[key] = put();
    }
    // Stores the value on top of the stack in the next memo slot and leaves it there. Slots are
    // numbered in the order written; from 256 on the number no longer fits BINPUT's single byte
    // and takes the four-byte form.
    uint32_t put() {
        const uint32_t slot = next_++;
        if (slot < 256) {
            op('q');
            op(static_cast<uint8_t>(slot));
        } else {
            op('r');
            u32(slot);
        }
        return slot;
    }
    void get(uint32_t slot) {
        if (slot < 256) {
            op('h');
            op(static_cast<uint8_t>(slot));
        } else {
            op('j');
            u32(slot);
        }
    }
    // One to three items have opcodes of their own that need no mark; {2, 3} becomes K 2, K 3,
    // 0x86. Longer tuples end in 't', which collects back to a mark, so the mark has to go in
    // before the items.
    void tuple(const std::vector<int64_t>& values) {
        if (values.empty()) {
            op(')');
            return;
        }
        if (values.size() > 3) op('(');
        for (int64_t value : values) integer(value);
        op(values.size() == 1 ? 0x85 : values.size() == 2 ? 0x86 : values.size() == 3 ? 0x87 : 't');
        put();
    }
    void emptyOrderedDict() {
        global("collections", "OrderedDict");
        // REDUCE calls the class with this empty argument tuple, giving a new dict each time even
        // though the class itself comes from the memo.
        op(')');
        op('R');
        put();
    }

private:
    std::map<std::string, uint32_t> globals_;
    uint32_t next_ = 0;
};

// The class name is the one place where the pickle states the element type, so a type without a
// name here is refused.
std::string storageClass(torch::ScalarType type) {
    switch (type) {
    case torch::kFloat: return "FloatStorage";
    case torch::kDouble: return "DoubleStorage";
    case torch::kHalf: return "HalfStorage";
    case torch::kBFloat16: return "BFloat16Storage";
    case torch::kLong: return "LongStorage";
    case torch::kInt: return "IntStorage";
    case torch::kByte: return "ByteStorage";
    case torch::kBool: return "BoolStorage";
    default: throw std::runtime_error("no storage class for this element type");
    }
}

// Writes a call of _rebuild_tensor_v2. The two marks open nested tuples: the outer one holds the
// arguments, the inner one the storage's persistent id, which is complete at the first 't'.
void pickleTensor(PickleText& pickle, const StoredTensor& tensor) {
    pickle.global("torch._utils", "_rebuild_tensor_v2");
    pickle.op('(');
    pickle.op('(');
    pickle.text("storage");
    pickle.global("torch", storageClass(tensor.storage.scalar_type()));
    pickle.text(tensor.storageKey);
    pickle.text("cpu");
    // A declared count, 0 included, changes just this number; the record still gets the storage's
    // real bytes, so the two can be made to disagree.
    pickle.integer(tensor.declaredElements >= 0 ? tensor.declaredElements : tensor.storage.numel());
    pickle.op('t');
    pickle.put();
    // BINPERSID swaps the id tuple for the storage it names, which becomes the first argument,
    // followed by offset, sizes and strides counted in elements.
    pickle.op('Q');
    pickle.integer(tensor.offset);
    pickle.tuple(tensor.sizes);
    pickle.tuple(tensor.strides);
    pickle.op(0x89); // requires_grad False
    pickle.emptyOrderedDict();
    pickle.op('t');
    pickle.put();
    pickle.op('R');
    pickle.put();
}

void pickleStateDict(PickleText& pickle, const std::vector<StoredTensor>& tensors) {
    pickle.emptyOrderedDict();
    pickle.op('(');
    for (const auto& tensor : tensors) {
        pickle.text(tensor.name);
        pickleTensor(pickle, tensor);
    }
    // SETITEMS files everything above the mark into the dict below it; with no tensors it adds
    // nothing and the dict stays empty.
    pickle.op('u');
    // state_dict() results carry the modules' versions in an attribute, restored by BUILD.
    pickle.op('}');
    pickle.put();
    pickle.text("_metadata");
    pickle.emptyOrderedDict();
    pickle.text("");
    pickle.op('}');
    pickle.put();
    pickle.text("version");
    pickle.integer(1);
    // The three SETITEMs close the dicts from the inside out: the version goes into the innermost
    // dict, that dict into the metadata, and the metadata into the attributes that BUILD then
    // applies.
    pickle.op('s');
    pickle.op('s');
    pickle.op('s');
    pickle.op('b');
}

void pickleHyperValue(PickleText& pickle, const HyperValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) pickle.integer(*number);
    else if (const auto* real = std::get_if<double>(&value)) pickle.floating(*real);
    else if (const auto* flag = std::get_if<bool>(&value)) pickle.op(*flag ? 0x88 : 0x89);
    else pickle.text(std::get<std::string>(value));
}

// The entries of `parameters` in [begin, end) whose keys start with `prefix`, as one dict's items:
// "lstm.num_layers" under the prefix "" becomes "lstm": {"num_layers": ...}.
void pickleHyperItems(PickleText& pickle, const HyperParameters& parameters, std::size_t begin, std::size_t end,
                      const std::string& prefix) {
    // With lstm.hidden_size, lstm.num_layers and sincnet.stride, the first pass finds the group
    // "lstm." and last = 2, recurses over [0, 2), and goes on at 2. Keys of one group must be
    // adjacent, since a second run would write the group again and its dict would replace the
    // first.
    for (std::size_t i = begin; i < end;) {
        const std::string rest = parameters[i].first.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string::npos) {
            pickle.text(rest);
            pickleHyperValue(pickle, parameters[i].second);
            ++i;
            continue;
        }
        // The dot stays in the group, so "lstm." does not take in a key such as "lstm2.size".
        const std::string group = prefix + rest.substr(0, dot + 1);
        std::size_t last = i;
        while (last < end && parameters[last].first.compare(0, group.size(), group) == 0) ++last;
        pickle.text(rest.substr(0, dot));
        pickle.op('}');
        pickle.put();
        pickle.op('(');
        pickleHyperItems(pickle, parameters, i, last, group);
        pickle.op('u');
        i = last;
    }
}

// What the training checkpoints hold beside their weights: counters, version strings, the task's
// description (a dataclass of the training code holding one of its enumerations) and the
// hyper-parameters.
void pickleTrainingEntries(PickleText& pickle, const HyperParameters& hyperParameters) {
    // These pairs pile up above the mark the caller has pushed, and the caller's SETITEMS files
    // them together with "state_dict".
    pickle.text("epoch");
    pickle.integer(41);
    pickle.text("global_step");
    // Beyond 32 bits, so that the pickle contains a LONG1.
    pickle.integer(5000000000LL);
    pickle.text("pytorch-lightning_version");
    pickle.text("2.0.1");
    pickle.text("pyannote.audio");
    pickle.op('}');
    pickle.put();
    pickle.op('(');
    pickle.text("specifications");
    pickle.global("pyannote.audio.core.task", "Specifications");
    pickle.op(')');
    pickle.op(0x81); // NEWOBJ
    pickle.put();
    pickle.op('}');
    pickle.put();
    pickle.op('(');
    pickle.text("problem");
    // REDUCE calls getattr(Problem, "MONO_LABEL_CLASSIFICATION") to get the enumeration member.
    // Protocol 2 uses Python 2's module name for the builtins.
    pickle.global("__builtin__", "getattr");
    pickle.global("pyannote.audio.core.task", "Problem");
    pickle.text("MONO_LABEL_CLASSIFICATION");
    pickle.op(0x86);
    pickle.op('R');
    pickle.put();
    pickle.text("duration");
    pickle.floating(10.0);
    pickle.text("classes");
    pickle.op(']');
    pickle.put();
    pickle.op('(');
    for (const char* name : {"speaker#1", "speaker#2", "speaker#3"}) pickle.text(name);
    pickle.op('e');
    pickle.op('u');
    pickle.op('b'); // BUILD the task description from its fields
    pickle.text("versions");
    pickle.op('}');
    pickle.put();
    pickle.text("torch");
    pickle.global("torch.torch_version", "TorchVersion");
    pickle.text("2.0.1");
    pickle.op(0x85);
    pickle.op(0x81);
    pickle.put();
    // This adds the torch version to "versions"; the next opcode closes the "pyannote.audio" dict
    // back to its mark.
    pickle.op('s');
    pickle.op('u');
    pickle.text("hyper_parameters");
    pickle.op('}');
    pickle.put();
    pickle.op('(');
    pickleHyperItems(pickle, hyperParameters, 0, hyperParameters.size(), "");
    pickle.op('u');
    // The hyper-parameter dict is on top of the stack again, so the last SETITEM here adds the
    // list [1, 2.5, None, True, -7] to it, five values written with five different opcodes.
    pickle.text("mixed");
    pickle.op(']');
    pickle.put();
    pickle.op('(');
    pickle.integer(1);
    pickle.floating(2.5);
    pickle.op('N');
    pickle.op(0x88);
    pickle.integer(-7);
    pickle.op('e');
    pickle.op('s');
}

std::string pickleCheckpoint(const std::vector<StoredTensor>& tensors, CheckpointLayout layout,
                             const HyperParameters& hyperParameters) {
    PickleText pickle;
    pickle.op(0x80);
    pickle.op(2);
    if (layout == CheckpointLayout::plainStateDict) {
        pickleStateDict(pickle, tensors);
    } else {
        pickle.op('}');
        pickle.put();
        pickle.op('(');
        pickleTrainingEntries(pickle, hyperParameters);
        pickle.text("state_dict");
        pickleStateDict(pickle, tensors);
        pickle.op('u');
    }
    // STOP returns the one value left on the stack, the state dict or the dict around it.
    pickle.op('.');
    return pickle.bytes;
}

// Call add for each record, then finish once, as finish appends the directory to the same string.
// Sizes and offsets are written in 32-bit fields, so an archive has to stay below 4 GiB.
class ZipText {
public:
    std::map<std::string, RecordSpan> spans;

    void add(const std::string& name, const std::string& data) {
        const uint64_t headerAt = out_.size();
        // The extra field pads the header so that the data starts on a 64-byte boundary.
        const uint64_t bare = headerAt + 30 + name.size() + 4;
        // The fixed header takes 30 bytes and the extra field's id and length 4. The first record,
        // "segmentation/data.pkl", has 21 more for its name: bare is 55, padding 9, and the data
        // starts at 64. The outer remainder turns 64 into 0 when nothing is needed.
        const uint64_t padding = (64 - bare % 64) % 64;
        u32(0x04034b50);
        u16(0);
        u16(0x0808); // sizes in a data descriptor, names in UTF-8
        u16(0);      // stored
        u16(0), u16(0);
        u32(0), u32(0), u32(0);
        u16(static_cast<uint16_t>(name.size()));
        u16(static_cast<uint16_t>(4 + padding));
        out_ += name;
        u16(0x4246); // "FB"
        u16(static_cast<uint16_t>(padding));
        out_.append(padding, 'Z');
        // Taken before the data is appended, while the string's length is still the offset of its
        // first byte.
        spans[name] = {out_.size(), data.size()};
        out_ += data;
        const auto crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                                                     static_cast<uInt>(data.size())));
        u32(0x08074b50);
        u32(crc);
        u32(static_cast<uint32_t>(data.size()));
        u32(static_cast<uint32_t>(data.size()));
        entries_.push_back({name, crc, data.size(), headerAt});
    }

    std::string finish() {
        const uint64_t directoryAt = out_.size();
        for (const auto& entry : entries_) {
            u32(0x02014b50);
            u16(0), u16(0);
            u16(0x0808), u16(0), u16(0), u16(0);
            u32(entry.crc);
            u32(static_cast<uint32_t>(entry.size)), u32(static_cast<uint32_t>(entry.size));
            u16(static_cast<uint16_t>(entry.name.size()));
            u16(0), u16(0), u16(0), u16(0);
            u32(0);
            u32(static_cast<uint32_t>(entry.headerAt));
            out_ += entry.name;
        }
        const uint64_t directorySize = out_.size() - directoryAt;
        const uint64_t zip64At = out_.size();
        u32(0x06064b50);
        // The record's size leaves out its signature and this field itself: 4 + 8 + 32 bytes
        // follow.
        u64(44);
        u16(0x1e), u16(0x2d);
        u32(0), u32(0);
        u64(entries_.size()), u64(entries_.size());
        u64(directorySize), u64(directoryAt);
        u32(0x07064b50);
        u32(0);
        // The locator gives the offset of the zip64 record, which is why that was noted before
        // writing it.
        u64(zip64At);
        u32(1);
        u32(0x06054b50);
        u16(0), u16(0);
        u16(static_cast<uint16_t>(entries_.size())), u16(static_cast<uint16_t>(entries_.size()));
        u32(static_cast<uint32_t>(directorySize)), u32(static_cast<uint32_t>(directoryAt));
        u16(0);
        return out_;
    }

private:
    struct Entry {
        std::string name;
        uint32_t crc;
        uint64_t size;
        // Offset of the local header, not of the data; the directory points there.
        uint64_t headerAt;
    };
    void u16(uint16_t value) {
        out_.push_back(static_cast<char>(value & 0xff));
        out_.push_back(static_cast<char>(value >> 8));
    }
    void u32(uint32_t value) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    void u64(uint64_t value) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    std::string out_;
    std::vector<Entry> entries_;
};

} // namespace

std::vector<StoredTensor> storedContiguously(const Tensors& tensors) {
    std::vector<StoredTensor> stored;
    for (const auto& [name, tensor] : tensors) {
        StoredTensor entry;
        entry.name = name;
        // The key is the entry's position in the map's name order. recordOf counts the same way,
        // so the two must change together.
        entry.storageKey = std::to_string(stored.size());
        entry.storage = tensor.contiguous().reshape({-1});
        entry.sizes = tensor.sizes().vec();
        // Strides come from the contiguous form, because a transposed view's own would not fit the
        // packed storage: sizes {2, 3} always get {3, 1}.
        entry.strides = tensor.contiguous().strides().vec();
        stored.push_back(std::move(entry));
    }
    return stored;
}

std::string recordOf(const Tensors& tensors, const std::string& name) {
    std::size_t index = 0;
    for (const auto& entry : tensors) {
        if (entry.first == name) return std::string(stem) + "data/" + std::to_string(index);
        ++index;
    }
    throw std::runtime_error("no tensor " + name);
}

std::map<std::string, RecordSpan> writeCheckpoint(const std::filesystem::path& file, const std::vector<StoredTensor>& tensors,
                                                  CheckpointLayout layout, const HyperParameters& hyperParameters) {
    ZipText zip;
    zip.add(std::string(stem) + "data.pkl", pickleCheckpoint(tensors, layout, hyperParameters));
    std::map<std::string, bool> written;
    for (const auto& tensor : tensors) {
        // The lookup inserts false for a new key, so the first tensor with a key writes the record
        // and later ones are skipped.
        if (written[tensor.storageKey]) continue;
        written[tensor.storageKey] = true;
        // Packs a strided view first, since nbytes counts just the elements and the copy reads
        // that many bytes in a row.
        const auto bytes = tensor.storage.contiguous();
        zip.add(std::string(stem) + "data/" + tensor.storageKey,
                std::string(static_cast<const char*>(bytes.data_ptr()), static_cast<std::size_t>(bytes.nbytes())));
    }
    zip.add(std::string(stem) + "version", "3\n");
    const std::string archive = zip.finish();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary);
    stream.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    if (!stream) throw std::runtime_error("cannot write " + file.string());
    return zip.spans;
}

// Adds no prefix and no version record, and does not create the folder, which must exist.
void writeArchive(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& records) {
    ZipText zip;
    for (const auto& [name, data] : records) zip.add(name, data);
    const std::string archive = zip.finish();
    std::ofstream stream(file, std::ios::binary);
    stream.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

std::map<std::string, RecordSpan> writeCheckpoint(const std::filesystem::path& file, const Tensors& tensors,
                                                  CheckpointLayout layout, const HyperParameters& hyperParameters) {
    return writeCheckpoint(file, storedContiguously(tensors), layout, hyperParameters);
}

} // namespace diarizertest
