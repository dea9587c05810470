#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The shared module "parlora-ml-runtime" holds libtorch and all of the code that computes with it
// (model loading and prediction, model conversion). Opening libtorch costs a start a second of
// relocations and operator registrations, and most starts never load a model, so the program is
// not linked against it: the module is opened with dlopen the first time a model is needed, always
// off the UI thread, since that is where models are loaded and converted.
//
// The module exports two C functions:
//   int parlora_runtime_version()               interfaceVersion of the build it belongs to
//   void* parlora_runtime_part(const char* name) one of its interfaces ("ml": MLRuntime,
//                                               "conversion": convertwhisper::ConversionRuntime),
//                                               nullptr for a name it does not know
// Its place is fixed, never looked for: a program of the build tree opens the one built there, an
// installed one the one installed with it, relative to its own file. PARLORA_ML_RUNTIME, when set,
// names another file: only tests use it, to see what a program does with a module it cannot open.
// Failures are MLError (runtimeUnavailable) naming the file and the loader's reason, also logged.
// Thread rule: any thread; the module is opened once per process and never closed.
class RuntimeModule {
public:
    // Raised whenever the module's interfaces change, so a stale module is refused instead of
    // called wrongly.
    static constexpr int interfaceVersion = 1;

    // The named interface of this process's module, opened on first use (again after a failure).
    static void* part(const char* name);

    // Opens the module at `file` and returns the named interface, checking its version; the
    // module stays open. For part() and for tests.
    static void* open(const std::filesystem::path& file, const char* name);

    // The file part() opens.
    static std::filesystem::path location();
};

} // namespace platform
