// The decoder-only recogniser's models, in testmodels/asr-decoder-only/ (compiled models beside their
// packages in packages/, and in float16/ an encoder whose output is half precision):
//   qwen3_asr_audio_encoder_v2  "mel_input" [1, 128, 100] -> "audio_features" [1, 13, 1024]. Vector i
//     summarises mel frames 8i ... 8i + 7: element 2 is the audio marker 1, element 3 the mel bin with
//     the highest value in the eight frames (the tone band), element 4 whether that bin stands out
//     from the quietest bin's highest value by more than 0.5 (1 voiced, 0 silent), element 5 the
//     highest value itself. Padding frames are 0, above a silent frame's -1.5, so they read as silence.
//   qwen3_asr_decoder_stateful  "hidden_states" [1, L, 1024], "position_cos"/"position_sin" [1, L, 128],
//     "attention_mask" [1, 1, L, L] (prefill) or [1, 1, 1, P] (step), L and P up to 512 -> "logits"
//     [1, 1, 151936] (10 at the chosen id, 0 elsewhere). It reads a token row back as id = row[0] x 1024
//     + row[1] (the embedding rows the tests write), and an audio row by its marker. The prefill plans a
//     script into the state: "language", the language's own ids from the prompt's instruction (English
//     without one), the transcript marker 151704, one tone word (100000 + band / 16) per run of voiced
//     audio rows with the same word, then 151645; audio with no voiced row at all gives 151645 alone.
//     Each step answers the script's next id. The decoder checks what a correct caller must send: a
//     prefill at position 0 with the causal mask (0 on and below the diagonal, -1e9 above) and no
//     audio placeholder left; steps of one position P = state + 1 with a zero mask, fed the id it
//     answered last; rotary rows cos/sin(invFreq[j] x p) in both halves. On any mismatch it answers
//     the "broken" id 99999 (then 151645).
//   vocab.json  token text -> id in the byte-level alphabet: the prompt's specials, the language words,
//     the tone words ("alpha" ... "hotel", one of them with non-ASCII letters), "broken", and the pair
//     100100 "ab" + byte 0xC3, 100101 " cd", whose joined bytes are not valid UTF-8.
// The embedding matrix itself (about 300 MB) is not generated: the tests write it as a sparse file.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/JsonText.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using platform::MLMultiArrayDataType;

