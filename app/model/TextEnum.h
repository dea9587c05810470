#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace parlora {

// Text-valued enumerations: each case's text is its name. An enumeration takes part by
// specialising TextEnumCases with `static constexpr std::array cases` of (case, text) pairs
// in declaration order.
template <class E>
struct TextEnumCases;

template <class E>
concept TextEnum = requires { TextEnumCases<E>::cases; };

template <TextEnum E>
constexpr std::string_view toString(E value)
{
    for (const auto& [item, text] : TextEnumCases<E>::cases)
        if (item == value)
            return text;
    return {};
}

// Exact, case-sensitive match; any other text gives nothing.
template <TextEnum E>
constexpr std::optional<E> enumFromString(std::string_view text)
{
    for (const auto& [item, name] : TextEnumCases<E>::cases)
        if (name == text)
            return item;
    return std::nullopt;
}

// Every case in declaration order.
template <TextEnum E>
std::vector<E> allCases()
{
    std::vector<E> result;
    for (const auto& entry : TextEnumCases<E>::cases)
        result.push_back(entry.first);
    return result;
}

} // namespace parlora
