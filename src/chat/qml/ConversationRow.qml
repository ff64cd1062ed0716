import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One conversation of the sidebar: marks for pinned, forked and private
// conversations, a badge for how far a fork has diverged, its folder and
// preview, and the time since its last change, which the pin and delete
// buttons replace while the pointer is over it. A long title is elided
// before the time is, and before its own stamp ("Autonomous Task — 15 Dec
// 2025 14:32"), so runs of one kind still read apart; under a run's title,
// what the run was asked to do. A click opens it; a right click opens its
// menu.
ItemDelegate {
    id: row

    required property string conversationID
    required property string title
    // The title split where its stamp begins (a run's time): the head gives
    // way, the stamp stays whole. A title without one is all head.
    required property string titleHead
    required property string titleStamp
    // What a run of the app's own loops was asked to do ("" for a chat of
    // the person's own): its title names only when it started.
    required property string runGoal
    required property bool isPinned
    required property string folderName
    required property int indentLevel
    required property bool isActive
    required property string privacy
    required property bool hasParent
    required property string previewText
    required property int divergenceCount
    required property string timeText
    readonly property color gold: "#C89B3C"
    // The row the list's keyboard focus is on: it shows the focus ring.
    property bool keyboardCurrent: false

    signal opened()
    signal menuRequested()
    signal pinRequested()
    signal deleteRequested()

    objectName: "conversationRow_" + conversationID
    hoverEnabled: true
    // The list is the Tab stop; the rows are walked with the arrows.
    focusPolicy: Qt.NoFocus
    leftPadding: 14
    rightPadding: 14
    topPadding: 8
    bottomPadding: 8
    background: Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        radius: 8
        color: row.isActive ? Qt.rgba(0.78, 0.61, 0.24, 0.18) : row.hovered ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.InOutQuad } }
        Rectangle {
            objectName: "rowFocusRing"
            anchors.fill: parent
            radius: 8
            color: "transparent"
            border.width: 2
            border.color: "#0A84FF"
            visible: row.keyboardCurrent
        }
    }
    contentItem: RowLayout {
        spacing: 10
        Label {
            visible: row.indentLevel > 0
            Layout.leftMargin: Math.max(0, row.indentLevel - 1) * 12
            text: SymbolGlyphs.glyph("arrow.turn.down.right")
            color: Qt.rgba(0.78, 0.61, 0.24, 0.7)
            font.pixelSize: 9
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                Label {
                    visible: row.isPinned
                    text: SymbolGlyphs.glyph("pin.fill")
                    color: row.gold
                    font.pixelSize: 8
                }
                Label {
                    visible: row.hasParent
                    text: SymbolGlyphs.glyph("arrow.triangle.branch")
                    color: row.gold
                    font.pixelSize: 8
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "privacyMark"
                    visible: row.privacy !== "normal"
                    text: SymbolGlyphs.glyph(row.privacy === "incognito" ? "lock.shield.fill" : "eye.slash.fill")
                    color: row.privacy === "incognito" ? "red" : "orange"
                    font.pixelSize: 9
                    font.weight: Font.DemiBold
                    ToolTip.visible: privacyHover.hovered
                    ToolTip.text: row.privacy === "incognito" ? "Incognito" : "Ephemeral"
                    HoverHandler { id: privacyHover }
                }
                Label {
                    objectName: "rowTitle"
                    // Its own width, shrunk (and elided) only when the row is too narrow.
                    // Rounded up: the layout gives whole pixels, and a width rounded down
                    // would elide a title that fits ("Pla…").
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    text: row.titleHead
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 13
                }
                Label {
                    objectName: "rowTitleStamp"
                    visible: row.titleStamp !== ""
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    text: "— " + row.titleStamp
                    textFormat: Text.PlainText
                    // Smaller than the title: a narrow row keeps more of both.
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
                Label {
                    objectName: "divergenceBadge"
                    visible: row.divergenceCount > 0
                    text: "+" + row.divergenceCount
                    font.pixelSize: 9
                    font.weight: Font.DemiBold
                    font.family: "monospace"
                    color: row.gold
                    leftPadding: 4
                    rightPadding: 4
                    topPadding: 1
                    bottomPadding: 1
                    background: Rectangle { radius: height / 2; color: Qt.rgba(0.78, 0.61, 0.24, 0.12) }
                    ToolTip.visible: badgeHover.hovered
                    ToolTip.text: row.divergenceCount + " message" + (row.divergenceCount === 1 ? "" : "s") + " diverged from parent"
                    HoverHandler { id: badgeHover }
                }
                Item { Layout.fillWidth: true }
            }
            Label {
                objectName: "rowRunGoal"
                visible: row.runGoal !== ""
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: row.runGoal
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 12
                color: "#3a3a3c"
            }
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                Label {
                    objectName: "folderTag"
                    visible: row.folderName !== ""
                    text: SymbolGlyphs.glyph("folder") + " " + row.folderName
                    textFormat: Text.PlainText
                    color: Qt.rgba(0.78, 0.61, 0.24, 0.7)
                    font.pixelSize: 10
                }
                Label {
                    objectName: "rowPreview"
                    Layout.fillWidth: true
                    text: row.previewText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
            }
        }
        Item {
            // Never squeezed: the title gives way first.
            Layout.minimumWidth: implicitWidth
            implicitWidth: Math.max(timeLabel.implicitWidth, hoverActions.implicitWidth)
            implicitHeight: Math.max(timeLabel.implicitHeight, hoverActions.implicitHeight)
            Label {
                id: timeLabel
                objectName: "rowTime"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: row.timeText
                font.pixelSize: 10
                color: Qt.rgba(0.42, 0.42, 0.42, 0.6)
                opacity: row.hovered ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
            }
            Row {
                id: hoverActions
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                opacity: row.hovered ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
                ToolButton {
                    objectName: "rowPinButton"
                    implicitWidth: 22
                    implicitHeight: 22
                    text: SymbolGlyphs.glyph(row.isPinned ? "pin.slash" : "pin")
                    font.pixelSize: 10
                    ToolTip.visible: hovered
                    ToolTip.text: row.isPinned ? "Unpin" : "Pin"
                    onClicked: row.pinRequested()
                }
                ToolButton {
                    objectName: "rowDeleteButton"
                    implicitWidth: 22
                    implicitHeight: 22
                    text: SymbolGlyphs.glyph("trash")
                    font.pixelSize: 10
                    palette.buttonText: Qt.rgba(1, 0, 0, 0.7)
                    ToolTip.visible: hovered
                    ToolTip.text: "Delete"
                    onClicked: row.deleteRequested()
                }
            }
        }
    }
    // Not onClicked: with the right button's handler below, the control
    // also clicks on a right click, which must open the menu only.
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: row.opened()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: row.menuRequested()
    }
}
