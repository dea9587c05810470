#pragma once

#include <charconv>
#include <concepts>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vantor {

// One item of a log line, turned into its text when the line is built: texts pass through
// unchanged, numbers appear in their usual decimal form, absent optionals as "nil", lists as
// "[a, b]", errors as their message.
class LogItem {
public:
    LogItem(std::string_view text) : text_(text) {}
    LogItem(const std::string& text) : text_(text) {}
    LogItem(const char* text) : text_(text ? text : "") {}
    LogItem(bool flag) : text_(flag ? "true" : "false") {}
    LogItem(char c) : text_(1, c) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    LogItem(T number) : text_(std::to_string(number)) {}
    template <std::floating_point T>
    LogItem(T number) : text_(describe(number)) {}
    LogItem(const std::exception& error) : text_(error.what()) {}
    // A path as its plain text (a stream would quote it).
    LogItem(const std::filesystem::path& path) : text_(path.string()) {}
    template <typename T>
    LogItem(const std::optional<T>& value) : text_(value ? LogItem(*value).text() : std::string("nil")) {}
    template <typename T>
    LogItem(const std::vector<T>& values) : text_(1, '[') {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text_ += ", ";
            text_ += LogItem(values[i]).text();
        }
        text_ += "]";
    }
    // Anything else that can be written to a stream.
    template <typename T>
        requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
                 !std::is_base_of_v<std::exception, T> && !std::is_same_v<T, std::filesystem::path> &&
                 requires(std::ostream& out, const T& v) { out << v; })
    LogItem(const T& value) {
        std::ostringstream out;
        out << value;
        text_ = out.str();
    }

    const std::string& text() const { return text_; }

private:
    // Shortest text that reads back to the same number; whole numbers keep a ".0".
    template <std::floating_point T>
    static std::string describe(T number) {
        char buffer[64];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
        if (error != std::errc{}) return "nan";
        std::string text(buffer, end);
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        return text;
    }

    std::string text_;
};

} // namespace vantor
