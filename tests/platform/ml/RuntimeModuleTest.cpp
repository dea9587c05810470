/*
 * Checks how RuntimeModule finds, opens and refuses the shared library behind model loading, and
 * what a model load reports when that library is absent. The first two tests call open() directly,
 * once on the real module and once on a table of unusable files whose errors must also reach the
 * log. The later two go through MLModel, one in child processes pointed at a missing file, one
 * reading the process's memory map to see which libraries the load brought in.
 */
#include "platform/dsp/MatrixOps.h"
#include "platform/log/Log.h"
#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLRuntime.h"
#include "platform/ml/RuntimeModule.h"

#include "tests/platform/ml/MLTestSupport.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Resolved from the running binary, so the working directory does not matter.
fs::path besideThisTest(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// The lines the log's hooks saw while it lived.
class CapturedLog {
public:
    // The hook uses mutex_ and lines_, which exist by now because id_ is declared after them and
    // members are initialised in that order. It also keeps the object's address, so the object
    // must stay in place.
    CapturedLog() : id_(Log::addHook([this](const LogRecord& record) {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(record.message));
      })) {}
    ~CapturedLog() { Log::removeHook(id_); }
    bool has(const std::string& part) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (contains(line, part)) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::uint64_t id_;
};

TEST(RuntimeModule, AProgramOfTheBuildTreeOpensTheModuleBuiltThereAndFindsItsParts) {
    const fs::path module = RuntimeModule::location();
    EXPECT_EQ(module.filename(), "parlora-ml-runtime.so");
    EXPECT_TRUE(fs::is_regular_file(module)) << module;
    EXPECT_NE(RuntimeModule::open(module, "ml"), nullptr);
    EXPECT_NE(RuntimeModule::open(module, "conversion"), nullptr);
    // The same part reached by name alone and by the explicit path must be one and the same
    // pointer.
    EXPECT_EQ(RuntimeModule::part("ml"), RuntimeModule::open(module, "ml"));
}

TEST(RuntimeModule, AModuleThatCannotBeUsedIsAnErrorNamingItAndTheReasonAlsoInTheLog) {
    testsupport::TempDir folder;
    const fs::path text = folder / "text.so";
    // The temporary stream closes at the end of this statement, so all 4096 bytes are in the file
    // before it is opened as a library.
    std::ofstream(text) << std::string(4096, '#'); // long enough to be read as a header
    struct Case {
        const char* what;
        fs::path file;
        const char* part;
        std::string reason; // part of the message besides the file
    };
    // The first two reasons are the dynamic loader's own wording, passed on inside the message.
    const std::vector<Case> cases{
        {"missing", folder / "missing.so", "ml", "cannot open shared object file"},
        {"no library", text, "ml", "invalid ELF header"},
        {"another interface version", besideThisTest("fake_ml_runtime_old.so"), "ml",
         "interface version 0, this program needs " + std::to_string(RuntimeModule::interfaceVersion)},
        {"no parts", besideThisTest("fake_ml_runtime_partless.so"), "ml", "no parlora_runtime_part"},
        {"an unknown part", RuntimeModule::location(), "nothing", "no part \"nothing\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new log for each case, so that a reason logged by an earlier one cannot satisfy the
        // check.
        CapturedLog log;
        try {
            RuntimeModule::open(c.file, c.part);
            ADD_FAILURE() << "opened";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), MLError::Kind::runtimeUnavailable);
            EXPECT_EQ(error.modelPath(), c.file);
            EXPECT_TRUE(contains(error.what(), c.file.string())) << error.what();
            EXPECT_TRUE(contains(error.what(), c.reason)) << error.what();
            EXPECT_TRUE(log.has(c.reason)) << error.what();
        }
    }
}

// Each in a process of its own, whose first model is loaded after the module's place was changed.
TEST(RuntimeModule, AModelLoadOrCompileWithoutTheModuleIsTheRuntimeErrorAndNoCrash) {
    // This style runs the binary afresh for each death test, so the child does not inherit a
    // module that an earlier test opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path model = testsupport::testModel("Doubler");
    // The exit code carries the verdict: 0 for the expected error, 2 for an MLError of another
    // kind or path, 1 when nothing was thrown.
    const auto failsAsUnavailable = [](const std::function<void()>& use) {
        setenv("PARLORA_ML_RUNTIME", "/nonexistent/parlora-ml-runtime.so", 1);
        try {
            use();
        } catch (const MLError& error) {
            if (error.kind() == MLError::Kind::runtimeUnavailable && contains(error.what(), "/nonexistent/"))
                std::_Exit(0);
            std::fprintf(stderr, "wrong error: %s\n", error.what());
            std::_Exit(2);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(failsAsUnavailable([&] { MLModel::load(model); }), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(failsAsUnavailable([&] { MLModel::compileModel(model); }), testing::ExitedWithCode(0), "");
}

// libtorch's matrix products share its OpenMP pool only with the OpenMP build of OpenBLAS, which the
// program loads at its start and the libtorch the module brings must use as well.
TEST(RuntimeModule, AModelLoadedThroughTheModuleComputesWithTheOpenMPBuildOfOpenBLAS) {
    if (!fs::exists(fs::path(OPENMP_BLAS_DIR) / "libopenblas.so.0")) GTEST_SKIP() << "no " << OPENMP_BLAS_DIR;
    // The program's own matrix products bring their OpenBLAS along before any model.
    const float one = 1, two = 2;
    float product = 0;
    dsp::mmul(&one, &two, &product, 1, 1, 1);
    EXPECT_EQ(product, 2);
    const auto model = MLModel::load(testsupport::testModel("Doubler"));
    ASSERT_TRUE(model);
    std::ifstream maps("/proc/self/maps");
    // A library is mapped in several segments with a line for each; the sets reduce them to
    // distinct files.
    std::set<std::string> blas, torch;
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field of a line. Mappings without a file leave text that matches
        // neither name.
        const std::string file = line.substr(line.rfind(' ') + 1);
        if (contains(file, "libopenblas")) blas.insert(file);
        if (contains(file, "libtorch_cpu")) torch.insert(file);
    }
    EXPECT_FALSE(torch.empty()) << "the model was loaded without libtorch";
    // Stops the test here when the set is empty, since the next line dereferences its first
    // element.
    ASSERT_EQ(blas.size(), 1u) << blas.size() << " OpenBLAS builds mapped";
    EXPECT_TRUE(contains(*blas.begin(), OPENMP_BLAS_DIR)) << *blas.begin();
}

} // namespace
