#include "conversion/diarizer/PickleMachine.h"

#include "conversion/diarizer/CheckpointError.h"

#include <cstring>
#include <limits>
#include <unordered_map>

namespace diarizerconvert {

std::size_t elementBytes(StorageType type) {
    switch (type) {
    case StorageType::float64:
    case StorageType::int64: return 8;
    case StorageType::float32:
    case StorageType::int32: return 4;
    case StorageType::float16:
    case StorageType::bfloat16:
    case StorageType::int16: return 2;
    case StorageType::int8:
    case StorageType::uint8:
    case StorageType::boolean: return 1;
    }
    return 1;
}

std::optional<std::size_t> Pickle::lookup(std::size_t dict, std::string_view key) const {
    const PickleValue& value = values_.at(dict);
    if (value.kind != PickleValue::Kind::dict) return std::nullopt;
    for (const auto& [k, v] : value.entries) {
        const PickleValue& candidate = values_[k];
        if (candidate.kind == PickleValue::Kind::text && candidate.text == key) return v;
    }
    return std::nullopt;
}

namespace {

using Kind = PickleValue::Kind;

// Tensor shapes of these models have a handful of dimensions; anything past this is damage.
constexpr std::size_t maxDimensions = 32;

std::optional<StorageType> storageTypeOf(const std::string& module, const std::string& name) {
    if (module != "torch") return std::nullopt;
    static const std::pair<const char*, StorageType> known[] = {
        {"FloatStorage", StorageType::float32}, {"DoubleStorage", StorageType::float64},
        {"HalfStorage", StorageType::float16},  {"BFloat16Storage", StorageType::bfloat16},
        {"LongStorage", StorageType::int64},    {"IntStorage", StorageType::int32},
        {"ShortStorage", StorageType::int16},   {"CharStorage", StorageType::int8},
        {"ByteStorage", StorageType::uint8},    {"BoolStorage", StorageType::boolean},
    };
    for (const auto& [className, type] : known)
        if (name == className) return type;
    return std::nullopt;
}

} // namespace

class PickleRun {
public:
    PickleRun(std::string_view data, Pickle& pickle, std::size_t memoryLimit)
        : data_(data), pickle_(pickle), values_(pickle.values_), memoryLimit_(memoryLimit) {
        // Values nothing changes after they are made are made once and shared by every opcode that
        // pushes one: a pickle of a million Nones holds one.
        none_ = make(Kind::none);
        true_ = makeInteger(1, Kind::boolean);
        false_ = makeInteger(0, Kind::boolean);
        emptyTuple_ = make(Kind::tuple);
    }

