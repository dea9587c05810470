/*
 * Holds the data of one learned voice, with the text for its origin and a hash for unordered
 * containers. Equality and hash cover the same seven fields, so a print used as a key must not
 * change.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/model/Date.h"
#include "app/model/Hashing.h"
#include "app/model/TextEnum.h"
#include "app/model/Uuid.h"

namespace parlora {

// A known voice: a name with the running mean of the speaker embeddings learned under it.
struct VoicePrint {
    enum class Origin { enrolledSelf, userAssigned, autoLabelled };

    Uuid id;
    std::string name;
    std::vector<float> centroid;
    std::int64_t sampleCount = 1;
    Date createdAt;
    Date lastHeardAt;
    Origin origin = Origin::userAssigned;

    // Centroids compare float by float, so a rounding difference makes two prints unequal.
    friend bool operator==(const VoicePrint&, const VoicePrint&) = default;
};

template <>
struct TextEnumCases<VoicePrint::Origin> {
    using Origin = VoicePrint::Origin;
    // A new enumerator needs its pair here; the array takes its size from the list, so a missing
    // one raises no error at this spot.
    static constexpr std::array cases{std::pair{Origin::enrolledSelf, std::string_view{"enrolledSelf"}},
                                      std::pair{Origin::userAssigned, std::string_view{"userAssigned"}},
                                      std::pair{Origin::autoLabelled, std::string_view{"autoLabelled"}}};
};

} // namespace parlora

template <>
struct std::hash<parlora::VoicePrint> {
    std::size_t operator()(const parlora::VoicePrint& r) const noexcept
    {
        return parlora::Hasher{}.add(r.id).add(r.name).add(r.centroid).add(r.sampleCount).add(r.createdAt)
            .add(r.lastHeardAt).add(r.origin).value();
    }
};
