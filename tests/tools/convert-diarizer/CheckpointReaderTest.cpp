/*
 * Checks that a PyTorch checkpoint, a zip archive with a pickled description and records of tensor
 * data, is either read into tensors or refused with a message that says what is wrong. Tests write
 * a file with the writer helpers or from raw bytes, pass it to readCheckpoint, and then compare
 * tensors or search the message. For damaged files the writer also returns where each record lies,
 * so a cut or a changed byte lands in a chosen record.
 */
#include "tests/tools/convert-diarizer/CheckpointWriter.h"
#include "tools/convert-diarizer/DiarizerConversion.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using diarizerconvert::CheckpointError;
using diarizerconvert::readCheckpoint;
using namespace diarizertest;
namespace fs = std::filesystem;

namespace {

// The message of the CheckpointError that reading `file` throws; fails the test if none is thrown.
std::string readingFails(const fs::path& file) {
    // Only CheckpointError is caught. Any other exception leaves this function and fails the test,
    // so each use also checks the type of the error.
    try {
        readCheckpoint(file);
    } catch (const CheckpointError& error) {
        return error.what();
    }
    // FAIL() cannot be used in a function that returns a value, so the failure is recorded and an
    // empty message returned, in which no expected text is found.
    ADD_FAILURE() << file << " was read without complaint";
    return {};
}

// A byte string from a literal, embedded zeros included.
template <std::size_t N>
std::string raw(const char (&text)[N]) {
    // N counts the literal's closing zero, which is not part of the bytes. Without a length the
    // string would end at the first embedded zero.
    return std::string(text, N - 1);
}

std::string fileBytes(const fs::path& file) { return testsupport::readFile(file); }

void rewrite(const fs::path& file, const std::string& bytes) { testsupport::writeFile(file, bytes); }

// The fixed seed makes each call give the same tensors. The damage cases rely on this: damages()
// finds record names from one call, while the test writes its file from another.
Tensors mixedTensors() {
    torch::manual_seed(3);
    Tensors tensors;
    tensors["lstm.weight_ih_l0"] = torch::randn({8, 3});
    tensors["linear.0.bias"] = torch::randn({5}).to(torch::kHalf);
    // Too large for 32 bits, so a reader that narrows integers would be noticed.
    tensors["sincnet.norm1d.0.num_batches_tracked"] = torch::tensor({int64_t{123456789012}});
    tensors["classifier.weight"] = torch::randn({2, 2, 2}).to(torch::kDouble);
    // A tensor with no dimensions, which still holds one value.
    tensors["scalar"] = torch::tensor(2.5f).reshape({});
    return tensors;
}

void expectSameTensors(const diarizerconvert::StateDict& read, const Tensors& written) {
    // The loop below walks only the written names, so this count is what catches an extra tensor
    // in the result.
    ASSERT_EQ(read.size(), written.size());
    for (const auto& [name, tensor] : written) {
        ASSERT_TRUE(read.count(name)) << name;
        EXPECT_EQ(read.at(name).scalar_type(), tensor.scalar_type()) << name;
        EXPECT_EQ(read.at(name).sizes(), tensor.sizes()) << name;
        // Exact equality without a tolerance: reading must not convert or round values.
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
    // The four entries share storage "0" and differ in offset, sizes and strides. In "transposed"
    // the strides {1, 4} put element (0, 1) at storage index 4 and (1, 0) at index 1. "tail"
    // starts at index 6 and covers 6 to 11.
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
    // The values were copied into row order; a view with the stored strides would not be
    // contiguous.
    EXPECT_TRUE(read.at("transposed").is_contiguous());
    EXPECT_TRUE(read.at("tail").equal(storage.narrow(0, 6, 6).reshape({2, 3})));
    // No elements, but the shape must survive.
    EXPECT_EQ(read.at("empty").sizes(), (c10::IntArrayRef{0, 4}));
    // Each tensor owns its values: changing one leaves the others as they were.
    read.at("whole").zero_();
    EXPECT_TRUE(read.at("transposed").equal(whole.t()));
}

// A damaged file, and what its refusal must name.
struct Damage {
    // Also the source of the test's name, so titles must still differ once their punctuation and
    // spaces have become underscores.
    const char* title;
    // Changes the file's bytes, given the records' spans.
    std::function<std::string(std::string, const std::map<std::string, RecordSpan>&)> apply;
    // Each of these must occur in the message.
    std::vector<std::string> named;
};

class DamagedCheckpoints : public ::testing::TestWithParam<Damage> {};

const std::string pickleRecord = "segmentation/data.pkl";

std::vector<Damage> damages() {
    const Tensors tensors = mixedTensors();
    // The lambdas below copy these names, because they run long after this function has returned.
    const std::string linearRecord = recordOf(tensors, "linear.0.bias");
    // 8 x 3 floats take 96 bytes, so a cut 10 bytes in leaves the record incomplete.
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
             // Five half-precision values take 10 bytes, so byte 3 is inside the record. Changing
             // one bit keeps every length intact, which leaves the checksum as the only sign of
             // damage.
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
    const auto spans = writeCheckpoint(file, mixedTensors());
    // The spans describe the file just written, so the damage has to be applied to those same
    // bytes.
    rewrite(file, GetParam().apply(fileBytes(file), spans));
    const std::string message = readingFails(file);
    for (const auto& part : GetParam().named) EXPECT_NE(message.find(part), std::string::npos) << message;
    // The message must also tell which file was refused.
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DamagedCheckpoints, ::testing::ValuesIn(damages()),
                         [](const auto& info) {
                             std::string name = info.param.title;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(DiarizerCheckpointReading, ATensorWhoseViewOrStorageDisagreesWithItsRecordIsRefusedByName) {
    testsupport::TempDir folder;
    // Twelve floats, 48 bytes, with valid indexes 0 to 11.
    const auto storage = torch::arange(12, torch::kFloat);
    // "too.long" reaches index 3 * 4 + 3 = 15. "shifted" reaches 7 + 3 + 2 = 12, just one past the
    // end. "overstated" has a view that fits, but claims 24 elements for a storage whose record
    // holds 12.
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
        // The quotes are part of the search, so the tensor must be named in full and not just
        // appear in the file name.
        EXPECT_NE(message.find("\"" + testCase.tensor.name + "\""), std::string::npos) << message;
        EXPECT_NE(message.find(testCase.expected), std::string::npos) << message;
    }
}

TEST(DiarizerCheckpointReading, APickleThatLiesAboutItsLengthsOrUsesUnknownOpcodesIsRefused) {
    testsupport::TempDir folder;
    // The pickles are written by hand. All begin with 0x80 0x02, protocol 2, and most go on with
    // an empty dictionary kept in memo slot 0. X is followed by a string length of four bytes,
    // lowest first, so ff ff ff 7f claims 2147483647 bytes where three follow. The others use an
    // opcode the reader does not take, fetch a memo slot that was never filled, stop without a
    // STOP, or set items with no MARK before them.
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
    // Plain text and an empty file get the general answer. The second case is a bare pickle
    // outside any zip, which must be recognised as the older format and not dismissed as unknown.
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
    // A file that cannot be opened is reported as a CheckpointError too, the only type
    // readingFails catches.
    EXPECT_NE(readingFails(folder / "missing.bin").find("cannot read"), std::string::npos);

    // A sound zip is not enough: without a description there is nothing to read.
    writeArchive(folder / "other.zip", {{"notes/readme.txt", "hello"}});
    EXPECT_NE(readingFails(folder / "other.zip").find("no data.pkl"), std::string::npos);
}

TEST(DiarizerCheckpointReading, ADictionaryWithoutTensorsIsRefused) {
    testsupport::TempDir folder;
    // A valid pickle of {"epoch": 3}: it parses to its end, so the refusal is about its content
    // and not about damage.
    writeArchive(folder / "pytorch_model.bin",
                 {{"archive/data.pkl", raw("\x80\x02}q\x00(X\x05\x00\x00\x00" "epochK\x03u.")}});
    EXPECT_NE(readingFails(folder / "pytorch_model.bin").find("holds no tensors"), std::string::npos);

    // A tensor-subclass rebuild whose arguments are a list holding itself: refused, not recursed into.
    writeArchive(folder / "pytorch_model.bin",
                 {{"archive/data.pkl", raw("\x80\x02}q\x00(X\x01\x00\x00\x00" "a]q\x01(ctorch._tensor\n_rebuild_from_type_v2\n"
                                           "K\x00h\x01" "e0ctorch._tensor\n_rebuild_from_type_v2\nh\x01Ru.")}});
    // The list is kept in memo slot 1 and fetched from there as its own third item. It yields no
    // tensor, so the answer is the same as for the plain dictionary above.
    EXPECT_NE(readingFails(folder / "pytorch_model.bin").find("holds no tensors"), std::string::npos);
}

} // namespace
