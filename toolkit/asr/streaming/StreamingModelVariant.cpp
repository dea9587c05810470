/*
 * Answers questions about a streaming model variant from one constant table, whose rows hold its
 * names, repository, engine family and chunk size. Lookups by variant go through entry(), while
 * fromRawValue() searches the same rows by text. createManager() reads the row's family to decide
 * which engine to build, and hands that engine the row's chunk size.
 */
#include "toolkit/asr/streaming/StreamingModelVariant.h"

namespace sonexa::StreamingModelVariants {

namespace {

// Each row fills either eou or nemotron, in step with family. createManager() dereferences eou
// without a test, so a parakeetEou row must have it set.
struct Entry {
    StreamingModelVariant variant;
    const char* raw;
    const char* displayName;
    Repo::Case repo;
    EngineFamily family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
};

const Entry entries[] = {
    {StreamingModelVariant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160,
     EngineFamily::parakeetEou, StreamingChunkSize::ms160, std::nullopt},
    {StreamingModelVariant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320,
     EngineFamily::parakeetEou, StreamingChunkSize::ms320, std::nullopt},
    {StreamingModelVariant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280,
     EngineFamily::parakeetEou, StreamingChunkSize::ms1280, std::nullopt},
    {StreamingModelVariant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560,
     EngineFamily::nemotron, std::nullopt, NemotronChunkSize::ms560},
    {StreamingModelVariant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120,
     EngineFamily::nemotron, std::nullopt, NemotronChunkSize::ms1120},
};

const Entry& entry(StreamingModelVariant variant) {
    for (const auto& e : entries)
        if (e.variant == variant) return e;
    // Reached only for a value that has no row, which is then answered with the data of the first
    // row, the 160 ms one.
    return entries[0];
}

} // namespace

const std::vector<StreamingModelVariant>& allCases() {
    // The list is written out apart from the table, so a new variant needs an item here as well as
    // a row in entries.
    static const std::vector<StreamingModelVariant> cases{
        StreamingModelVariant::parakeetEou160ms, StreamingModelVariant::parakeetEou320ms,
        StreamingModelVariant::parakeetEou1280ms, StreamingModelVariant::nemotron560ms,
        StreamingModelVariant::nemotron1120ms};
    return cases;
}

std::string rawValue(StreamingModelVariant variant) { return entry(variant).raw; }

std::optional<StreamingModelVariant> fromRawValue(std::string_view raw) {
    // The comparison is case-sensitive and covers the whole text: "nemotron-560ms" finds its row,
    // while the family name "nemotron" gives nullopt.
    for (const auto& e : entries)
        if (raw == e.raw) return e.variant;
    return std::nullopt;
}

std::string rawValue(EngineFamily family) { return family == EngineFamily::parakeetEou ? "parakeet-eou" : "nemotron"; }

std::string displayName(StreamingModelVariant variant) { return entry(variant).displayName; }

Repo repo(StreamingModelVariant variant) { return entry(variant).repo; }

EngineFamily engineFamily(StreamingModelVariant variant) { return entry(variant).family; }

std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) { return entry(variant).eou; }

std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) { return entry(variant).nemotron; }

std::shared_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   const std::optional<platform::MLModelConfiguration>& configuration) {
    const platform::MLModelConfiguration chosen = configuration.value_or(platform::MLModelConfiguration{});
    const Entry& e = entry(variant);
    if (e.family == EngineFamily::parakeetEou)
        return std::make_shared<StreamingEouAsrManager>(chosen, *e.eou, 1280, false);
    // The chunk size only steers which repository this engine downloads; its working geometry
    // comes from the model's metadata.
    return std::make_shared<StreamingNemotronAsrManager>(chosen, e.nemotron);
}

} // namespace sonexa::StreamingModelVariants
