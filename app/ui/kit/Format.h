#pragma once

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace parlora::ui {

// The screens' number and time texts, in one place so that every screen writes a duration the
// same way. Seconds are cut to whole seconds towards zero; a value that is not finite or below
// zero counts as 0. Dates and numbers are German (de_DE) whatever the desktop's language, as every
// other text of the screens is; times are in the local time zone.
// Thread rule: any thread (pure functions).
class Format : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Format(QObject* parent = nullptr) : QObject(parent) {}

    // "%d:%02d" of whole minutes and seconds, minutes not folded into hours: 3725 -> "62:05".
    Q_INVOKABLE static QString minutesSeconds(double seconds);
    // "%02d:%02d", minutes not folded into hours: 59.9 -> "00:59", 3725 -> "62:05".
    Q_INVOKABLE static QString clockTime(double seconds);
    // "%02d:%02d" under an hour, "%d:%02d:%02d" from one hour on: 3605 -> "1:00:05".
    Q_INVOKABLE static QString elapsed(double seconds);
    // The whole per cent of a fraction, then " %": 0.425 -> "42 %", 0.999 -> "99 %".
    Q_INVOKABLE static QString percent(double fraction);
    // Megabytes (10^6 bytes) with one digit after the decimal comma, cut: 12345678 -> "12,3 MB".
    Q_INVOKABLE static QString megabytes(qint64 bytes);
    // A download whose size nobody told: that it runs and the megabytes received so far:
    // 12345678 -> "Download läuft · 12,3 MB empfangen".
    Q_INVOKABLE static QString downloadRunning(qint64 receivedBytes);
    // How far an install has come: the per cent of its fraction, or, while a download of unknown
    // size runs, downloadRunning() of the bytes it received.
    static QString installProgress(double fraction, std::optional<std::int64_t> receivedBytes);
    // Hours with one digit after the decimal comma: 5400 s -> "1,5".
    Q_INVOKABLE static QString hours(double seconds);
    // How much of a level meter a level fills: level x 1.4 in 32-bit floating point, at most 1.
    Q_INVOKABLE static double levelFraction(float level);
    // The time of day in the locale's short style: "09:10".
    Q_INVOKABLE static QString shortTime(const QDateTime& date);
    // The abbreviated date with the short time: "14. März 2025, 09:10".
    Q_INVOKABLE static QString dateTime(const QDateTime& date);

    // The locale every date and number of the screens is written in.
    static const QLocale& german();
};

} // namespace parlora::ui
