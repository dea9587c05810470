#pragma once

#include "app/services/speech/ChunkStitch.h"

namespace parlora::previous {

// The stitch before its words were aligned as sequences, as the reference of the simulation.
void stitch(HeardChunk& earlier, HeardChunk& later);

} // namespace parlora::previous
