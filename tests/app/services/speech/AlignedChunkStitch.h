#pragma once

#include "app/services/speech/ChunkStitch.h"

namespace parlora::aligned {

// The stitch before two hearings of one moment were weighed, as a reference of the simulation.
void stitch(HeardChunk& earlier, HeardChunk& later);

} // namespace parlora::aligned
