#include <QGuiApplication>

#include <gtest/gtest.h>

#include "tools/screens/UiFixtures.h"

// The screens format dates and draw windows: fixed time zone, German locale, offscreen software
// rendering, as the screenshot tool has them.
int main(int argc, char** argv)
{
    parlora::screens::UiFixtures::setUpProcess();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
