/*
 * Keeps header fields in one list in the order they were added, and finds them by scanning from
 * the front with a comparison that ignores letter case.
 */
#include "platform/net/HttpHeaders.h"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed: std::tolower is undefined for a negative char other than
               // EOF.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(const std::string& name, std::string value) {
    // The new field goes to the end: A, B becomes B, A after setting A.
    remove(name);
    add(name, std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [name](const Field& field) { return sameName(field.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [fieldName, value] : fields_)
        if (sameName(fieldName, name))
            return value;
    return std::nullopt;
}

} // namespace platform
