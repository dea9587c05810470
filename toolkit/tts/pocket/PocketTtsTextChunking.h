#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolkit/tts/pocket/SentencePieceTokenizer.h"

// The pure text steps of PocketTTS synthesis: cutting a text into chunks of at most `maxTokens`
// SentencePiece tokens at sentence, clause and word boundaries, preparing a chunk for speaking, and
// its frame budget. Words are the pieces between U+0020 blanks.
// Thread rule: stateless functions; safe from any thread.
namespace sonexa::PocketTtsTextChunking {

struct PreparedChunk {
    std::string text;
    // Frames spoken after the end of speech, before the fixed margin: 1 for 5 or more words, else 3.
    int extraFrames = 0;
};

std::size_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer);
// Never empty: a blank text gives one empty chunk.
std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer, std::size_t maxTokens);
std::vector<std::string> splitSentences(std::string_view text);
std::vector<std::string> splitLongSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                           std::size_t maxTokens);
std::vector<std::string> splitClauses(std::string_view text);
std::vector<std::string> splitByWords(std::string_view clause, const SentencePieceTokenizer& tokenizer,
                                      std::size_t maxTokens);
PreparedChunk prepareChunkText(std::string_view chunk);
// Int((words + 2) × 12.5) of the raw chunk.
int maxFrames(std::string_view chunk);
std::vector<std::string> words(std::string_view text);

} // namespace sonexa::PocketTtsTextChunking
