// convert-whisper <checkpoint folder> <model folder>: converts a downloaded Whisper checkpoint into
// an engine model folder (see WhisperConverter.h and the README).

#include "conversion/whisper/WhisperConverter.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: convert-whisper <checkpoint folder> <model folder>\n"
                     "  checkpoint folder: config.json, model.safetensors, tokenizer.json, tokenizer_config.json\n";
        return 2;
    }
    try {
        convertwhisper::WhisperConverter::convert(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "convert-whisper: " << error.what() << "\n";
        return 1;
    }
    std::cout << "Converted " << argv[1] << " into " << argv[2] << "\n";
    return 0;
}
