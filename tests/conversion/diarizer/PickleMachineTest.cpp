// The pickle machine's memory bound, measured by the heap the parse takes (HeapCount), not by what
// the machine says it took.
#include "conversion/diarizer/CheckpointArchive.h"
#include "conversion/diarizer/CheckpointError.h"
#include "conversion/diarizer/PickleMachine.h"
#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/HeapCount.h"

#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using diarizerconvert::CheckpointError;
using diarizerconvert::Pickle;
using diarizertest::HeapCount;

namespace {

// What a parse may take beside what it counts: a few small copies of numbers and arguments, and the
// message of its refusal.
constexpr std::ptrdiff_t uncountedBytes = 4096;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

std::string littleEndian(uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return bytes;
}

// Pickles whose opcodes are cheap but whose values, unchecked, hold many times the limit: each
// makes one of the machine's containers grow (the stack, the marks, the memo, a list, a dict, the
// values and their texts) until it is refused.
TEST(PickleMachine, HostilePicklesAreRefusedHoldingNoMoreThanTheirLimit) {
    constexpr std::size_t limit = std::size_t{1} << 20;
    constexpr std::size_t count = std::size_t{1} << 20;
    struct Case {
        const char* title;
        std::function<std::string()> pickle;
    } cases[] = {
        {"Nones pushed and popped after", [] { return "\x80\x02" + repeated("N", count) + repeated("0", count) + "}."; }},
        {"a tuple of a long marked run", [] { return "\x80\x02(" + repeated("N", count) + "t."; }},
        {"marks on marks", [] { return "\x80\x02" + repeated("(", count) + "}."; }},
        {"a list grown by APPEND", [] { return "\x80\x02]" + repeated("Na", count) + "."; }},
        {"a list grown by APPENDS of marked runs",
         [] { return "\x80\x02]" + repeated("(" + repeated("N", 1000) + "e", count / 1000) + "."; }},
        {"a dict grown by SETITEM", [] { return "\x80\x02}" + repeated("K\x07Ns", count) + "."; }},
        {"memo slots", [] {
             std::string pickle = "\x80\x02N";
             for (uint32_t slot = 0; slot < count; ++slot) pickle += "r" + littleEndian(slot);
             return pickle + ".";
         }},
        {"texts made and popped", [] { return "\x80\x02" + repeated("\x8c\x14" + std::string(20, 't') + "0", count) + "}."; }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        const std::string pickle = testCase.pickle();
        HeapCount heap;
        try {
            Pickle::parse(pickle, limit);
            ADD_FAILURE() << "parsed without complaint";
        } catch (const CheckpointError& error) {
            EXPECT_NE(std::string(error.what()).find("describe more objects than fit in 1 MB"), std::string::npos)
                << error.what();
        }
        EXPECT_LE(heap.peak(), static_cast<std::ptrdiff_t>(limit) + uncountedBytes);
    }
}

// A checkpoint's own pickle, read under a limit far above it: what the parse takes at its peak and
// what the finished values hold are within what the machine counts, so the limit bounds them.
TEST(PickleMachine, WhatAStateDictsPickleHoldsIsCounted) {
    testsupport::TempDir folder;
    diarizertest::Tensors tensors;
    for (int layer = 0; layer < 200; ++layer)
        tensors["encoder.layers." + std::to_string(layer) + ".weight"] = torch::zeros({2, 3});
    const auto file = folder.path() / "pytorch_model.bin";
    diarizertest::writeCheckpoint(file, tensors, diarizertest::CheckpointLayout::training,
                                  {{"lstm.hidden_size", int64_t{128}}, {"sincnet.stride", int64_t{10}}});
    const diarizerconvert::CheckpointArchive archive(file);
    std::string name;
    for (const auto& [record, span] : archive.records())
        if (record.ends_with("/data.pkl")) name = record;
    ASSERT_FALSE(name.empty());
    const std::string pickled(archive.read(name, "the pickle"));

    HeapCount heap;
    const Pickle pickle = Pickle::parse(pickled, std::size_t{64} << 20);
    EXPECT_GT(heap.held(), 0);
    EXPECT_LE(heap.held(), static_cast<std::ptrdiff_t>(pickle.heldBytes()) + uncountedBytes);
    EXPECT_LE(heap.peak(), static_cast<std::ptrdiff_t>(pickle.peakBytes()) + uncountedBytes);
    // The limit is what the peak is checked against: one just below it refuses the same pickle.
    EXPECT_THROW(Pickle::parse(pickled, pickle.peakBytes() - 1), CheckpointError);
    EXPECT_NO_THROW(Pickle::parse(pickled, pickle.peakBytes()));
}

} // namespace
