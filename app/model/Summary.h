/*
 * Plain values for a meeting's summary and its tasks, with memberwise equality and a std::hash
 * each, so that both can be keys of unordered containers. Each hash takes in the same fields that
 * equality compares.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/Date.h"
#include "app/model/Hashing.h"
#include "app/model/Uuid.h"

namespace parlora {

// One task from a summary.
struct ActionItem {
    Uuid id;
    std::string description;
    std::optional<std::string> assignee;
    bool isCompleted = false;
    std::optional<Date> dueDate;

    friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// The language model's summary of a meeting.
struct Summary {
    std::string tldr;
    std::vector<std::string> keyPoints;
    std::vector<ActionItem> actionItems;
    std::vector<std::string> decisions;
    Date generatedAt;
    std::string modelUsed;

    friend bool operator==(const Summary&, const Summary&) = default;
};

} // namespace parlora

// A field added to the struct joins the defaulted equality by itself but has to be added here by
// hand; left out, it makes values that differ just in that field collide.
template <>
struct std::hash<parlora::ActionItem> {
    std::size_t operator()(const parlora::ActionItem& r) const noexcept
    {
        return parlora::Hasher{}.add(r.id).add(r.description).add(r.assignee).add(r.isCompleted).add(r.dueDate)
            .value();
    }
};

template <>
struct std::hash<parlora::Summary> {
    std::size_t operator()(const parlora::Summary& r) const noexcept
    {
        return parlora::Hasher{}.add(r.tldr).add(r.keyPoints).add(r.actionItems).add(r.decisions)
            .add(r.generatedAt).add(r.modelUsed).value();
    }
};
