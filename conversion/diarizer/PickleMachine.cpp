/*
 * Interprets a pickle's opcodes as data, without looking up or running what it names. Each object
 * becomes a PickleValue in one growing list, and the stack, the memo and the containers refer to
 * it by index, so sharing one object means repeating its index. The step loop reads an opcode, its
 * helpers take arguments from the bytes or the stack, and reduce and persistent turn the few known
 * calls and references into dictionaries, tensors and storages. Memory is counted against the
 * pickle's budget, and running past it ends the parse with a CheckpointError.
 */
#include "conversion/diarizer/PickleMachine.h"

#include "conversion/diarizer/CheckpointError.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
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
    // Reached only by a value outside the listed enumerators.
    return 1;
}

// Scans the entries in order, so the cost grows with the dictionary. The result is the index of
// the value, not the value; a root that is no dictionary gives nothing rather than an error, while
// an index outside the list throws.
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

// The module has to be exactly "torch": "torch" with "HalfStorage" gives float16, two bytes per
// element. An unknown class gives nothing, which persistent turns into an error, since its element
// size cannot be told.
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

// The state of one parse. It fills the Pickle it is given through references, so that Pickle must
// stay where it is while the run lives.
class PickleRun {
public:
    PickleRun(std::string_view data, Pickle& pickle)
        : data_(data), pickle_(pickle), values_(pickle.values_), budget_(*pickle.budget_),
          stack_(BudgetAllocator<std::size_t>(pickle.budget_)), marks_(BudgetAllocator<std::size_t>(pickle.budget_)),
          memo_(BudgetAllocator<std::pair<const uint64_t, std::size_t>>(pickle.budget_)) {}

    std::size_t run() {
        try {
            // Values nothing changes after they are made are made once and shared by every opcode that
            // pushes one: a pickle of a million Nones holds one.
            none_ = make(Kind::none);
            true_ = makeInteger(1, Kind::boolean);
            false_ = makeInteger(0, Kind::boolean);
            emptyTuple_ = make(Kind::tuple);
            return step();
        } catch (const PickleBudget::Exceeded&) {
            throw damaged("its " + std::to_string(data_.size()) + " bytes describe more objects than fit in " +
                          sizeText(budget_.limit()));
        }
    }

    static std::string sizeText(std::size_t bytes) {
        // Whole units, rounded down: 1536 KB is shown as "1 MB".
        return bytes >= (std::size_t{1} << 20) ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes >> 10) + " KB";
    }

