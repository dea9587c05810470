#include <QCoreApplication>
#include <gtest/gtest.h>

// The view model hands its work back through the Qt event loop, so the tests run inside one.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
