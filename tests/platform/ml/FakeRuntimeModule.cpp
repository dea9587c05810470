// A module in the runtime module's place that is not the one this build needs: its interface
// version is FAKE_VERSION (this build's where that is -1), and where FAKE_PARTS is 0 it offers no
// parts at all.

#include "platform/ml/RuntimeModule.h"

extern "C" __attribute__((visibility("default"))) int parlora_runtime_version() {
    return FAKE_VERSION < 0 ? platform::RuntimeModule::interfaceVersion : FAKE_VERSION;
}

#if FAKE_PARTS
extern "C" __attribute__((visibility("default"))) void* parlora_runtime_part(const char*) { return nullptr; }
#endif