    std::size_t run() {
        while (true) {
            const uint8_t op = byte();
            switch (op) {
            case 0x80: byte(); break;                            // PROTO
            case 0x95: bytes(8); break;                          // FRAME: a size hint only
            case '.': return finish();                           // STOP
            case '(': mark(); break;                             // MARK
            case '0': pop(); break;                              // POP
            case '1': popMark(); break;                          // POP_MARK
            case '2': push(top()); break;                        // DUP
            case 'N': push(none_); break;
            case 0x88: push(true_); break;                       // NEWTRUE
            case 0x89: push(false_); break;                      // NEWFALSE
            case 'J': push(makeInteger(static_cast<int32_t>(little(4)))); break; // BININT
            case 'K': push(makeInteger(byte())); break;          // BININT1
            case 'M': push(makeInteger(static_cast<int64_t>(little(2)))); break; // BININT2
            case 0x8a: push(longInteger(byte())); break;         // LONG1
            case 0x8b: push(longInteger(length(4))); break;      // LONG4
            case 'I': push(textInteger(line())); break;          // INT
            case 'L': push(textInteger(line())); break;          // LONG
            case 'G': push(binaryFloat()); break;                // BINFLOAT
            case 'F': push(textFloat(line())); break;            // FLOAT
            case 'X': push(makeText(Kind::text, bytes(length(4)))); break;       // BINUNICODE
            case 0x8c: push(makeText(Kind::text, bytes(byte()))); break;         // SHORT_BINUNICODE
            case 0x8d: push(makeText(Kind::text, bytes(length(8)))); break;      // BINUNICODE8
            case 'T': push(makeText(Kind::text, bytes(length(4)))); break;       // BINSTRING
            case 'U': push(makeText(Kind::text, bytes(byte()))); break;          // SHORT_BINSTRING
            case 'B': push(makeText(Kind::bytes, bytes(length(4)))); break;      // BINBYTES
            case 'C': push(makeText(Kind::bytes, bytes(byte()))); break;         // SHORT_BINBYTES
            case 0x8e: push(makeText(Kind::bytes, bytes(length(8)))); break;     // BINBYTES8
            case 'S': push(makeText(Kind::text, unquote(line()))); break;        // STRING
            case 'V': push(makeText(Kind::text, std::string(line()))); break;    // UNICODE
            case ')': push(emptyTuple_); break;                  // EMPTY_TUPLE
            case 't': push(collect(Kind::tuple)); break;         // TUPLE
            case 0x85: push(tupleOf(1)); break;                  // TUPLE1
            case 0x86: push(tupleOf(2)); break;                  // TUPLE2
            case 0x87: push(tupleOf(3)); break;                  // TUPLE3
            case ']': push(make(Kind::list)); break;             // EMPTY_LIST
            case 'l': push(collect(Kind::list)); break;          // LIST
            case 'a': append(); break;                           // APPEND
            case 'e': appends(); break;                          // APPENDS
            case '}': push(make(Kind::dict)); break;             // EMPTY_DICT
            case 'd': push(dictFromMark()); break;               // DICT
            case 's': setItem(); break;                          // SETITEM
            case 'u': setItems(); break;                         // SETITEMS
            case 0x8f: push(make(Kind::set)); break;             // EMPTY_SET
            case 0x90: addItems(); break;                        // ADDITEMS
            case 0x91: push(collect(Kind::set)); break;          // FROZENSET
            case 'c': {                                          // GLOBAL
                const std::string module(line());
                const std::string name(line());
                push(makeGlobal(module, name));
                break;
            }
            case 0x93: {                                         // STACK_GLOBAL
                const std::size_t name = pop();
                const std::size_t module = pop();
                if (values_[module].kind != Kind::text || values_[name].kind != Kind::text)
                    throw damaged("STACK_GLOBAL without a module and a name");
                push(makeGlobal(values_[module].text, values_[name].text));
                break;
            }
            case 'R': {                                          // REDUCE
                const std::size_t arguments = pop();
                const std::size_t callable = pop();
                push(reduce(callable, arguments));
                break;
            }
            case 0x81: {                                         // NEWOBJ
                const std::size_t arguments = pop();
                const std::size_t type = pop();
                push(reduce(type, arguments));
                break;
            }
            case 0x92: {                                         // NEWOBJ_EX
                pop();                                           // keyword arguments
                const std::size_t arguments = pop();
                const std::size_t type = pop();
                push(reduce(type, arguments));
                break;
            }
            case 'o': {                                          // OBJ
                const std::size_t arguments = collect(Kind::tuple);
                if (values_[arguments].items.empty()) throw damaged("OBJ without a class");
                const std::size_t type = values_[arguments].items.front();
                values_[arguments].items.erase(values_[arguments].items.begin());
                push(reduce(type, arguments));
                break;
            }
            case 'i': {                                          // INST
                const std::string module(line());
                const std::string name(line());
                const std::size_t arguments = collect(Kind::tuple);
                push(reduce(makeGlobal(module, name), arguments));
                break;
            }
            case 'b': build(); break;                            // BUILD
            case 'p': memoize(textIndex(line())); break;         // PUT
            case 'q': memoize(byte()); break;                    // BINPUT
            case 'r': memoize(little(4)); break;                 // LONG_BINPUT
            case 0x94: memoize(memo_.size()); break;             // MEMOIZE
            case 'g': push(recall(textIndex(line()))); break;    // GET
            case 'h': push(recall(byte())); break;               // BINGET
            case 'j': push(recall(little(4))); break;            // LONG_BINGET
            case 'Q': push(persistent(pop())); break;            // BINPERSID
            case 'P': push(persistent(makeText(Kind::text, std::string(line())))); break; // PERSID
            default: {
                char text[8];
                std::snprintf(text, sizeof text, "0x%02x", op);
                throw damaged(std::string("unsupported pickle opcode ") + text);
            }
            }
        }
    }

private:
    CheckpointError damaged(const std::string& what) const {
        return CheckpointError("data.pkl is damaged at byte " + std::to_string(position_) + ": " + what);
    }

