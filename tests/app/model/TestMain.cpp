#include <cstdlib>
#include <ctime>

#include <QGuiApplication>
#include <QLocale>

#include <gtest/gtest.h>

// Dates in exports follow the time zone and locale: fix both, and give the PDF renderer the
// GUI application it needs for fonts.
int main(int argc, char** argv)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
