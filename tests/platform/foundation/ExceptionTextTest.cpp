/*
 * Turns a captured exception into its what() text when it is a standard error, and into the
 * fallback when it is something else, such as an int, or a null pointer; the caller may replace
 * the default fallback.
 */
#include "platform/foundation/ExceptionText.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using platform::exceptionText;

TEST(ExceptionText, StandardErrorsGiveTheirTextOthersAndNoneTheFallback) {
    EXPECT_EQ(exceptionText(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(exceptionText(std::make_exception_ptr(std::out_of_range("index 7"))), "index 7");
    EXPECT_EQ(exceptionText(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(exceptionText(std::make_exception_ptr(42), "Unbekannter Fehler"), "Unbekannter Fehler");
    EXPECT_EQ(exceptionText(nullptr), "unknown error");
    EXPECT_EQ(exceptionText(nullptr, "Unknown error"), "Unknown error");
}

} // namespace