    uint8_t byte() {
        if (position_ >= data_.size()) throw damaged("it ends before its STOP");
        return static_cast<uint8_t>(data_[position_++]);
    }
    std::string_view bytes(uint64_t count) {
        if (count > data_.size() - position_) throw damaged("a length of " + std::to_string(count) + " runs past its end");
        const auto view = data_.substr(position_, static_cast<std::size_t>(count));
        position_ += static_cast<std::size_t>(count);
        return view;
    }
    uint64_t little(int width) {
        const auto view = bytes(static_cast<uint64_t>(width));
        uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(view[static_cast<std::size_t>(i)]);
        return value;
    }
    // A length field: checked against what is left before anything is allocated for it.
    uint64_t length(int width) {
        const uint64_t value = little(width);
        if (value > data_.size() - position_) throw damaged("a length of " + std::to_string(value) + " runs past its end");
        return value;
    }
    std::string_view line() {
        const auto end = data_.find('\n', position_);
        if (end == std::string_view::npos) throw damaged("a text argument has no end of line");
        const auto view = data_.substr(position_, end - position_);
        position_ = end + 1;
        return view;
    }

    // Counts what the machine is about to hold; past the limit the pickle is refused.
    void charge(std::size_t bytes) {
        used_ += bytes;
        if (used_ > memoryLimit_)
            throw damaged("its " + std::to_string(data_.size()) + " bytes describe more objects than fit in " +
                          std::to_string(memoryLimit_ >> 20) + " MB");
    }

