/*
 * Renders the timing and memory figures of a recognition run as readable text, and converts them
 * to and from JSON. toJSON and fromJSON use the same keys, so the output of one can be read by the
 * other. The GPU figure is optional throughout: shown as "N/A", left out of the JSON, and accepted
 * as absent or null.
 */
#include "toolkit/shared/ml/ASRPerformanceMetrics.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace sonexa {

namespace {
// The pattern must consume exactly one double. snprintf cuts longer text to 63 characters instead
// of overrunning the buffer; "%.1f%%" with 42.5 gives "42.5%".
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}
} // namespace

std::string ASRPerformanceMetrics::summary() const {
    return "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime) +
           "s\n- Encoder: " + format("%.3f", encoderTime) + "s\n- Decoder: " + format("%.3f", decoderTime) +
           "s\n- Total: " + format("%.3f", totalProcessingTime) + "s\n- RTFx: " + format("%.1f", rtfx) +
           "x real-time\n- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB\n- GPU Utilization: " +
           (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
}

nlohmann::ordered_json ASRPerformanceMetrics::toJSON() const {
    nlohmann::ordered_json json;
    json["preprocessorTime"] = preprocessorTime;
    json["encoderTime"] = encoderTime;
    json["decoderTime"] = decoderTime;
    json["totalProcessingTime"] = totalProcessingTime;
    json["rtfx"] = rtfx;
    json["peakMemoryMB"] = peakMemoryMB;
    if (gpuUtilization) json["gpuUtilization"] = *gpuUtilization;
    return json;
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJSON(const nlohmann::json& json) {
    ASRPerformanceMetrics m;
    // A missing key makes at() throw, and a value of another type raises a type_error that names
    // the key, so no required figure silently stays at its default.
    auto number = [&](const char* key) {
        const auto& value = json.at(key);
        if (!value.is_number())
            throw nlohmann::json::type_error::create(302, std::string("type must be number for key ") + key, &value);
        return value.get<double>();
    };
    m.preprocessorTime = number("preprocessorTime");
    m.encoderTime = number("encoderTime");
    m.decoderTime = number("decoderTime");
    m.totalProcessingTime = number("totalProcessingTime");
    m.rtfx = static_cast<float>(number("rtfx"));
    m.peakMemoryMB = static_cast<float>(number("peakMemoryMB"));
    // contains() is asked first because at() would throw on the absent key that toJSON leaves when
    // there is no figure.
    if (json.contains("gpuUtilization") && !json.at("gpuUtilization").is_null())
        m.gpuUtilization = static_cast<float>(number("gpuUtilization"));
    return m;
}

} // namespace sonexa
