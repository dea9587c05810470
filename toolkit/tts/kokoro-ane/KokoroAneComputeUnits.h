#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/tts/kokoro-ane/KokoroAneStage.h"

namespace sonexa {

// The processors each stage's model may use. Thread rule: a plain value.
struct KokoroAneComputeUnits {
    using Units = platform::MLComputeUnits;
    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::all;
    Units noise = Units::all;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::all;

    // The Neural Engine for the attention and vocoder stages, any unit for the others.
    static KokoroAneComputeUnits defaultUnits() { return {}; }
    static KokoroAneComputeUnits cpuAndGPU() {
        return {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU,
                Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU};
    }

    Units forStage(KokoroAneStage stage) const {
        switch (stage) {
        case KokoroAneStage::albert: return albert;
        case KokoroAneStage::postAlbert: return postAlbert;
        case KokoroAneStage::alignment: return alignment;
        case KokoroAneStage::prosody: return prosody;
        case KokoroAneStage::noise: return noise;
        case KokoroAneStage::vocoder: return vocoder;
        case KokoroAneStage::tail: return tail;
        }
        return albert;
    }

    bool operator==(const KokoroAneComputeUnits&) const = default;
};

} // namespace sonexa
