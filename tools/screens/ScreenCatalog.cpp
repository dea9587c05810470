#include "tools/screens/ScreenCatalog.h"

#include "app/ui/kit/Symbol.h"
#include "tools/screens/QmlScene.h"

namespace parlora::screens {

std::vector<ScreenState> screenCatalog()
{
    std::vector<ScreenState> states;

    states.push_back({QStringLiteral("kit-symbols"), QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    required property var names
    width: 820; height: 420; color: Theme.windowBackground
    Column {
        anchors.fill: parent; anchors.margins: Theme.spacingLarge; spacing: Theme.spacingMedium
        SectionLabel { text: "Symbole" }
        Grid {
            columns: 4; columnSpacing: Theme.spacingMedium; rowSpacing: Theme.spacingSmall
            Repeater {
                model: names
                Row {
                    width: 185; spacing: Theme.spacingSmall
                    Symbol { name: modelData; size: 16; color: index % 3 == 0 ? Theme.accent : (index % 3 == 1 ? Theme.primaryText : Theme.recording); gradient: index % 5 == 0 }
                    Text { text: modelData; color: Theme.secondaryText; font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter }
                }
            }
        }
        GlassCard {
            Text { text: "GlassCard — „Karte“ mit Rand · 100 %"; color: Theme.primaryText; font.pixelSize: 13 }
        }
    }
}
)"),
                      [](auto&) { return QVariantMap{{QStringLiteral("names"), ui::Symbol::shippedNames()}}; },
                      {}});

    return states;
}

} // namespace parlora::screens
