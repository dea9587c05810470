/*
 * Writes sound and broken checkpoints into a temporary folder and checks that reading them gives
 * back equal tensors or a CheckpointError whose message names the fault. Whole checkpoints come
 * from writeCheckpoint, hand-written pickles go through writeArchive, and file damage is applied
 * to the bytes of a checkpoint that was sound. Inputs that could demand huge amounts of memory are
 * read in a forked child with a capped address space, which sends its message back through a pipe.
 * Messages are matched by fragments, so rewording one in the reader can break a test here.
 */
#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "conversion/diarizer/DiarizerConversion.h"

#include "tests/support/ProcessCpu.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

using diarizerconvert::CheckpointError;
using diarizerconvert::readCheckpoint;
using namespace diarizertest;
namespace fs = std::filesystem;

namespace {

// The message of the CheckpointError that reading `file` throws; fails the test if none is thrown.
std::string readingFails(const fs::path& file) {
    // Only CheckpointError is caught. Another exception type escapes to the test framework and
    // fails the test there.
    try {
        readCheckpoint(file);
    } catch (const CheckpointError& error) {
        return error.what();
    }
    // ADD_FAILURE is used because the fatal FAIL cannot return from a function with a result. The
    // empty string returned next makes the caller's searches for a fragment fail as well.
    ADD_FAILURE() << file << " was read without complaint";
    return {};
}

// A byte string from a literal, embedded zeros included.
template <std::size_t N>
std::string raw(const char (&text)[N]) {
    // N counts the literal's closing zero, which is dropped. Building the string from the pointer
    // alone would stop at the first embedded zero, cutting "}q\x00X" down to two characters.
    return std::string(text, N - 1);
}

std::string fileBytes(const fs::path& file) { return testsupport::readFile(file); }

void rewrite(const fs::path& file, const std::string& bytes) { testsupport::writeFile(file, bytes); }

Tensors mixedTensors() {
    // The fixed seed makes each call give the same tensors, so separate calls within the tests
    // describe the same checkpoint.
    torch::manual_seed(3);
    Tensors tensors;
    tensors["lstm.weight_ih_l0"] = torch::randn({8, 3});
    tensors["linear.0.bias"] = torch::randn({5}).to(torch::kHalf);
    // The value needs more than 32 bits, so a reader that narrowed it would be noticed.
    tensors["sincnet.norm1d.0.num_batches_tracked"] = torch::tensor({int64_t{123456789012}});
    tensors["classifier.weight"] = torch::randn({2, 2, 2}).to(torch::kDouble);
    // A tensor with no dimensions still holds one element.
    tensors["scalar"] = torch::tensor(2.5f).reshape({});
    return tensors;
}

// Comparing the sizes first catches extra names in `read`, which the loop over `written` would not
// see. Values must match exactly, without tolerance.
void expectSameTensors(const diarizerconvert::StateDict& read, const Tensors& written) {
    ASSERT_EQ(read.size(), written.size());
    for (const auto& [name, tensor] : written) {
        ASSERT_TRUE(read.count(name)) << name;
        EXPECT_EQ(read.at(name).scalar_type(), tensor.scalar_type()) << name;
        EXPECT_EQ(read.at(name).sizes(), tensor.sizes()) << name;
        EXPECT_TRUE(read.at(name).equal(tensor)) << name;
    }
}

TEST(DiarizerCheckpointReading, ATrainingCheckpointGivesItsStateDictAndPassesOverTheTrainingCodesClasses) {
    testsupport::TempDir folder;
    const Tensors tensors = mixedTensors();
    writeCheckpoint(folder / "pytorch_model.bin", tensors, CheckpointLayout::training);
    expectSameTensors(readCheckpoint(folder / "pytorch_model.bin"), tensors);
}

TEST(DiarizerCheckpointReading, APlainStateDictIsTakenAsItIs) {
    testsupport::TempDir folder;
    const Tensors tensors = mixedTensors();
    writeCheckpoint(folder / "pytorch_model.bin", tensors, CheckpointLayout::plainStateDict);
    expectSameTensors(readCheckpoint(folder / "pytorch_model.bin"), tensors);
}

TEST(DiarizerCheckpointReading, ViewsOfOneStorageBecomeTensorsOfTheirOwn) {
    testsupport::TempDir folder;
    const auto storage = torch::arange(12, torch::kFloat);
    // All four share storage "0" and differ in offset, sizes and strides. In "transposed", element
    // [1][2] lies at 1*1 + 2*4 = 9, which is element [2][1] of "whole". The last element of "tail"
    // lies at 6 + 1*3 + 2*1 = 11, the final one of the storage, and "empty" has no elements at
    // all.
    std::vector<StoredTensor> views = {
        {"whole", "0", storage, 0, {3, 4}, {4, 1}},
        {"transposed", "0", storage, 0, {4, 3}, {1, 4}},
        {"tail", "0", storage, 6, {2, 3}, {3, 1}},
        {"empty", "0", storage, 0, {0, 4}, {4, 1}},
    };
    writeCheckpoint(folder / "pytorch_model.bin", views);
    const auto read = readCheckpoint(folder / "pytorch_model.bin");
    const auto whole = storage.reshape({3, 4});
    EXPECT_TRUE(read.at("whole").equal(whole));
    EXPECT_TRUE(read.at("transposed").equal(whole.t()));
    // The values have to be laid out anew in row order; keeping the stored strides {1, 4} would
    // fail here.
    EXPECT_TRUE(read.at("transposed").is_contiguous());
    EXPECT_TRUE(read.at("tail").equal(storage.narrow(0, 6, 6).reshape({2, 3})));
    EXPECT_EQ(read.at("empty").sizes(), (c10::IntArrayRef{0, 4}));
    // Each tensor owns its values: changing one leaves the others as they were.
    read.at("whole").zero_();
    EXPECT_TRUE(read.at("transposed").equal(whole.t()));
}

// A damaged file, and what its refusal must name.
struct Damage {
    const char* title;
    // Changes the file's bytes, given the records' spans.
    std::function<std::string(std::string, const std::map<std::string, RecordSpan>&)> apply;
    // Every one of these fragments must occur in the message.
    std::vector<std::string> named;
};

class DamagedCheckpoints : public ::testing::TestWithParam<Damage> {};

const std::string pickleRecord = "segmentation/data.pkl";

// The lambdas that use the record names capture them by copy, because they run long after this
// function has returned. The tensor "lstm.weight_ih_l0" takes 8 * 3 * 4 = 96 bytes, so a cut 10
// bytes in leaves it incomplete, whereas the cut at the start of "linear.0.bias" leaves none of
// its bytes.
std::vector<Damage> damages() {
    const Tensors tensors = mixedTensors();
    const std::string linearRecord = recordOf(tensors, "linear.0.bias");
    const std::string lstmRecord = recordOf(tensors, "lstm.weight_ih_l0");
    return {
        {"cut inside a tensor's data",
         [=](std::string bytes, const auto& spans) { return bytes.substr(0, spans.at(lstmRecord).offset + 10); },
         {"\"lstm.weight_ih_l0\"", "cut short"}},
        {"cut at the start of a tensor's data",
         [=](std::string bytes, const auto& spans) { return bytes.substr(0, spans.at(linearRecord).offset); },
         {"\"linear.0.bias\"", "cut short"}},
        {"cut after the last tensor, in the directory",
         [](std::string bytes, const auto&) { return bytes.substr(0, bytes.size() - 60); },
         {"cut short"}},
        {"cut inside the description",
         [](std::string bytes, const auto& spans) { return bytes.substr(0, spans.at(pickleRecord).offset + 40); },
         {"data.pkl", "cut short"}},
        {"a changed byte in a tensor's data",
         [=](std::string bytes, const auto& spans) {
             // Flips one bit in the fourth of the tensor's ten bytes (five half-precision values).
             // No length changes, so the checksum is what gives it away.
             bytes[spans.at(linearRecord).offset + 3] ^= 0x10;
             return bytes;
         },
         {"\"linear.0.bias\"", "checksum"}},
        {"a changed byte in the description",
         [](std::string bytes, const auto& spans) {
             bytes[spans.at(pickleRecord).offset + 100] ^= 0x01;
             return bytes;
         },
         {"data.pkl", "checksum"}},
    };
}

TEST_P(DamagedCheckpoints, AreRefusedNamingWhatIsAtFault) {
    testsupport::TempDir folder;
    const fs::path file = folder / "pytorch_model.bin";
    // The spans are those of the undamaged file, so they must be taken before the bytes are
    // changed.
    const auto spans = writeCheckpoint(file, mixedTensors());
    rewrite(file, GetParam().apply(fileBytes(file), spans));
    const std::string message = readingFails(file);
    for (const auto& part : GetParam().named) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DamagedCheckpoints, ::testing::ValuesIn(damages()),
                         [](const auto& info) {
                             // The test framework accepts only letters, digits and underscores in
                             // these names, and they must be unique. "cut inside a tensor's data"
                             // becomes "cut_inside_a_tensor_s_data". The cast is needed because
                             // isalnum is undefined for negative char values.
                             std::string name = info.param.title;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(DiarizerCheckpointReading, ATensorWhoseViewOrStorageDisagreesWithItsRecordIsRefusedByName) {
    testsupport::TempDir folder;
    const auto storage = torch::arange(12, torch::kFloat);
    // The storage has 12 floats, with 11 as its last index. "too.long" reaches 3*4 + 3 = 15, and
    // "shifted" reaches 7 + 3 + 2 = 12, just one too far. "overstated" fits its view but states a
    // size of 24 for a storage whose record holds 12 * 4 = 48 bytes.
    struct Case {
        StoredTensor tensor;
        std::string expected;
    } cases[] = {
        {{"too.long", "0", storage, 0, {4, 4}, {4, 1}}, "past the end of its storage"},
        {{"shifted", "0", storage, 7, {2, 3}, {3, 1}}, "past the end of its storage"},
        {{"negative", "0", storage, 0, {3, -4}, {4, 1}}, "out of range"},
        {{"overstated", "0", storage, 0, {3, 4}, {4, 1}, 24}, "its record holds 48 bytes"},
    };
    for (const auto& testCase : cases) {
        const fs::path file = folder / (testCase.tensor.name + ".bin");
        writeCheckpoint(file, std::vector<StoredTensor>{testCase.tensor});
        const std::string message = readingFails(file);
        EXPECT_NE(message.find("\"" + testCase.tensor.name + "\""), std::string::npos) << message;
        EXPECT_NE(message.find(testCase.expected), std::string::npos) << message;
    }
}

// Each pickle is broken in one way and put into an otherwise readable archive, so the complaint
// has to come from the pickle reader. Some literals are split, as in "\x7f" "abc", because a hex
// escape would otherwise swallow the letters a to f and digits that follow it.
TEST(DiarizerCheckpointReading, APickleThatLiesAboutItsLengthsOrUsesUnknownOpcodesIsRefused) {
    testsupport::TempDir folder;
    struct Case {
        std::string pickle;
        std::string expected;
    } cases[] = {
        // A string claiming two gigabytes in a pickle of a few bytes: refused before any allocation.
        {raw("\x80\x02}q\x00X\xff\xff\xff\x7f" "abc"), "runs past its end"},
        {raw("\x80\x02}q\x00(X\x01\x00\x00\x00" "a\x82\x01u."), "unsupported pickle opcode 0x82"},
        {raw("\x80\x02}q\x00h\x09."), "memo slot 9"},
        {raw("\x80\x02}q\x00(X\x01\x00\x00\x00" "a"), "ends before its STOP"},
        {raw("\x80\x02u."), "no MARK"},
    };
    for (const auto& testCase : cases) {
        const fs::path file = folder / "pytorch_model.bin";
        writeArchive(file, {{"archive/data.pkl", testCase.pickle}, {"archive/version", "3\n"}});
        const std::string message = readingFails(file);
        EXPECT_NE(message.find("data.pkl is damaged"), std::string::npos) << message;
        EXPECT_NE(message.find(testCase.expected), std::string::npos) << message;
    }
}

TEST(DiarizerCheckpointReading, FilesThatAreNoZipCheckpointSayWhatTheyAre) {
    testsupport::TempDir folder;
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"model: not weights\n", "not a PyTorch checkpoint"},
        {raw("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19."), "legacy format"},
        {"", "not a PyTorch checkpoint"},
    };
    for (const auto& testCase : cases) {
        rewrite(folder / "pytorch_model.bin", testCase.bytes);
        const std::string message = readingFails(folder / "pytorch_model.bin");
        EXPECT_NE(message.find(testCase.expected), std::string::npos) << message;
    }
    // A file that cannot be opened must also end in a CheckpointError, since readingFails catches
    // nothing else.
    EXPECT_NE(readingFails(folder / "missing.bin").find("cannot read"), std::string::npos);

    // A well-formed zip gets further than the cases above and is refused for what it lacks.
    writeArchive(folder / "other.zip", {{"notes/readme.txt", "hello"}});
    EXPECT_NE(readingFails(folder / "other.zip").find("no data.pkl"), std::string::npos);
}

// Both pickles are well formed and end in a dictionary, but no entry is a tensor. In the second,
// the list is stored in memo slot 1, fetched back with "h\x01" and appended to itself, then
// fetched again as the arguments of the rebuild call. A reader that followed nested arguments
// without a limit would not come to an end.
TEST(DiarizerCheckpointReading, ADictionaryWithoutTensorsIsRefused) {
    testsupport::TempDir folder;
    writeArchive(folder / "pytorch_model.bin",
                 {{"archive/data.pkl", raw("\x80\x02}q\x00(X\x05\x00\x00\x00" "epochK\x03u.")}});
    EXPECT_NE(readingFails(folder / "pytorch_model.bin").find("holds no tensors"), std::string::npos);

    // A tensor-subclass rebuild whose arguments are a list holding itself: refused, not recursed into.
    writeArchive(folder / "pytorch_model.bin",
                 {{"archive/data.pkl", raw("\x80\x02}q\x00(X\x01\x00\x00\x00" "a]q\x01(ctorch._tensor\n_rebuild_from_type_v2\n"
                                           "K\x00h\x01" "e0ctorch._tensor\n_rebuild_from_type_v2\nh\x01Ru.")}});
    EXPECT_NE(readingFails(folder / "pytorch_model.bin").find("holds no tensors"), std::string::npos);
}

// Runs `read` in a child whose address space allows `headroomMegabytes` more than it uses, and
// returns the message of the CheckpointError it ended with ("" when it read without complaint).
// A child that ran out of memory, crashed or ended with another exception fails the test.
std::string refusalUnderMemoryLimit(const std::function<void()>& read, std::size_t headroomMegabytes = 512) {
    int pipe[2];
    if (::pipe(pipe) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    // The child inherits the closure and the files it refers to, so nothing has to be passed to
    // it. The limit is set there alone and leaves the test process as it was.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // Only the soft limit is changed below, so the current values are fetched first to keep
        // the hard one.
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        // The limit counts everything already mapped, so the present size is added to the
        // headroom. The size is in kilobytes and is shifted by 10 to get bytes; the headroom is in
        // megabytes and is shifted by 20, so 512 becomes 536870912. The max keeps a negative
        // result from turning into an enormous unsigned number.
        const auto usedKilobytes = static_cast<std::size_t>(std::max(0L, testsupport::processStatus("VmSize:")));
        limit.rlim_cur = (usedKilobytes << 10) + (headroomMegabytes << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        // Exit codes: 0 for a completed read, 1 for a refusal, 2 for another standard exception
        // such as a failed allocation, 3 for anything else thrown, 4 for a message that could not
        // be written.
        int code = 0;
        std::string message;
        try {
            read();
        } catch (const CheckpointError& error) {
            message = error.what();
            code = 1;
        } catch (const std::exception& error) {
            message = error.what();
            code = 2;
        } catch (...) {
            code = 3;
        }
        // The child leaves through _exit, so it neither returns into the test nor runs the exit
        // handlers copied from the parent.
        if (::write(pipe[1], message.data(), message.size()) < 0) code = 4;
        ::_exit(code);
    }
    ::close(pipe[1]);
    std::string message;
    char buffer[4096];
    // Reads until the end of the pipe, which comes only once every write end is closed; that is
    // why the parent closes its own first. Draining before waitpid matters too: a child blocked on
    // a full pipe would never exit while the parent waited for it.
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the reader ended by signal " << WTERMSIG(status);
        return {};
    }
    // Codes 0 and 1 both pass here. Whether a refusal was due is for the caller to decide from the
    // message.
    EXPECT_LE(WEXITSTATUS(status), 1) << "the reader ended with another error than a refusal: " << message;
    return message;
}

// The archive the fuzzing harness packs a pickle into (tests/fuzz/checkpoint): the pickle beside
// storage records "0" to "15" of 16 * k bytes.
void writeHarnessArchive(const fs::path& file, const std::string& pickle) {
    // This layout has to stay in step with the harness, or a stored input may fail for another
    // reason than the one it was kept for. Record "0" is empty and record "15" has 240 bytes.
    std::vector<std::pair<std::string, std::string>> records{{"archive/data.pkl", pickle}, {"archive/byteorder", "little"}};
    for (int key = 0; key < 16; ++key) {
        std::string bytes(static_cast<std::size_t>(16 * key), '\0');
        // A fixed pattern that differs between records. The sum is cut to one byte: for i = 7 and
        // key = 3 it is 262, stored as 6.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + key);
        records.emplace_back("archive/data/" + std::to_string(key), std::move(bytes));
    }
    records.emplace_back("archive/version", "3\n");
    writeArchive(file, records);
}

// Inputs the fuzzing harness found failing: each is refused, quickly and within a little memory.
TEST(DiarizerCheckpointReading, InputsFuzzingFoundAreRefusedWithinBoundedMemory) {
    const fs::path regressions = testsupport::sourceDir() / "tests" / "fuzz" / "checkpoint" / "regressions";
    testsupport::TempDir folder;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(regressions)) {
        const std::string bytes = fileBytes(entry.path());
        const fs::path file = folder / "pytorch_model.bin";
        // An input that starts with the zip signature is a whole archive and is used as it is. Any
        // other is a bare pickle and needs the archive built around it.
        if (bytes.starts_with("PK\x03\x04"))
            rewrite(file, bytes);
        else
            writeHarnessArchive(file, bytes);
        const std::string message = refusalUnderMemoryLimit([&] { readCheckpoint(file); });
        // This also catches an input that was read without complaint, as its empty message cannot
        // contain the path.
        EXPECT_NE(message.find(file.string()), std::string::npos) << entry.path() << ": " << message;
        ++count;
    }
    // Without a minimum, an empty folder would let the test pass having checked nothing.
    EXPECT_GE(count, 2u);
}

