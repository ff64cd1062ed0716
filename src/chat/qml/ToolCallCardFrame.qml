import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The shared frame of the sub-agent, wide-research and CodeAct cards: a
// header that folds the details in and out, with count badges.
Rectangle {
    id: frame
    property string symbol
    property string title
    // [{text, bold}]
    property var badges: []
    property bool expanded: false
    property real detailSpacing: 6
    default property alias details: detailColumn.data
    // A running call the person may stop on its own shows a Stop button.
    property bool stoppable: false
    signal stopRequested()
    readonly property color gold: "#C89B3C"

    implicitHeight: column.implicitHeight + 12
    radius: 6
    color: Qt.rgba(0.78, 0.61, 0.24, 0.08)
    border.width: 0.5
    border.color: Qt.rgba(0.78, 0.61, 0.24, 0.25)
    clip: true
    Behavior on implicitHeight { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }

    ColumnLayout {
        id: column
        x: 6
        y: 6
        width: frame.width - 12
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            AbstractButton {
                objectName: "cardHeader"
                Layout.fillWidth: true
                onClicked: frame.expanded = !frame.expanded
                contentItem: RowLayout {
                    spacing: 6
                    Label {
                        objectName: "cardChevron"
                        Layout.preferredWidth: 10
                        horizontalAlignment: Text.AlignHCenter
                        text: SymbolGlyphs.glyph(frame.expanded ? "chevron.down" : "chevron.right")
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: frame.gold
                    }
                    Label { text: SymbolGlyphs.glyph(frame.symbol); font.pixelSize: 12; color: frame.gold }
                    Label {
                        objectName: "cardTitle"
                        text: frame.title
                        font.family: "monospace"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: frame.gold
                        elide: Text.ElideRight
                        Layout.maximumWidth: Math.max(40, frame.width - 160)
                    }
                    // The badges are made anew on every count, so they sit in
                    // a plain row: this layout is resized by the button, not
                    // by its own pass, and would read a badge already freed.
                    Row {
                        objectName: "cardBadges"
                        visible: frame.badges.length > 0
                        spacing: 6
                        Repeater {
                            model: frame.badges
                            delegate: Label {
                                required property var modelData
                                required property int index
                                objectName: "cardBadge" + index
                                text: modelData.text
                                font.pixelSize: 10
                                font.weight: modelData.bold ? Font.DemiBold : Font.Normal
                                color: "#6b6b6b"
                                leftPadding: 5
                                rightPadding: 5
                                topPadding: 1
                                bottomPadding: 1
                                background: Rectangle { radius: height / 2; color: Qt.rgba(0.42, 0.42, 0.42, 0.15) }
                            }
                        }
                    }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: 4 }
                }
                FocusRing { control: parent }
            }
            Button {
                objectName: "cardStop"
                visible: frame.stoppable
                text: "Stop"
                font.pixelSize: 10
                padding: 2
                leftPadding: 8
                rightPadding: 8
                onClicked: frame.stopRequested()
            }
        }
        ColumnLayout {
            id: detailColumn
            objectName: "cardDetails"
            visible: frame.expanded
            Layout.fillWidth: true
            Layout.leftMargin: 16
            spacing: frame.detailSpacing
        }
    }
}
