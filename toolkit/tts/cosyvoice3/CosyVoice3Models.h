#pragma once

#include <memory>

namespace platform {
class MLModel;
}

namespace sonexa {

// The four loaded models; copies share them.
struct CosyVoice3Models {
    std::shared_ptr<platform::MLModel> prefill;
    std::shared_ptr<platform::MLModel> decode;
    std::shared_ptr<platform::MLModel> flow;
    std::shared_ptr<platform::MLModel> hift;
};

} // namespace sonexa
