// The streaming diarizers' models under their real names and shapes, in
// testmodels/diarization-streaming, float32 unless said otherwise. Both are driven by the signal, so
// a streamed diarization in the tests is real and deterministic.
//
//   Sortformer_v2.1.mlmodelc (and .mlpackage)
//     "chunk" [1, 112, 128] log-mel frames, "chunk_lengths" int32 [1], "spkcache" [1, 188, 512],
//     "spkcache_lengths" int32 [1], "fifo" [1, 40, 512], "fifo_lengths" int32 [1]
//     -> "chunk_pre_encoder_embs" [1, 14, 512], "chunk_pre_encoder_lengths" int32 [1] = ceil(chunk_lengths / 8),
//        "speaker_preds" [1, 242, 4]: the rows of the valid cache, FIFO and chunk frames, packed from
//        the front, zeros behind.
//     An embedding frame holds the mean of its 8 valid mel frames in its first 128 values. Each row's
//     probabilities come from that row alone: a frame is voiced when its strongest band stands 3 above
//     the band mean (silence and empty rows are flat); a voiced frame whose strongest band lies below
//     about 280 Hz is slot 0, above about 750 Hz slot 2, between them slot 1 (0.95 against 0.02).
//     Probabilities of FIFO and cache rows therefore equal those the frames had when they were new,
//     which shows that the diarizer feeds its state back.
//   out-names/Sortformer_v2.1.mlmodelc: the same with "_out" output names and float16 embeddings.
//
//   AMI/ls_eend_ami_step.mlmodelc (and .mlpackage, .json)
//     "frame" [1, 1, 345] (15 spliced blocks of 23 normalised log-mel bands), the six states
//     "enc_ret_kv" [1, 2, 4], "enc_ret_scale" [1], "enc_conv_cache" [1, 2, 3], "dec_ret_kv" [1, 2, 4],
//     "dec_ret_scale" [1], "top_buffer" [1, 5, 2], "ingest" [1], "decode" [1]
//     -> "full_logits" [1, 4] and each state again with "_out".
//     "top_buffer" shifts in the step's band summary of the centre block (low bands above 1.5: speaker 1,
//     high bands above 1.5: speaker 2; silence when ingest is 0), and the logits (-4 or +4) describe the
//     oldest row: the frame four steps back, matching conv_delay 4. "enc_ret_scale_out" counts the
//     ingested frames; the other states pass through.
//     The JSON holds the default metadata at 8000 Hz, frame_hz 10, conv_delay 4, 4 outputs of which
//     2 are real speakers.
//   no-top-buffer/AMI/ls_eend_ami_step.mlmodelc (and .json): the same model lacking "top_buffer_out".

#include "tools/modelgen/ModelWriter.h"

#include <fstream>
#include <stdexcept>
#include <string>

using platform::MLMultiArrayDataType;

namespace {

const char* sortformerSource = R"(
def rowPreds(self, rows: Tensor) -> Tensor:
    mel = rows[:, 0:128]
    peak = torch.amax(mel, dim=1)
    band = torch.argmax(mel, dim=1)
    voiced = ((peak - torch.mean(mel, dim=1)) > 3.0).float()
    low = (band < 11).float()
    high = (band > 30).float()
    middle = (1.0 - low) * (1.0 - high)
    slots = torch.stack([low, middle, high, torch.zeros_like(low)], dim=1)
    return 0.02 + 0.93 * slots * voiced.unsqueeze(1)

def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    chunk = features["chunk"].reshape([112, 128])
    length = int(features["chunk_lengths"].reshape([1])[0])
    cacheLength = int(features["spkcache_lengths"].reshape([1])[0])
    fifoLength = int(features["fifo_lengths"].reshape([1])[0])
    frames = (length + 7) // 8
    valid = (torch.arange(112) < length).float().reshape([14, 8, 1])
    sums = torch.sum(chunk.reshape([14, 8, 128]) * valid, dim=1)
    counts = torch.clamp(torch.sum(valid, dim=1), min=1.0)
    rowValid = (torch.arange(14) < frames).float().reshape([14, 1])
    embs = torch.cat([sums / counts, torch.zeros([14, 384])], dim=1) * rowValid
    cache = features["spkcache"].reshape([188, 512])[0:cacheLength]
    fifo = features["fifo"].reshape([40, 512])[0:fifoLength]
    rows = torch.cat([cache, fifo, embs[0:frames]], dim=0)
    preds = self.rowPreds(rows)
    packed = torch.cat([preds, torch.zeros([242 - preds.size(0), 4])], dim=0)
    return {"%PREDS%": packed.reshape([1, 242, 4]),
            "%EMBS%": embs.reshape([1, 14, 512]),
            "%LENGTHS%": torch.full([1], frames).int()}
)";

