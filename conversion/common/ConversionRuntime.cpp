/*
 * Fetches the converters' interface from the runtime module by name, cast without a check.
 */
#include "conversion/common/ConversionRuntime.h"

#include "platform/ml/RuntimeModule.h"

namespace convertwhisper {

ConversionRuntime& ConversionRuntime::get() {
    return *static_cast<ConversionRuntime*>(platform::RuntimeModule::part("conversion"));
}

} // namespace convertwhisper
