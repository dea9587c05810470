/*
 * Turns a prompt text, a text to speak and prompt speech ids into the prefill embeddings. The
 * tokenizer supplies the text ids, the embedding tables supply the rows, and the result carries
 * both the array and the ids used.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3TextFrontend.h"

#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"
#include "toolkit/tts/cosyvoice3/Qwen2BpeTokenizer.h"

#include <algorithm>

namespace sonexa {

CosyVoice3TextFrontend::CosyVoice3TextFrontend(std::shared_ptr<const Qwen2BpeTokenizer> tokenizer,
                                               std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings)
    : tokenizer_(std::move(tokenizer)), embeddings_(std::move(embeddings)) {}

CosyVoice3TextFrontend::Assembled CosyVoice3TextFrontend::assemble(std::string_view promptText, std::string_view text,
                                                                   const std::vector<std::int32_t>& promptSpeechIds) const {
    // The texts are encoded apart and then joined, so no token can span the boundary between them.
    auto ids = tokenizer_->encode(promptText);
    const auto textIds = tokenizer_->encode(text);
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    // The joined list is searched, so the marker may come from either text.
    if (std::find(ids.begin(), ids.end(), endOfPromptTokenId) == ids.end())
        throw CosyVoice3Error::invalidShape("<|endofprompt|> (id 151646) not present in promptText or ttsText");
    auto built = embeddings_->buildLmInputEmbeds(ids, promptSpeechIds, CosyVoice3Constants::sosTokenId,
                                                 CosyVoice3Constants::taskIdTokenId);
    // The limit counts the start and task rows too: with 256 rows and 100 speech ids, 154 text ids
    // still fit.
    if (built.rows > CosyVoice3Constants::prefillLength)
        throw CosyVoice3Error::invalidShape("assembled T_pre=" + std::to_string(built.rows) +
                                            " exceeds LLM-Prefill length " +
                                            std::to_string(CosyVoice3Constants::prefillLength));
    // The returned ids cover the prompt text as well as the spoken text.
    return {std::move(built.array), built.rows, std::move(ids)};
}

} // namespace sonexa