namespace {

using modelgen::jsonString;

constexpr int maxPositions = 512;

// GPT-2 style byte-level alphabet: printable bytes stand for themselves, the other 68 for 256 and up.
std::string byteLevel(const std::string& utf8) {
    auto codePointOf = [](unsigned byte) {
        unsigned shifted = 0;
        for (unsigned b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
            if (b == byte) return printable ? b : 256 + shifted;
            if (!printable) ++shifted;
        }
        return 0u;
    };
    std::string out;
    for (unsigned char c : utf8) {
        const unsigned cp = codePointOf(c);
        if (cp < 0x80) {
            out += char(cp);
        } else {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

void writeVocabulary(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, int>> entries = {
        {"<|endoftext|>", 151643}, {"<|im_start|>", 151644}, {"<|im_end|>", 151645},
        {"<|audio_start|>", 151669}, {"<|audio_end|>", 151670}, {"<|audio_pad|>", 151676},
        {"<asr_text>", 151704}, {byteLevel("system"), 8948}, {byteLevel("user"), 872},
        {byteLevel("assistant"), 77091}, {byteLevel("\n"), 198}, {byteLevel("language"), 11528},
        {byteLevel(" broken"), 99999},
    };
    const std::vector<std::pair<const char*, int>> languageWords = {
        {" English", 6364}, {" Chinese", 8449}, {" Cant", 56782}, {"onese", 26730}, {" Japanese", 11411},
        {" Korean", 15791}, {" French", 8620}, {" German", 6581}, {" Spanish", 14610}, {" Portuguese", 42322},
        {" Italian", 15333}, {" Russian", 10479}, {" Arabic", 17900}, {" Hindi", 43083}, {" Thai", 40764},
        {" Vietnamese", 48416}, {" Indonesian", 66986}, {" Malay", 80985}, {" Turkish", 38703},
        {" Dutch", 19227}, {" Swedish", 54259}, {" Danish", 39093}, {" Finnish", 56391}, {" Polish", 34827},
        {" Czech", 51728}, {" Greek", 18173}, {" Hungarian", 57751}, {" Romanian", 56949},
        {" Persian", 59181}, {" Filipino", 66847}, {" Maced", 17067}, {"onian", 103881},
    };
    for (const auto& [word, id] : languageWords) entries.emplace_back(byteLevel(word), id);
    const char* toneWords[] = {" alpha", " bravo", " charlie", " delta", " echo", " foxtrot", " grüße", " hotel"};
    for (int k = 0; k < 8; ++k) entries.emplace_back(byteLevel(toneWords[k]), 100000 + k);
    // "ab" followed by the lone lead byte 0xC3 (the alphabet's "Ã"), then " cd".
    entries.emplace_back("ab\xC3\x83", 100100);
    entries.emplace_back(byteLevel(" cd"), 100101);

    std::string text = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ",";
        text += jsonString(entries[i].first) + ":" + std::to_string(entries[i].second);
    }
    text += "}";
    std::ofstream stream(file, std::ios::binary);
    stream << text;
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

modelgen::ModelSpec encoder(MLMultiArrayDataType outputType) {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "qwen3_asr_audio_encoder_v2";
    modelSpec.source = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = features["mel_input"].reshape([128, 100])
    groups = torch.constant_pad_nd(mel, [0, 4], 0.0).reshape([128, 13, 8])
    loudest = torch.amax(groups, dim=2)
    peak = torch.amax(loudest, dim=0)
    quietest = torch.amin(loudest, dim=0)
    band = torch.argmax(loudest, dim=0).float()
    voiced = (peak - quietest > 0.5).float()
    zero = torch.zeros([13])
    columns = torch.stack([zero, zero, torch.ones([13]), band, voiced, peak], dim=1)
    return {"audio_features": torch.cat([columns, torch.zeros([13, 1018])], dim=1).unsqueeze(0)}
)";
    modelSpec.input("mel_input", MLMultiArrayDataType::float32, {1, 128, 100});
    modelSpec.output("audio_features", outputType, {1, 13, 1024});
    return modelSpec;
}

modelgen::ModelSpec decoder() {
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "qwen3_asr_decoder_stateful";
    modelSpec.source = R"(
def rotaryMatches(self, cos: Tensor, sin: Tensor, start: int) -> bool:
    length = cos.size(1)
    positions = (torch.arange(length) + start).float()
    exponent = torch.arange(64).float() * 2.0 / 128.0
    inverse = 1.0 / torch.pow(torch.full([64], 1000000.0), exponent)
    angles = positions.unsqueeze(1) * inverse.unsqueeze(0)
    wantCos = torch.cat([torch.cos(angles), torch.cos(angles)], dim=1)
    wantSin = torch.cat([torch.sin(angles), torch.sin(angles)], dim=1)
    cosError = float(torch.max(torch.abs(cos[0] - wantCos)))
    sinError = float(torch.max(torch.abs(sin[0] - wantSin)))
    return cosError < 0.002 and sinError < 0.002

def rowIds(self, hidden: Tensor) -> List[int]:
    rows = hidden[0]
    ids = torch.round(rows[:, 0] * 1024.0 + rows[:, 1])
    ids = torch.where(rows[:, 2] > 0.5, torch.full_like(ids, -1.0), ids)
    out: List[int] = ids.long().tolist()
    return out

def plan(self, hidden: Tensor, ids: List[int]) -> List[int]:
    rows = hidden[0]
    voiced: List[float] = rows[:, 4].tolist()
    bands: List[int] = rows[:, 3].long().tolist()
    n = len(ids)
    script: List[int] = [11528]
    if n > 8 and ids[3] == 3246:
        j = 8
        while j < n and ids[j] != 1467:
            script.append(ids[j])
            j += 1
    else:
        script.append(6364)
    script.append(151704)
    voicedRows = 0
    last = -1
    for i in range(n):
        if ids[i] == -1:
            if voiced[i] > 0.5:
                voicedRows += 1
                word = 100000 + bands[i] // 16
                if word != last:
                    script.append(word)
                last = word
            else:
                last = -1
    if voicedRows == 0:
        script = []
    script.append(151645)
    return script[:510]

def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    hidden = features["hidden_states"]
    cos = features["position_cos"]
    sin = features["position_sin"]
    mask = features["attention_mask"]
    position = int(features["positions"][0])
    stored = features["script"]
    length = hidden.size(1)
    ids = self.rowIds(hidden)
    nextId = 99999
    storedList: List[int] = stored.long().tolist()
    emitted = storedList[0]
    planned = storedList[1]
    script: List[int] = storedList[2:2 + planned]
    if position == 0:
        causal = torch.triu(torch.ones([length, length]), 1) * -1000000000.0
        ok = mask.size(2) == length and mask.size(3) == length
        if ok:
            ok = float(torch.max(torch.abs(mask[0, 0] - causal))) < 1.0
        ok = ok and self.rotaryMatches(cos, sin, 0) and not (151676 in ids)
        if ok:
            script = self.plan(hidden, ids)
        else:
            script = [99999, 151645]
        nextId = script[0]
        emitted = 1
    else:
        ok = length == 1 and mask.size(2) == 1 and mask.size(3) == position + 1 and position < 512
        if ok:
            ok = float(torch.max(torch.abs(mask))) == 0.0 and self.rotaryMatches(cos, sin, position)
        if ok and emitted > 0 and emitted <= len(script):
            ok = ids[0] == script[emitted - 1]
        if ids[0] == 99999:
            nextId = 151645
        elif ok and emitted < len(script):
            nextId = script[emitted]
        emitted += 1
    state: List[int] = [emitted, len(script)] + script
    state = state + [0] * (512 - len(state))
    logits = torch.zeros([1, 1, 151936])
    logits.index_fill_(2, torch.tensor([nextId]), 10.0)
    return {"logits": logits, "positions": torch.tensor([position + length]).int(),
            "script": torch.tensor(state).int()}
)";
    auto flexible = [](platform::MLFeatureDescription& feature, std::vector<std::pair<int64_t, int64_t>> ranges) {
        feature.multiArrayConstraint->shapeConstraint.type = platform::MLMultiArrayShapeConstraint::Type::range;
        feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
    };
    flexible(modelSpec.input("hidden_states", MLMultiArrayDataType::float32, {1, 1, 1024}),
             {{1, 1}, {1, maxPositions}, {1024, 1024}});
    flexible(modelSpec.input("position_cos", MLMultiArrayDataType::float32, {1, 1, 128}),
             {{1, 1}, {1, maxPositions}, {128, 128}});
    flexible(modelSpec.input("position_sin", MLMultiArrayDataType::float32, {1, 1, 128}),
             {{1, 1}, {1, maxPositions}, {128, 128}});
    flexible(modelSpec.input("attention_mask", MLMultiArrayDataType::float32, {1, 1, 1, 1}),
             {{1, 1}, {1, 1}, {1, maxPositions}, {1, maxPositions}});
    modelSpec.state("positions", MLMultiArrayDataType::int32, {1});
    modelSpec.state("script", MLMultiArrayDataType::int32, {512});
    modelSpec.output("logits", MLMultiArrayDataType::float32, {1, 1, 151936});
    return modelSpec;
}

} // namespace

PARLORA_MODELGEN_FAMILY(AsrDecoderOnly) {
    const auto folder = writer.outputFolder() / "asr-decoder-only";
    std::filesystem::create_directories(folder / "packages");
    std::filesystem::create_directories(folder / "float16");
    const modelgen::ModelWriter models(folder);
    const modelgen::ModelWriter packages(folder / "packages");
    const modelgen::ModelWriter halfPrecision(folder / "float16");
    for (const auto& modelSpec : {encoder(MLMultiArrayDataType::float32), decoder()}) {
        models.writeCompiledModel(modelSpec);
        packages.writeModelPackage(modelSpec);
    }
    halfPrecision.writeCompiledModel(encoder(MLMultiArrayDataType::float16));
    writeVocabulary(folder / "vocab.json");
}