// A view that repeats one stored value (stride 0) as 2^31 elements: refused by name before a byte
// is copied, where it used to be cloned into 8 GB.
TEST(DiarizerCheckpointReading, AViewWithMoreElementsThanItsStorageIsRefused) {
    testsupport::TempDir folder;
    // Checking the highest index is not enough for these views. "broadcast" has 32768 * 65536
    // elements that all lie at index 0, and "repeated.row" has 12 that reach no further than index
    // 3, the last of the storage. Their element count is what must be refused. "one.value" has a
    // single element at offset 3 and has to be accepted.
    const auto storage = torch::arange(4, torch::kFloat);
    struct Case {
        StoredTensor tensor;
        bool refused;
    } cases[] = {
        {{"broadcast", "0", storage, 0, {32768, 65536}, {0, 0}}, true},
        {{"repeated.row", "0", storage, 0, {3, 4}, {0, 1}}, true},
        {{"one.value", "0", storage, 3, {1, 1}, {0, 0}}, false}, // a size-1 dimension's stride is free
    };
    for (const auto& testCase : cases) {
        const fs::path file = folder / (testCase.tensor.name + ".bin");
        writeCheckpoint(file, std::vector<StoredTensor>{testCase.tensor});
        const std::string message = refusalUnderMemoryLimit([&] { readCheckpoint(file); });
        if (!testCase.refused) {
            // An empty message means the read succeeded; a crash also gives one, but has already
            // failed the test inside the helper.
            EXPECT_EQ(message, "") << testCase.tensor.name;
            continue;
        }
        EXPECT_NE(message.find("\"" + testCase.tensor.name + "\""), std::string::npos) << message;
        EXPECT_NE(message.find("more than its storage of 4"), std::string::npos) << message;
    }
}