    std::size_t make(Kind kind) {
        charge(sizeof(PickleValue));
        values_.emplace_back().kind = kind;
        return values_.size() - 1;
    }
    std::size_t makeInteger(int64_t integer, Kind kind = Kind::integer) {
        const std::size_t index = make(kind);
        values_[index].integer = integer;
        return index;
    }
    std::size_t makeText(Kind kind, std::string_view text) {
        charge(text.size());
        const std::size_t index = make(kind);
        values_[index].text.assign(text.data(), text.size());
        return index;
    }
    std::size_t makeGlobal(std::string_view module, std::string_view name) {
        charge(module.size() + name.size() + sizeof(std::string));
        const std::size_t index = make(Kind::global);
        values_[index].text.assign(module);
        values_[index].detail = static_cast<uint32_t>(pickle_.names_.size());
        pickle_.names_.emplace_back(name);
        return index;
    }
    std::size_t longInteger(uint64_t count) {
        const auto view = bytes(count);
        if (count > 8) return make(Kind::none); // wider than any size or count in a checkpoint
        uint64_t value = 0;
        for (std::size_t i = view.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(view[i]);
        if (count > 0 && count < 8 && (static_cast<uint8_t>(view[count - 1]) & 0x80))
            value |= ~uint64_t{0} << (8 * count); // two's complement, sign-extended
        return makeInteger(static_cast<int64_t>(value));
    }
    std::size_t textInteger(std::string_view text) {
        if (text == "00") return false_;
        if (text == "01") return true_;
        if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
        try {
            return makeInteger(std::stoll(std::string(text)));
        } catch (const std::exception&) {
            throw damaged("\"" + std::string(text.substr(0, 40)) + "\" is no integer");
        }
    }
    std::size_t binaryFloat() {
        const uint64_t bits = [&] {
            const auto view = bytes(8); // big-endian
            uint64_t value = 0;
            for (char c : view) value = (value << 8) | static_cast<uint8_t>(c);
            return value;
        }();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        const std::size_t index = make(Kind::floating);
        values_[index].floating = value;
        return index;
    }
    std::size_t textFloat(std::string_view text) {
        const std::size_t index = make(Kind::floating);
        try {
            values_[index].floating = std::stod(std::string(text));
        } catch (const std::exception&) {
            throw damaged("\"" + std::string(text.substr(0, 40)) + "\" is no number");
        }
        return index;
    }
    static std::string unquote(std::string_view text) {
        if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
            text = text.substr(1, text.size() - 2);
        return std::string(text);
    }
    uint64_t textIndex(std::string_view text) {
        try {
            return std::stoull(std::string(text));
        } catch (const std::exception&) {
            throw damaged("\"" + std::string(text.substr(0, 40)) + "\" is no memo index");
        }
    }

    void push(std::size_t value) {
        charge(sizeof value);
        stack_.push_back(value);
    }
    void mark() {
        charge(sizeof(std::size_t));
        marks_.push_back(stack_.size());
    }
    std::size_t top() const {
        if (stack_.size() <= floor()) throw damaged("the stack is empty");
        return stack_.back();
    }
    std::size_t pop() {
        const std::size_t value = top();
        stack_.pop_back();
        return value;
    }
    std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
    std::vector<std::size_t> popMark() {
        if (marks_.empty()) throw damaged("no MARK to return to");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<std::size_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        return items;
    }
    std::size_t collect(Kind kind) {
        auto items = popMark();
        charge(items.size() * sizeof(std::size_t));
        const std::size_t index = make(kind);
        values_[index].items = std::move(items);
        return index;
    }
    std::size_t tupleOf(std::size_t count) {
        std::vector<std::size_t> items(count);
        for (std::size_t i = count; i-- > 0;) items[i] = pop();
        charge(count * sizeof(std::size_t));
        const std::size_t index = make(Kind::tuple);
        values_[index].items = std::move(items);
        return index;
    }
    void append() {
        const std::size_t item = pop();
        addTo(top(), {item});
    }
    void appends() {
        auto items = popMark();
        addTo(top(), items);
    }
    void addItems() {
        auto items = popMark();
        addTo(top(), items);
    }
    void addTo(std::size_t container, const std::vector<std::size_t>& items) {
        PickleValue& value = values_[container];
        // Appending to an inert object (a custom list type) keeps nothing.
        if (value.kind == Kind::list || value.kind == Kind::set) {
            charge(items.size() * sizeof(std::size_t));
            value.items.insert(value.items.end(), items.begin(), items.end());
        }
    }
    std::size_t dictFromMark() {
        auto items = popMark();
        if (items.size() % 2) throw damaged("DICT with an odd number of items");
        charge(items.size() / 2 * sizeof(std::pair<std::size_t, std::size_t>));
        const std::size_t index = make(Kind::dict);
        for (std::size_t i = 0; i < items.size(); i += 2) values_[index].entries.emplace_back(items[i], items[i + 1]);
        return index;
    }
    void setItem() {
        const std::size_t value = pop();
        const std::size_t key = pop();
        insert(top(), key, value);
    }
    void setItems() {
        auto items = popMark();
        if (items.size() % 2) throw damaged("SETITEMS with an odd number of items");
        const std::size_t target = top();
        for (std::size_t i = 0; i < items.size(); i += 2) insert(target, items[i], items[i + 1]);
    }
    void insert(std::size_t dict, std::size_t key, std::size_t value) {
        PickleValue& target = values_[dict];
        if (target.kind != Kind::dict) return; // an inert object's items are not needed
        const PickleValue& keyValue = values_[key];
        if (keyValue.kind == Kind::text)
            for (auto& entry : target.entries)
                if (values_[entry.first].kind == Kind::text && values_[entry.first].text == keyValue.text) {
                    entry.second = value;
                    return;
                }
        charge(sizeof(std::pair<std::size_t, std::size_t>));
        target.entries.emplace_back(key, value);
    }

    void memoize(uint64_t slot) {
        // About what a node of the map costs.
        charge(4 * sizeof(uint64_t));
        memo_[slot] = top();
    }
    std::size_t recall(uint64_t slot) const {
        const auto found = memo_.find(slot);
        if (found == memo_.end()) throw damaged("memo slot " + std::to_string(slot) + " was never filled");
        return found->second;
    }

    void build() {
        const std::size_t state = pop();
        PickleValue& target = values_[top()];
        // An inert object keeps its state for whoever looks; dicts (an OrderedDict's _metadata)
        // and everything else ignore it.
        if (target.kind == Kind::object) {
            charge(sizeof state);
            target.items.push_back(state);
        }
    }

    bool isGlobal(std::size_t index, std::string_view module, std::string_view name) const {
        const PickleValue& value = values_[index];
        return value.kind == Kind::global && value.text == module && pickle_.names_[value.detail] == name;
    }

    const std::vector<std::size_t>& argumentsOf(std::size_t arguments) const {
        static const std::vector<std::size_t> none;
        const PickleValue& value = values_[arguments];
        return value.kind == Kind::tuple || value.kind == Kind::list ? value.items : none;
    }

    std::size_t reduce(std::size_t callable, std::size_t arguments, int depth = 0) {
        const auto args = argumentsOf(arguments);
        if (isGlobal(callable, "collections", "OrderedDict") || isGlobal(callable, "builtins", "dict") ||
            isGlobal(callable, "__builtin__", "dict")) {
            const std::size_t dict = make(Kind::dict);
            if (!args.empty())
                for (std::size_t pair : argumentsOf(args[0])) {
                    const auto& kv = argumentsOf(pair);
                    if (kv.size() == 2) insert(dict, kv[0], kv[1]);
                }
            return dict;
        }
        if (isGlobal(callable, "torch._utils", "_rebuild_tensor_v2") || isGlobal(callable, "torch._utils", "_rebuild_tensor"))
            return tensor(args);
        if (isGlobal(callable, "torch._utils", "_rebuild_parameter") ||
            isGlobal(callable, "torch._utils", "_rebuild_parameter_with_state")) {
            if (!args.empty() && values_[args[0]].kind == Kind::tensor) return args[0];
        }
        // A tensor subclass wraps the plain rebuild; a list that holds itself must not recurse forever.
        if (isGlobal(callable, "torch._tensor", "_rebuild_from_type_v2") && args.size() >= 3 && depth < 4)
            return reduce(args[0], args[2], depth + 1);
        const std::size_t object = make(Kind::object);
        const PickleValue& type = values_[callable];
        values_[object].text = type.kind == Kind::global ? type.text + "." + pickle_.names_[type.detail] : "an unnamed callable";
        charge(values_[object].text.size());
        return object;
    }

    // _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
    std::size_t tensor(const std::vector<std::size_t>& args) {
        charge(sizeof(PickleTensor));
        const std::size_t index = make(Kind::tensor);
        values_[index].detail = static_cast<uint32_t>(pickle_.tensors_.size());
        PickleTensor& view = pickle_.tensors_.emplace_back();
        auto fail = [&](const std::string& problem) {
            view.problem = problem;
            return index;
        };
        if (args.size() < 4) return fail("its description has " + std::to_string(args.size()) + " parts, not 4 or more");
        if (values_[args[0]].kind != Kind::storage) return fail("it names no storage");
        if (values_[args[1]].kind != Kind::integer) return fail("its storage offset is no integer");
        const auto& sizes = argumentsOf(args[2]);
        const auto& strides = argumentsOf(args[3]);
        if (sizes.size() != strides.size() || sizes.size() > maxDimensions)
            return fail("its size and stride do not describe one shape");
        view.storage = args[0];
        view.storageOffset = values_[args[1]].integer;
        charge(2 * sizes.size() * sizeof(int64_t));
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (values_[sizes[i]].kind != Kind::integer || values_[strides[i]].kind != Kind::integer)
                return fail("its size or stride holds something other than integers");
            view.sizes.push_back(values_[sizes[i]].integer);
            view.strides.push_back(values_[strides[i]].integer);
        }
        return index;
    }

