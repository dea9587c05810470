#include <QSignalSpy>

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "app/ui/settings/GeneralSettingsModel.h"

namespace parlora::ui {
namespace {

// A login item whose registration the test may refuse; it counts the calls that reach the system.
struct FakeLoginItem : LoginItem {
    bool registered = false;
    bool refuse = false;
    std::optional<std::string> error;
    int systemCalls = 0;

    bool isEnabled() const override { return registered; }
    std::optional<std::string> lastError() const override { return error; }
    void setEnabled(bool enabled) override
    {
        if (enabled == registered) {
            error.reset();
            return;
        }
        ++systemCalls;
        if (enabled && refuse) {
            error = "Der Vorgang ist nicht erlaubt.";
            return;
        }
        registered = enabled;
        error.reset();
    }
    void refresh() override {}
};

// Answers when the test says, as the calendar service does once its look off the UI thread is done.
struct FakeCalendar : CalendarAccess {
    int requests = 0;
    bool readable = false;
    std::function<void(bool)> pending;
    void requestAccess(std::function<void(bool)> answered) override
    {
        ++requests;
        pending = std::move(answered);
    }
    void answer()
    {
        ASSERT_TRUE(pending);
        std::exchange(pending, {})(readable);
    }
};

TEST(GeneralSettingsModelTest, ARefusedRegistrationSpringsBackWithItsErrorUntilTheNextCall)
{
    FakeLoginItem item;
    item.refuse = true;
    FakeCalendar calendar;
    GeneralSettingsModel general(&item, &calendar);
    QSignalSpy changed(&general, &GeneralSettingsModel::loginItemChanged);

    general.setLoginItemEnabled(true);
    EXPECT_FALSE(general.loginItemEnabled());
    EXPECT_EQ(general.loginItemError(), QStringLiteral("Der Vorgang ist nicht erlaubt."));
    EXPECT_EQ(changed.count(), 1);

    // Switching off what is not registered asks the system nothing and clears the text.
    general.setLoginItemEnabled(false);
    EXPECT_EQ(item.systemCalls, 1);
    EXPECT_EQ(general.loginItemError(), QString());

    item.refuse = false;
    general.setLoginItemEnabled(true);
    EXPECT_TRUE(general.loginItemEnabled());

    // Registered outside the program: shown after the refresh the tab makes when it is shown.
    item.registered = false;
    general.refresh();
    EXPECT_FALSE(general.loginItemEnabled());

    // The calendar button always answers, once the calendar has.
    QSignalSpy answered(&general, &GeneralSettingsModel::calendarStatusChanged);
    EXPECT_EQ(general.calendarStatus(), QString());
    general.requestCalendarAccess();
    EXPECT_EQ(general.calendarStatus(), QString());
    calendar.answer();
    EXPECT_TRUE(general.calendarStatus().startsWith(QStringLiteral("Kein lesbarer Kalender gefunden.")));
    calendar.readable = true;
    general.requestCalendarAccess();
    EXPECT_TRUE(general.calendarStatus().startsWith(QStringLiteral("Kein lesbarer Kalender gefunden.")));
    calendar.answer();
    EXPECT_TRUE(general.calendarStatus().startsWith(QStringLiteral("Zugriff erteilt")));
    EXPECT_EQ(calendar.requests, 2);
    EXPECT_EQ(answered.count(), 2);
}

TEST(GeneralSettingsModelTest, WithoutALoginItemTheSwitchIsUnavailable)
{
    GeneralSettingsModel general;
    EXPECT_FALSE(general.loginItemAvailable());
    general.setLoginItemEnabled(true);
    EXPECT_FALSE(general.loginItemEnabled());
    general.requestCalendarAccess();
    EXPECT_EQ(general.calendarStatus(), QStringLiteral("Kein Kalender verfügbar."));
}

} // namespace
} // namespace parlora::ui