// An 8 to 12 MB data.pkl of cheap opcodes: values nothing changes are shared, and what the others take is
// bounded by a small multiple of the file, where each opcode used to cost about 280 bytes (over 1 GB).
TEST(DiarizerCheckpointReading, APickleOfManyCheapOpcodesTakesMemoryBoundedByItsFile) {
    testsupport::TempDir folder;
    // 4194304 pairs, which makes 8 MB of pickle for the two-byte pairs and 12 MB for the
    // three-byte one.
    constexpr std::size_t pairs = 4u << 20;
    struct Case {
        const char* title;
        std::string pair; // repeated; each pushes a value and pops it
        // The first three values cannot be changed, so one shared object can serve for all of them
        // and the reader gets to the end. Lists can be changed and so need an object each, and the
        // integers are counted in the same way; both run into the reader's limit on objects.
        std::string expected;
    } cases[] = {
        {"None, popped", "N0", "holds no tensors"},
        {"True, popped", raw("\x88" "0"), "holds no tensors"},
        {"an empty tuple, popped", ")0", "holds no tensors"},
        {"an empty list, popped", "]0", "describe more objects than fit"},
        {"an integer, popped", "K\x07" "0", "describe more objects than fit"},
    };
    for (const auto& testCase : cases) {
        std::string pickle = raw("\x80\x02");
        pickle.reserve(pairs * testCase.pair.size() + 8);
        for (std::size_t i = 0; i < pairs; ++i) pickle += testCase.pair;
        // Ends with an empty dictionary and STOP, so a reader that gets through all the pairs
        // finds a valid pickle and complains only about the missing tensors.
        pickle += "}.";
        const fs::path file = folder / "pytorch_model.bin";
        writeArchive(file, {{"archive/data.pkl", pickle}, {"archive/version", "3\n"}});
        pickle = {};
        // The file is read into memory once; the reader may take a few times that besides.
        const std::string message = refusalUnderMemoryLimit([&] { readCheckpoint(file); }, 256);
        EXPECT_NE(message.find(testCase.expected), std::string::npos) << testCase.title << ": " << message;
    }
}

} // namespace
