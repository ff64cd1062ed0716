import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The search box over the stored conversations: the query is the chat's,
// searched once the typing pauses; Escape or the clear button empties it.
RowLayout {
    id: box

    required property ChatViewModel chat
    required property ChatSidebarModel searchModel
    // The field's object name, for the view that holds it.
    property string fieldName: "searchField"
    readonly property alias field: queryField

    function focusField() { queryField.forceActiveFocus(Qt.ShortcutFocusReason) }

    spacing: 6
    Label { text: SymbolGlyphs.glyph("magnifyingglass"); font.pixelSize: 11; color: "#8a8a8a" }
    TextField {
        id: queryField
        objectName: box.fieldName
        Layout.fillWidth: true
        placeholderText: "Search conversations"
        font.pixelSize: 12
        background: Rectangle {
            radius: 6
            color: queryField.activeFocus ? "white" : "transparent"
            border.width: queryField.activeFocus ? 2 : 0
            border.color: "#0A84FF"
        }
        text: box.chat.searchQuery
        onTextEdited: box.chat.searchQuery = text
        Keys.onEscapePressed: (event) => {
            event.accepted = text !== ""
            box.searchModel.clearSearch()
        }
    }
    BusyIndicator {
        visible: box.chat.isSearching
        running: visible
        implicitWidth: 14
        implicitHeight: 14
    }
    ToolButton {
        objectName: "clearSearchButton"
        visible: !box.chat.isSearching && box.chat.searchQuery !== ""
        text: SymbolGlyphs.glyph("xmark.circle.fill")
        font.pixelSize: 11
        palette.buttonText: "#8a8a8a"
        ToolTip.visible: hovered
        ToolTip.text: "Clear search"
        onClicked: box.searchModel.clearSearch()
        FocusRing { control: parent }
    }
}