    // ('storage', storage type, key, location, element count)
    std::size_t persistent(std::size_t id) {
        const auto parts = argumentsOf(id); // a copy: making values below may move the arena
        if (parts.size() == 5 && values_[parts[0]].kind == Kind::text && values_[parts[0]].text == "storage" &&
            values_[parts[1]].kind == Kind::global && values_[parts[2]].kind == Kind::text &&
            values_[parts[4]].kind == Kind::integer) {
            const std::string& className = pickle_.names_[values_[parts[1]].detail];
            const auto type = storageTypeOf(values_[parts[1]].text, className);
            if (!type)
                throw damaged("a storage of type " + values_[parts[1]].text + "." + className + ", which this reader does not know");
            charge(sizeof(PickleStorage) + values_[parts[2]].text.size());
            const std::size_t index = make(Kind::storage);
            values_[index].detail = static_cast<uint32_t>(pickle_.storages_.size());
            pickle_.storages_.push_back({*type, values_[parts[2]].text, values_[parts[4]].integer});
            return index;
        }
        const std::size_t object = make(Kind::object);
        values_[object].text = "a persistent reference";
        return object;
    }

    std::size_t finish() {
        const std::size_t result = pop();
        return result;
    }

    std::string_view data_;
    std::size_t position_ = 0;
    Pickle& pickle_;
    std::deque<PickleValue>& values_;
    std::size_t memoryLimit_;
    std::size_t used_ = 0;
    std::size_t none_ = 0, true_ = 0, false_ = 0, emptyTuple_ = 0;
    std::vector<std::size_t> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<uint64_t, std::size_t> memo_;
};

Pickle Pickle::parse(std::string_view data, std::size_t memoryLimit) {
    Pickle pickle;
    PickleRun run(data, pickle, memoryLimit);
    pickle.root_ = run.run();
    return pickle;
}

Pickle Pickle::parse(std::string_view data) { return parse(data, defaultMemoryLimit(data.size())); }

} // namespace diarizerconvert
