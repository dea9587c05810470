/*
 * Turns raw numbers and dates into the texts the screens show. The three duration texts share
 * wholeSeconds() for cutting and for bad input, while decimal numbers and dates go through the one
 * locale of german(). percent() and the duration texts format integers without that locale, so no
 * grouping marks appear in them.
 */
#include "app/ui/kit/Format.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace parlora::ui {
namespace {

std::int64_t wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return 0;
    // The cap lies far below the 64-bit limit, so the cast cannot overflow, and doubles still hold
    // whole seconds exactly there.
    return std::int64_t(std::trunc(std::min(seconds, 9.0e15)));
}

} // namespace

QString Format::minutesSeconds(double seconds)
{
    const auto s = wholeSeconds(seconds);
    return QString::asprintf("%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
}

QString Format::clockTime(double seconds)
{
    const auto s = wholeSeconds(seconds);
    return QString::asprintf("%02lld:%02lld", (long long)(s / 60), (long long)(s % 60));
}

QString Format::elapsed(double seconds)
{
    const auto s = wholeSeconds(seconds);
    if (s < 3600)
        return QString::asprintf("%02lld:%02lld", (long long)(s / 60), (long long)(s % 60));
    // Minutes are folded here: for 3725, 3725 / 60 is 62 and 62 % 60 is 2, hence "1:02:05".
    return QString::asprintf("%lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s / 60 % 60), (long long)(s % 60));
}

QString Format::percent(double fraction)
{
    const double value = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) * 100 : 0;
    return QString::number(std::int64_t(std::trunc(value))) + QStringLiteral(" %");
}

QString Format::megabytes(qint64 bytes)
{
    // Cut, not rounded: the text never claims a tenth that has not arrived.
    const qint64 tenths = std::max<qint64>(bytes, 0) / 100'000;
    return german().toString(double(tenths) / 10, 'f', 1) + QStringLiteral(" MB");
}

QString Format::downloadRunning(qint64 receivedBytes)
{
    return QStringLiteral("Download läuft · ") + megabytes(receivedBytes) + QStringLiteral(" empfangen");
}

QString Format::installProgress(double fraction, std::optional<std::int64_t> receivedBytes)
{
    // A count that is present but 0 still picks the download text, with "0,0 MB".
    return receivedBytes ? downloadRunning(*receivedBytes) : percent(fraction);
}

QString Format::hours(double seconds)
{
    if (!std::isfinite(seconds))
        seconds = 0;
    // Rounded, unlike megabytes(): 3599 s is 0.9997 hours and reads "1,0".
    return german().toString(seconds / 3600, 'f', 1);
}

double Format::levelFraction(float level)
{
    if (!std::isfinite(level) || level <= 0)
        return 0;
    // The meter is full from a level of about 0.714 (1 / 1.4) on; 0.5 fills 0.7 of it.
    const float f = level * 1.4f;
    return f > 1.0f ? 1.0 : double(f);
}

const QLocale& Format::german()
{
    static const QLocale locale(QLocale::German, QLocale::Germany);
    return locale;
}

QString Format::shortTime(const QDateTime& date)
{
    return german().toString(date.toLocalTime().time(), QLocale::ShortFormat);
}

QString Format::dateTime(const QDateTime& date)
{
    const QDateTime local = date.toLocalTime();
    return german().toString(local.date(), QStringLiteral("d. MMM yyyy")) + QStringLiteral(", ") + shortTime(local);
}

} // namespace parlora::ui
