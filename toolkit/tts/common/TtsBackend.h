#pragma once

namespace sonexa {

// The toolkit's speech-synthesis engines.
enum class TtsBackend { kokoro, pocketTts, cosyvoice3, kokoroAne, styleTts2 };

} // namespace sonexa
