#pragma once

#include <QDateTime>
#include <QVariantMap>

#include "app/model/Date.h"
#include "app/model/Meeting.h"

namespace parlora {

// A meeting as the screens read it: a map with the meeting file's fields under their own names
// (ids as upper-case texts, dates as QDateTime, optional fields absent when empty).
struct MeetingVariant {
    static QVariantMap toMap(const Meeting& meeting);
    static QDateTime dateTime(Date date);
};

} // namespace parlora
