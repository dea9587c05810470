/*
 * Checks how RenderLoopChoice::choose settles on a way of drawing from two inputs, the renderer's
 * name and a lookup for environment variables. Each test walks a table and streams the row into
 * the failure text, so a wrong row is named and the others still run. The lookup is built from a
 * map, which keeps the results independent of the variables set for the test process itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/ui/kit/RenderLoopChoice.h"

namespace parlora::ui {
namespace {

using Drawing = RenderLoopChoice::Drawing;

RenderLoopChoice::Environment environmentOf(std::map<std::string, QByteArray> variables)
{
    // The map moves into the callable, which then owns its values and can outlive this call. A
    // name that is not in the map gives a null QByteArray, as qgetenv does for an unset variable.
    return [variables = std::move(variables)](const char* name) {
        const auto found = variables.find(name);
        return found == variables.end() ? QByteArray() : found->second;
    };
}

TEST(RenderLoopChoiceTest, SoftwareRasterizersDrawOneWindowAfterTheOtherAndHardwareKeepsQtsChoice)
{
    struct Case {
        const char* renderer;
        Drawing expected;
    };
    // The AMD row carries "LLVM" although it is hardware, so that word alone must not count as
    // software. The zink row has to be recognised by the llvmpipe inside its parentheses.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", Drawing::softwareBackend},
        {"softpipe", Drawing::softwareBackend},
        {"Software Rasterizer", Drawing::softwareBackend},
        {"Mesa swrast", Drawing::softwareBackend},
        {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", Drawing::softwareBackend},
        {"LLVMPIPE", Drawing::softwareBackend},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Drawing::asQtChooses},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", Drawing::asQtChooses},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", Drawing::asQtChooses},
        {"virgl (Intel(R) UHD Graphics 620)", Drawing::asQtChooses},
        {"", Drawing::asQtChooses}, // no context could be made: nothing is known
    };
    for (const Case& c : cases) {
        const auto choice = RenderLoopChoice::choose(QString::fromLatin1(c.renderer), environmentOf({}));
        EXPECT_EQ(choice.drawing, c.expected) << c.renderer;
        EXPECT_FALSE(choice.reason.isEmpty()) << c.renderer;
    }
}

TEST(RenderLoopChoiceTest, APersonsOwnRenderLoopOrBackendAlwaysDecides)
{
    // With no variable set this renderer gives softwareBackend, so asQtChooses below can only come
    // from the row's variable.
    const QString llvmpipe = QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)");
    // A list, not a map by the variable's name: each variable comes twice, and every row must run.
    struct Case {
        const char* name;
        QByteArray value;
    };
    const Case cases[] = {{"QSG_RENDER_LOOP", "threaded"},
                          {"QSG_RENDER_LOOP", "basic"},
                          {"QT_QUICK_BACKEND", "software"},
                          {"QT_QUICK_BACKEND", "rhi"}};
    for (const Case& c : cases) {
        const auto choice = RenderLoopChoice::choose(llvmpipe, environmentOf({{c.name, c.value}}));
        EXPECT_EQ(choice.drawing, Drawing::asQtChooses) << c.name << "=" << c.value.toStdString();
        // The log says whose choice it was, with the value as it was set.
        EXPECT_TRUE(choice.reason.contains(QLatin1StringView(c.name))) << choice.reason.toStdString();
        EXPECT_TRUE(choice.reason.contains(QString::fromLatin1(c.value))) << choice.reason.toStdString();
    }
    // Set but empty is not a choice.
    EXPECT_EQ(RenderLoopChoice::choose(llvmpipe, environmentOf({{"QSG_RENDER_LOOP", ""}})).drawing,
              Drawing::softwareBackend);
}

} // namespace
} // namespace parlora::ui