private:
    // Runs until STOP returns the root's index or something throws. An unknown opcode has to end
    // the parse, because the length of its argument is not known and the next opcode could not be
    // found.
    std::size_t step() {
        while (true) {
            const uint8_t op = byte();
            switch (op) {
            // The protocol number is passed over; opcodes of different protocols are accepted side
            // by side.
            case 0x80: byte(); break;                            // PROTO
            case 0x95: bytes(8); break;                          // FRAME: a size hint only
            case '.': return finish();                           // STOP
            case '(': mark(); break;                             // MARK
            case '0': pop(); break;                              // POP
            // Drops the marked items from the stack; the values themselves stay in the list, where
            // the memo may still refer to them.
            case '1': stack_.resize(popMark()); break;           // POP_MARK
            // Pushes the same index again, so a change through one copy shows in the other.
            case '2': push(top()); break;                        // DUP
            case 'N': push(none_); break;
            case 0x88: push(true_); break;                       // NEWTRUE
            case 0x89: push(false_); break;                      // NEWFALSE
            // The cast to 32 bits restores the sign: four bytes of 0xff give -1. The one- and
            // two-byte forms below are unsigned.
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
            // The older string opcodes give the same kind as the Unicode ones, so that lookup and
            // insert match keys written either way.
            case 'T': push(makeText(Kind::text, bytes(length(4)))); break;       // BINSTRING
            case 'U': push(makeText(Kind::text, bytes(byte()))); break;          // SHORT_BINSTRING
            case 'B': push(makeText(Kind::bytes, bytes(length(4)))); break;      // BINBYTES
            case 'C': push(makeText(Kind::bytes, bytes(byte()))); break;         // SHORT_BINBYTES
            case 0x8e: push(makeText(Kind::bytes, bytes(length(8)))); break;     // BINBYTES8
            case 'S': push(makeText(Kind::text, unquote(line()))); break;        // STRING
            case 'V': push(makeText(Kind::text, line())); break; // UNICODE
            case ')': push(emptyTuple_); break;                  // EMPTY_TUPLE
            case 't': push(collect(Kind::tuple)); break;         // TUPLE
            case 0x85: push(tupleOf(1)); break;                  // TUPLE1
            case 0x86: push(tupleOf(2)); break;                  // TUPLE2
            case 0x87: push(tupleOf(3)); break;                  // TUPLE3
            case ']': push(make(Kind::list)); break;             // EMPTY_LIST
            case 'l': push(collect(Kind::list)); break;          // LIST
            case 'a': append(); break;                           // APPEND
            case 'e': addMarked(); break;                        // APPENDS
            case '}': push(make(Kind::dict)); break;             // EMPTY_DICT
            case 'd': push(dictFromMark()); break;               // DICT
            case 's': setItem(); break;                          // SETITEM
            case 'u': setItems(); break;                         // SETITEMS
            case 0x8f: push(make(Kind::set)); break;             // EMPTY_SET
            case 0x90: addMarked(); break;                       // ADDITEMS
            case 0x91: push(collect(Kind::set)); break;          // FROZENSET
            case 'c': {                                          // GLOBAL
                const std::string_view module = line();
                const std::string_view name = line();
                push(makeGlobal(module, name));
                break;
            }
            case 0x93: {                                         // STACK_GLOBAL
                // The name was pushed after the module and therefore comes off first.
                const std::size_t name = pop();
                const std::size_t module = pop();
                if (values_[module].kind != Kind::text || values_[name].kind != Kind::text)
                    throw damaged("STACK_GLOBAL without a module and a name");
                // The views passed here point into values already in the list; they stay good
                // while makeGlobal appends, because a deque does not move its elements when it
                // grows at the end.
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
                // Creating an object through its class is treated like calling it, so an
                // OrderedDict made this way becomes a dictionary too.
                const std::size_t arguments = pop();
                const std::size_t type = pop();
                push(reduce(type, arguments));
                break;
            }
            case 0x92: {                                         // NEWOBJ_EX
                // Lies on top of the positional arguments and must be taken off even though it is
                // not used.
                pop();                                           // keyword arguments
                const std::size_t arguments = pop();
                const std::size_t type = pop();
                push(reduce(type, arguments));
                break;
            }
            case 'o': {                                          // OBJ
                const std::size_t arguments = collect(Kind::tuple);
                if (values_[arguments].items.empty()) throw damaged("OBJ without a class");
                // The class is the first of the marked items; it is removed from them so that the
                // arguments start at position 0, as reduce expects.
                const std::size_t type = values_[arguments].items.front();
                values_[arguments].items.erase(values_[arguments].items.begin());
                push(reduce(type, arguments));
                break;
            }
            case 'i': {                                          // INST
                // Module and name stand in the bytes as two lines, while the arguments are the
                // marked items on the stack.
                const std::string_view module = line();
                const std::string_view name = line();
                const std::size_t arguments = collect(Kind::tuple);
                push(reduce(makeGlobal(module, name), arguments));
                break;
            }
            case 'b': build(); break;                            // BUILD
            case 'p': memoize(textIndex(line())); break;         // PUT
            case 'q': memoize(byte()); break;                    // BINPUT
            case 'r': memoize(little(4)); break;                 // LONG_BINPUT
            // The slot is the number of slots filled so far, so the first MEMOIZE of a pickle
            // without other memo opcodes fills slot 0 and the next one slot 1.
            case 0x94: memoize(memo_.size()); break;             // MEMOIZE
            case 'g': push(recall(textIndex(line()))); break;    // GET
            case 'h': push(recall(byte())); break;               // BINGET
            case 'j': push(recall(little(4))); break;            // LONG_BINGET
            case 'Q': push(persistent(pop())); break;            // BINPERSID
            case 'P': push(persistent(makeText(Kind::text, line()))); break; // PERSID
            default: {
                char text[8];
                std::snprintf(text, sizeof text, "0x%02x", op);
                throw damaged(std::string("unsupported pickle opcode ") + text);
            }
            }
        }
    }

    // Gives back the error for the caller to throw. The position is that of the next unread byte,
    // so it lies after the opcode and whatever was read of its arguments.
    CheckpointError damaged(const std::string& what) const {
        return CheckpointError("data.pkl is damaged at byte " + std::to_string(position_) + ": " + what);
    }

    uint8_t byte() {
        if (position_ >= data_.size()) throw damaged("it ends before its STOP");
        return static_cast<uint8_t>(data_[position_++]);
    }
    std::string_view bytes(uint64_t count) {
        // Compared with what is left rather than by adding to the position, which a huge count
        // could overflow. The subtraction cannot wrap, since position_ does not pass the end.
        if (count > data_.size() - position_) throw damaged("a length of " + std::to_string(count) + " runs past its end");
        const auto view = data_.substr(position_, static_cast<std::size_t>(count));
        position_ += static_cast<std::size_t>(count);
        return view;
    }
    uint64_t little(int width) {
        const auto view = bytes(static_cast<uint64_t>(width));
        uint64_t value = 0;
        // The lowest byte comes first, so the loop starts from the last: the bytes 0x01 0x02 give
        // 0x0201, which is 513.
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
        // The view leaves out the newline, and the position moves past it, so the next read starts
        // on the following line.
        const auto end = data_.find('\n', position_);
        if (end == std::string_view::npos) throw damaged("a text argument has no end of line");
        const auto view = data_.substr(position_, end - position_);
        position_ = end + 1;
        return view;
    }

    // The values' own texts and lists come from the standard allocator; what they take is charged
    // here, before they take it. A text of this length or shorter sits inside its string; a longer
    // one assigned to a string takes at least twice that room.
    static constexpr std::size_t inlineText = 15;
    void chargeText(std::size_t length) {
        // For 16 characters this counts a buffer of 31 bytes, 48 with the allocator's overhead;
        // for 100 characters 101 bytes, thus 112. The charge is not given back during the parse,
        // as values stay until its end.
        if (length > inlineText) budget_.charge(PickleBudget::heapBytes(std::max(length, 2 * inlineText) + 1));
    }
    // Makes room for `extra` more items as the vector would grow by itself (doubling), counting the
    // new buffer while the old one is still held.
    template <typename T>
    void makeRoom(std::vector<T>& items, std::size_t extra) {
        const std::size_t needed = items.size() + extra;
        if (needed <= items.capacity()) return;
        const std::size_t before = items.capacity();
        // With 4 indices of 8 bytes in a full vector, one more gives 8: the new buffer is charged
        // as 80 bytes, then the old one's 48 are given back. Asking for 20 more gives 24, as
        // doubling would not be enough.
        const std::size_t grown = std::max(needed, 2 * before);
        // The product below would wrap for such a count and charge far too little.
        if (grown > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw PickleBudget::Exceeded{};
        budget_.charge(PickleBudget::heapBytes(grown * sizeof(T)));
        items.reserve(grown);
        budget_.credit(PickleBudget::heapBytes(before * sizeof(T)));
    }

    // Appends an empty value and returns its index. Values are not removed during a run, so an
    // index stays valid even after its value has left the stack.
    std::size_t make(Kind kind) {
        values_.emplace_back().kind = kind;
        return values_.size() - 1;
    }
    std::size_t makeInteger(int64_t integer, Kind kind = Kind::integer) {
        const std::size_t index = make(kind);
        values_[index].integer = integer;
        return index;
    }
    std::size_t makeText(Kind kind, std::string_view text) {
        // Charged before the value is made, so a text beyond the budget is refused without being
        // copied. The copy lets the finished pickle do without the bytes it was read from.
        chargeText(text.size());
        const std::size_t index = make(kind);
        values_[index].text.assign(text.data(), text.size());
        return index;
    }
    std::size_t makeGlobal(std::string_view module, std::string_view name) {
        chargeText(module.size());
        chargeText(name.size());
        const std::size_t index = make(Kind::global);
        values_[index].text.assign(module);
        // A global keeps its module in text and its class or function name in names_, found
        // through detail. Detail has another meaning for tensors and storages, where it counts
        // into their own lists, so the kind must be tested before it is used.
        values_[index].detail = static_cast<uint32_t>(pickle_.names_.size());
        pickle_.names_.emplace_back(name);
        return index;
    }
    std::size_t longInteger(uint64_t count) {
        const auto view = bytes(count);
        if (count > 8) return make(Kind::none); // wider than any size or count in a checkpoint
        uint64_t value = 0;
        for (std::size_t i = view.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(view[i]);
        // A set top bit in the last byte means a negative number: the single byte 0xff reads as
        // 255 and becomes -1, while 0x80 0x00 stays 128. Eight bytes need no extension, and
        // shifting by 64 would be undefined; no bytes at all give 0.
        if (count > 0 && count < 8 && (static_cast<uint8_t>(view[count - 1]) & 0x80))
            value |= ~uint64_t{0} << (8 * count); // two's complement, sign-extended
        return makeInteger(static_cast<int64_t>(value));
    }
    // A number's text is copied to be parsed; one longer than any number is refused uncopied.
    std::string numberText(std::string_view text, const char* what) const {
        if (text.size() > 64) throw damaged("a text of " + std::to_string(text.size()) + " bytes is no " + what);
        return std::string(text);
    }
    std::size_t textInteger(std::string_view text) {
        // Protocol 0 writes its booleans as the integers "00" and "01"; they have to be caught
        // before the parsing below, which would make plain 0 and 1 of them.
        if (text == "00") return false_;
        if (text == "01") return true_;
        // Python 2 ends its long integers with an L, which is not part of the number.
        if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
        const std::string digits = numberText(text, "integer");
        try {
            return makeInteger(std::stoll(digits));
        } catch (const std::logic_error&) {
            throw damaged("\"" + digits.substr(0, 40) + "\" is no integer");
        }
    }
    std::size_t binaryFloat() {
        const uint64_t bits = [&] {
            // The byte order is the reverse of the one little reads, so the first byte ends up
            // highest: 0x3f 0xf0 followed by six zero bytes gives 1.0.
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
        const std::string digits = numberText(text, "number");
        // Made before the text is parsed; if parsing fails, the throw ends the whole run, so the
        // unfinished value is not seen.
        const std::size_t index = make(Kind::floating);
        try {
            values_[index].floating = std::stod(digits);
        } catch (const std::logic_error&) {
            throw damaged("\"" + digits.substr(0, 40) + "\" is no number");
        }
        return index;
    }
    static std::string_view unquote(std::string_view text) {
        // Takes off one pair of equal quotes: 'abc' in quotes gives abc, and a text whose ends
        // differ stays as it is. The length test keeps a lone quote from being taken for both
        // ends.
        if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
            text = text.substr(1, text.size() - 2);
        return text;
    }
    uint64_t textIndex(std::string_view text) {
        const std::string digits = numberText(text, "memo index");
        try {
            return std::stoull(digits);
        } catch (const std::logic_error&) {
            throw damaged("\"" + digits.substr(0, 40) + "\" is no memo index");
        }
    }

    void push(std::size_t value) { stack_.push_back(value); }
    // Remembers the height of the stack instead of putting a marker on it, so the stack holds
    // nothing but value indices.
    void mark() { marks_.push_back(stack_.size()); }
    std::size_t top() const {
        // Values under the innermost open mark are out of reach, so an opcode cannot take what
        // belongs to an outer construct.
        if (stack_.size() <= floor()) throw damaged("the stack is empty");
        return stack_.back();
    }
    std::size_t pop() {
        const std::size_t value = top();
        stack_.pop_back();
        return value;
    }
    // The lowest position the current opcodes may reach. Pops stop at it and cuts go no lower, so
    // the stack is not shorter than an open mark and "size minus mark" cannot wrap.
    std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
    // Ends the innermost mark: its items are the stack from the returned position on; the caller
    // takes them from there and cuts the stack back to it.
    std::size_t popMark() {
        if (marks_.empty()) throw damaged("no MARK to return to");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        return mark;
    }
    // The value just below a mark's items, which APPENDS, ADDITEMS and SETITEMS add them to.
    std::size_t belowMark(std::size_t mark) const {
        // To be called after popMark, so that floor is the enclosing mark. If the ended mark lies
        // right on it, no container stands between the two.
        if (mark <= floor()) throw damaged("the stack is empty");
        return stack_[mark - 1];
    }
    // A value of `kind` holding the stack's items from `from` on, which leave the stack.
    std::size_t itemsFrom(std::size_t from, Kind kind) {
        const std::size_t index = make(kind);
        // Room is made first so that the assignment fits the reserved buffer and allocates nothing
        // uncounted. With nothing above the position, the value is simply empty.
        makeRoom(values_[index].items, stack_.size() - from);
        values_[index].items.assign(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
        stack_.resize(from);
        return index;
    }
    std::size_t collect(Kind kind) { return itemsFrom(popMark(), kind); }
    std::size_t tupleOf(std::size_t count) {
        // Only items above the innermost mark count: with one item since the mark, TUPLE2 is
        // refused even if more lie below.
        if (stack_.size() - floor() < count) throw damaged("the stack is empty");
        return itemsFrom(stack_.size() - count, Kind::tuple);
    }
    // The item is the top of the stack, its list the value below it.
    void append() {
        // Two values are needed above the mark, the list and its item. Only the item is cut off
        // afterwards, so the list stays on top for the next opcode.
        if (stack_.size() < floor() + 2) throw damaged("the stack is empty");
        const std::size_t item = stack_.size() - 1;
        addTo(stack_[item - 1], item);
        stack_.resize(item);
    }
    void addMarked() {
        const std::size_t mark = popMark();
        const std::size_t container = belowMark(mark);
        addTo(container, mark);
        stack_.resize(mark);
    }
    // Adds the stack's items from `from` on to a list or set; an inert object (a custom list type)
    // keeps nothing.
    void addTo(std::size_t container, std::size_t from) {
        PickleValue& value = values_[container];
        if (value.kind != Kind::list && value.kind != Kind::set) return;
        makeRoom(value.items, stack_.size() - from);
        value.items.insert(value.items.end(), stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    }
    std::size_t dictFromMark() {
        const std::size_t mark = popMark();
        // Keys and values alternate from the mark on, so four items make two entries. An odd count
        // would have the loop read one position past the stack's end.
        if ((stack_.size() - mark) % 2) throw damaged("DICT with an odd number of items");
        const std::size_t index = make(Kind::dict);
        auto& entries = values_[index].entries;
        makeRoom(entries, (stack_.size() - mark) / 2);
        for (std::size_t i = mark; i < stack_.size(); i += 2) entries.emplace_back(stack_[i], stack_[i + 1]);
        stack_.resize(mark);
        return index;
    }
    void setItem() {
        // The value lies on top of its key, and the dictionary below both stays on the stack.
        const std::size_t value = pop();
        const std::size_t key = pop();
        insert(top(), key, value);
    }
    void setItems() {
        const std::size_t mark = popMark();
        if ((stack_.size() - mark) % 2) throw damaged("SETITEMS with an odd number of items");
        // The dictionary stays on the stack after its pairs are cut off, so a large one can be
        // filled by several SETITEMS in turn.
        const std::size_t target = belowMark(mark);
        for (std::size_t i = mark; i < stack_.size(); i += 2) insert(target, stack_[i], stack_[i + 1]);
        stack_.resize(mark);
    }
    void insert(std::size_t dict, std::size_t key, std::size_t value) {
        PickleValue& target = values_[dict];
        if (target.kind != Kind::dict) return; // an inert object's items are not needed
        const PickleValue& keyValue = values_[key];
        // A repeated text key replaces the value in place and keeps its first position, so
        // inserting "a" = 1 and then "a" = 2 leaves one entry. Keys of other kinds are appended
        // without comparison. The scan makes each insertion cost as much as the dictionary is
        // long.
        if (keyValue.kind == Kind::text)
            for (auto& entry : target.entries)
                if (values_[entry.first].kind == Kind::text && values_[entry.first].text == keyValue.text) {
                    entry.second = value;
                    return;
                }
        makeRoom(target.entries, 1);
        target.entries.emplace_back(key, value);
    }

    // The value stays on the stack, and a slot filled again simply takes the newer index.
    void memoize(uint64_t slot) { memo_[slot] = top(); }
    std::size_t recall(uint64_t slot) const {
        const auto found = memo_.find(slot);
        if (found == memo_.end()) throw damaged("memo slot " + std::to_string(slot) + " was never filled");
        // The index stored is the one pushed again, so a container recalled from the memo is the
        // very one filled elsewhere, and it may come to hold itself.
        return found->second;
    }

    void build() {
        // The state lies above the object it belongs to; the object stays on the stack as the
        // result.
        const std::size_t state = pop();
        PickleValue& target = values_[top()];
        // An inert object keeps its state for whoever looks; dicts (an OrderedDict's _metadata)
        // and everything else ignore it.
        if (target.kind == Kind::object) {
            makeRoom(target.items, 1);
            target.items.push_back(state);
        }
    }

    bool isGlobal(std::size_t index, std::string_view module, std::string_view name) const {
        const PickleValue& value = values_[index];
        // The kind is tested first because detail counts into names_ only for a global.
        return value.kind == Kind::global && value.text == module && pickle_.names_[value.detail] == name;
    }

    // Gives the items of a tuple or list and an empty list for any other kind, so callers test
    // only the size. The reference points into the value and holds as long as that value's items
    // do not grow.
    const std::vector<std::size_t>& argumentsOf(std::size_t arguments) const {
        static const std::vector<std::size_t> none;
        const PickleValue& value = values_[arguments];
        return value.kind == Kind::tuple || value.kind == Kind::list ? value.items : none;
    }

    // Stands in for calling a Python object: a few known callables are recognised by module and
    // name and their effect is reproduced, and any other call becomes an inert object. The depth
    // counts the unwrapping of nested tensor subclasses.
    std::size_t reduce(std::size_t callable, std::size_t arguments, int depth = 0) {
        // No rebuild below reads past its seventh argument; a copy of those few stays good whatever
        // is made meanwhile, and costs nothing however many a hostile call passes.
        const auto& given = argumentsOf(arguments);
        const std::vector<std::size_t> args(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(given.size(), 8)));
        if (isGlobal(callable, "collections", "OrderedDict") || isGlobal(callable, "builtins", "dict") ||
            isGlobal(callable, "__builtin__", "dict")) {
            const std::size_t dict = make(Kind::dict);
            // An optional first argument lists the initial pairs, as in OrderedDict([("a", 1),
            // ("b", 2)]). An element without exactly two parts is passed over.
            if (!args.empty())
                for (std::size_t pair : argumentsOf(args[0])) {
                    const auto& kv = argumentsOf(pair);
                    if (kv.size() == 2) insert(dict, kv[0], kv[1]);
                }
            return dict;
        }
        if (isGlobal(callable, "torch._utils", "_rebuild_tensor_v2") || isGlobal(callable, "torch._utils", "_rebuild_tensor"))
            return tensor(args, given.size());
        if (isGlobal(callable, "torch._utils", "_rebuild_parameter") ||
            isGlobal(callable, "torch._utils", "_rebuild_parameter_with_state")) {
            // A parameter is seen as its tensor, with the same index. If the first argument is no
            // tensor, the call falls through to an inert object.
            if (!args.empty() && values_[args[0]].kind == Kind::tensor) return args[0];
        }
        // A tensor subclass wraps the plain rebuild; a list that holds itself must not recurse forever.
        if (isGlobal(callable, "torch._tensor", "_rebuild_from_type_v2") && args.size() >= 3 && depth < 4)
            return reduce(args[0], args[2], depth + 1);
        const std::size_t object = make(Kind::object);
        const PickleValue& type = values_[callable];
        std::string& text = values_[object].text;
        if (type.kind == Kind::global) {
            const std::string& name = pickle_.names_[type.detail];
            // The object is labelled with what would have been called: "collections" and "deque"
            // give "collections.deque", whose 17 characters no longer fit inside the string and
            // are charged.
            chargeText(type.text.size() + 1 + name.size());
            text.reserve(type.text.size() + 1 + name.size());
            text.append(type.text).append(".").append(name);
        } else {
            text = "an unnamed callable";
            chargeText(text.size());
        }
        return object;
    }

    // _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
    std::size_t tensor(const std::vector<std::size_t>& args, std::size_t given) {
        // The value refers through detail to a PickleTensor, which exists from here on even if its
        // description proves unusable.
        const std::size_t index = make(Kind::tensor);
        values_[index].detail = static_cast<uint32_t>(pickle_.tensors_.size());
        PickleTensor& view = pickle_.tensors_.emplace_back();
        // A bad description does not end the parse; its reason is stored with the tensor for
        // whoever wants to read it. Sizes and strides may then be empty or partly filled, so the
        // problem has to be looked at first.
        auto fail = [&](const std::string& problem) {
            chargeText(problem.size());
            view.problem = problem;
            return index;
        };
        // Must precede the accesses below: with four or more parts given, args holds at least
        // positions 0 to 3.
        if (given < 4) return fail("its description has " + std::to_string(given) + " parts, not 4 or more");
        if (values_[args[0]].kind != Kind::storage) return fail("it names no storage");
        if (values_[args[1]].kind != Kind::integer) return fail("its storage offset is no integer");
        const auto& sizes = argumentsOf(args[2]);
        const auto& strides = argumentsOf(args[3]);
        // There has to be one stride per size. Two empty lists pass and describe a tensor without
        // dimensions, which is a single number.
        if (sizes.size() != strides.size() || sizes.size() > maxDimensions)
            return fail("its size and stride do not describe one shape");
        view.storage = args[0];
        // Only the kinds are tested in this method; whether offset, sizes and strides fit the
        // storage is not decided here.
        view.storageOffset = values_[args[1]].integer;
        makeRoom(view.sizes, sizes.size());
        makeRoom(view.strides, sizes.size());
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
        const auto& parts = argumentsOf(id);
        // The size is tested first, as the later conditions index the parts. The fourth part, the
        // device the storage lived on, is not looked at, so ('storage', torch.FloatStorage, '0',
        // 'cpu', 100) gives storage key "0" with 100 float32 elements whatever the device.
        if (parts.size() == 5 && values_[parts[0]].kind == Kind::text && values_[parts[0]].text == "storage" &&
            values_[parts[1]].kind == Kind::global && values_[parts[2]].kind == Kind::text &&
            values_[parts[4]].kind == Kind::integer) {
            const PickleValue& type = values_[parts[1]];
            const std::string& className = pickle_.names_[type.detail];
            const auto storageType = storageTypeOf(type.text, className);
            if (!storageType)
                throw damaged("a storage of type " + type.text + "." + className + ", which this reader does not know");
            const std::string& key = values_[parts[2]].text;
            const int64_t elements = values_[parts[4]].integer;
            chargeText(key.size());
            const std::size_t index = make(Kind::storage);
            values_[index].detail = static_cast<uint32_t>(pickle_.storages_.size());
            // Each reference adds its own entry, also when two name the same key; it is the key
            // that ties them to the same stored bytes.
            pickle_.storages_.push_back({*storageType, key, elements});
            return index;
        }
        // A reference of another form is kept as an inert object. The text form PERSID ends here
        // as well, since a text has no parts.
        const std::size_t object = make(Kind::object);
        values_[object].text = "a persistent reference";
        chargeText(values_[object].text.size());
        return object;
    }

    std::size_t finish() {
        // The pop fails if nothing lies above the innermost mark, so a pickle that stops with an
        // empty stack is refused. Bytes after STOP are not read.
        const std::size_t result = pop();
        return result;
    }

    std::string_view data_;
    // The next unread byte, at most data_.size().
    std::size_t position_ = 0;
    Pickle& pickle_;
    // A deque because its elements stay in place while others are appended: several methods hold a
    // reference to one value while making another.
    std::deque<PickleValue, BudgetAllocator<PickleValue>>& values_;
    PickleBudget& budget_;
    std::size_t none_ = 0, true_ = 0, false_ = 0, emptyTuple_ = 0;
    // Indices into values_, with the top at the back.
    std::vector<std::size_t, BudgetAllocator<std::size_t>> stack_;
    // Stack heights at which marks were set, the innermost at the back; they do not decrease from
    // front to back.
    std::vector<std::size_t, BudgetAllocator<std::size_t>> marks_;
    std::unordered_map<uint64_t, std::size_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                       BudgetAllocator<std::pair<const uint64_t, std::size_t>>>
        memo_;
};

Pickle Pickle::parse(std::string_view data, std::size_t memoryLimit) {
    auto budget = std::make_shared<PickleBudget>(memoryLimit);
    try {
        Pickle pickle(budget);
        {
            // The inner block ends the run before the pickle is closed and returned: its stack,
            // marks and memo give their memory back to the budget, and its references into the
            // pickle are gone before that may be moved.
            PickleRun run(data, pickle);
            pickle.root_ = run.run();
        }
        // From here on the budget still counts but no longer refuses, so it must not be closed
        // while opcodes are being read.
        budget->close();
        return pickle;
    } catch (const PickleBudget::Exceeded&) {
        // Only the empty containers a parse starts with can get here: a limit too small for those.
        throw CheckpointError("data.pkl cannot be read in " + PickleRun::sizeText(memoryLimit));
    }
}

// The limit is derived from the length of the data, so a longer pickle may be given a different
// one.
Pickle Pickle::parse(std::string_view data) { return parse(data, defaultMemoryLimit(data.size())); }

} // namespace diarizerconvert