modelgen::ModelSpec sortformer(bool outNames) {
    const std::string suffix = outNames ? "_out" : "";
    std::string source = sortformerSource;
    auto put = [&](const std::string& key, const std::string& value) { source.replace(source.find(key), key.size(), value); };
    put("%PREDS%", "speaker_preds" + suffix);
    put("%EMBS%", "chunk_pre_encoder_embs" + suffix);
    put("%LENGTHS%", "chunk_pre_encoder_lengths" + suffix);
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "Sortformer_v2.1";
    modelSpec.source = source;
    modelSpec.input("chunk", MLMultiArrayDataType::float32, {1, 112, 128});
    modelSpec.input("chunk_lengths", MLMultiArrayDataType::int32, {1});
    modelSpec.input("spkcache", MLMultiArrayDataType::float32, {1, 188, 512});
    modelSpec.input("spkcache_lengths", MLMultiArrayDataType::int32, {1});
    modelSpec.input("fifo", MLMultiArrayDataType::float32, {1, 40, 512});
    modelSpec.input("fifo_lengths", MLMultiArrayDataType::int32, {1});
    modelSpec.output("speaker_preds" + suffix, MLMultiArrayDataType::float32, {1, 242, 4});
    modelSpec.output("chunk_pre_encoder_embs" + suffix,
                     outNames ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32, {1, 14, 512});
    modelSpec.output("chunk_pre_encoder_lengths" + suffix, MLMultiArrayDataType::int32, {1});
    return modelSpec;
}

const char* lseendSource = R"(
def forward(self, features: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frame = features["frame"].reshape([345])
    centre = frame[161:184]
    ingest = features["ingest"].reshape([1])
    low = (torch.amax(centre[0:6]) > 1.5).float()
    high = (torch.amax(centre[10:23]) > 1.5).float()
    summary = torch.stack([low, high]).reshape([1, 1, 2]) * ingest
    top = torch.cat([features["top_buffer"][:, 1:5, :], summary], dim=1)
    oldest = top[0, 0]
    logits = torch.stack([torch.full([1], -4.0), 8.0 * oldest[0:1] - 4.0, 8.0 * oldest[1:2] - 4.0,
                          torch.full([1], -4.0)], dim=1).reshape([1, 4])
    return {"full_logits": logits,
            "enc_ret_kv_out": features["enc_ret_kv"] * 1.0,
            "enc_ret_scale_out": features["enc_ret_scale"] + ingest,
            "enc_conv_cache_out": features["enc_conv_cache"] * 1.0,
            "dec_ret_kv_out": features["dec_ret_kv"] * 1.0,
            "dec_ret_scale_out": features["dec_ret_scale"] * 1.0%TOP%}
)";

const char* lseendMetadata = R"({
  "input_dim": 345,
  "full_output_dim": 4,
  "real_output_dim": 2,
  "encoder_layers": 1,
  "decoder_layers": 1,
  "encoder_dim": 4,
  "num_heads": 1,
  "key_dim": 4,
  "head_dim": 4,
  "encoder_conv_cache_len": 3,
  "top_buffer_len": 5,
  "conv_delay": 4,
  "max_nspks": 4,
  "frame_hz": 10.0,
  "target_sample_rate": 8000,
  "compute_precision": "float32",
  "feat_type": "logmel23_cummn",
  "state_shapes": {
    "enc_ret_kv": [1, 2, 4],
    "enc_ret_scale": [1],
    "enc_conv_cache": [1, 2, 3],
    "dec_ret_kv": [1, 2, 4],
    "dec_ret_scale": [1],
    "top_buffer": [1, 5, 2]
  }
}
)";

modelgen::ModelSpec lseend(bool withTopBuffer) {
    std::string source = lseendSource;
    source.replace(source.find("%TOP%"), 5, withTopBuffer ? ",\n            \"top_buffer_out\": top" : "");
    modelgen::ModelSpec modelSpec;
    modelSpec.name = "AMI/ls_eend_ami_step";
    modelSpec.source = source;
    modelSpec.input("frame", MLMultiArrayDataType::float32, {1, 1, 345});
    const std::pair<const char*, std::vector<int64_t>> states[] = {
        {"enc_ret_kv", {1, 2, 4}}, {"enc_ret_scale", {1}}, {"enc_conv_cache", {1, 2, 3}},
        {"dec_ret_kv", {1, 2, 4}}, {"dec_ret_scale", {1}}, {"top_buffer", {1, 5, 2}}};
    for (const auto& [name, shape] : states) modelSpec.input(name, MLMultiArrayDataType::float32, shape);
    modelSpec.input("ingest", MLMultiArrayDataType::float32, {1});
    modelSpec.input("decode", MLMultiArrayDataType::float32, {1});
    modelSpec.output("full_logits", MLMultiArrayDataType::float32, {1, 4});
    for (const auto& [name, shape] : states)
        if (withTopBuffer || std::string(name) != "top_buffer")
            modelSpec.output(std::string(name) + "_out", MLMultiArrayDataType::float32, shape);
    return modelSpec;
}

void writeMetadata(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary);
    stream << lseendMetadata;
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

} // namespace

PARLORA_MODELGEN_FAMILY(StreamingDiarizers) {
    const modelgen::ModelWriter streaming(writer.outputFolder() / "diarization-streaming");
    streaming.writeCompiledModel(sortformer(false));
    streaming.writeModelPackage(sortformer(false));
    const modelgen::ModelWriter outNames(streaming.outputFolder() / "out-names");
    outNames.writeCompiledModel(sortformer(true));

    streaming.writeCompiledModel(lseend(true));
    streaming.writeModelPackage(lseend(true));
    writeMetadata(streaming.outputFolder() / "AMI" / "ls_eend_ami_step.json");
    const modelgen::ModelWriter noTopBuffer(streaming.outputFolder() / "no-top-buffer");
    noTopBuffer.writeCompiledModel(lseend(false));
    writeMetadata(noTopBuffer.outputFolder() / "AMI" / "ls_eend_ami_step.json");
}
