import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A card's list of nested tool calls under its label, or "(none yet)".
ColumnLayout {
    id: section
    required property string label
    required property ChildEventFeed feed
    spacing: 2
    CardSectionLabel { text: section.label }
    Repeater {
        model: section.feed
        delegate: ChildEventRow { }
    }
    Label {
        objectName: "noneYet"
        visible: section.feed.count === 0
        text: "(none yet)"
        font.pixelSize: 11
        font.italic: true
        color: Qt.rgba(0.42, 0.42, 0.42, 0.6)
    }
}
