/*
 * Gets usable texts out of a model answer that may wrap its JSON in other words: the outermost
 * braces are cut out first, then parsed, and the requested list is checked and trimmed.
 */
#include "app/services/llm/AnswerJson.h"

#include "platform/foundation/BoundedJson.h"

#include <QChar>
#include <QString>
#include <nlohmann/json.hpp>

namespace parlora {

namespace {

bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

std::string trimHorizontalSpace(const std::string& text) {
    QString s = QString::fromStdString(text);
    qsizetype begin = 0, end = s.size();
    while (begin < end && isHorizontalSpace(s.at(begin))) ++begin;
    while (end > begin && isHorizontalSpace(s.at(end - 1))) --end;
    return s.mid(begin, end - begin).toStdString();
}

} // namespace

std::optional<std::string> cutOutJsonObject(const std::string& answer) {
    auto open = answer.find('{');
    auto close = answer.rfind('}');
    // An answer such as "} {" has both braces but in the wrong order; without this check the
    // length below would wrap around.
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    return answer.substr(open, close - open + 1);
}

std::vector<std::string> decodeStringListAnswer(const std::string& answer, const std::string& member) {
    auto candidate = cutOutJsonObject(answer);
    if (!candidate) return {};
    auto j = platform::boundedjson::parseOrDiscarded(*candidate);
    if (j.is_discarded() || !j.is_object() || !j.contains(member) || !j[member].is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : j[member]) {
        // One element that is not a string rejects the whole list: ["a", 1] gives no texts, not
        // just "a".
        if (!e.is_string()) return {};
        auto text = trimHorizontalSpace(e.get<std::string>());
        // Tested after trimming, so a text of nothing but spaces is dropped too.
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

} // namespace parlora
