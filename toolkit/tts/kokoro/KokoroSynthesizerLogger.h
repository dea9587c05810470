#pragma once

#include "toolkit/shared/text/AppLogger.h"

namespace sonexa::KokoroSynthesizer {

// Category "KokoroSynthesizer" with the default subsystem; every pipeline line goes through it.
const AppLogger& logger();

} // namespace sonexa::KokoroSynthesizer
