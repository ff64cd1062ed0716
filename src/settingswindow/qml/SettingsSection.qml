import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The common look of a settings section: its title in the headline font
// above its content, with no card or border of its own.
ColumnLayout {
    id: section

    property string title
    // The names in the settings search (a match's label or section) that
    // choosing a match scrolls to this section for.
    property var searchKeys: [title]
    default property alias content: body.data

    Layout.fillWidth: true
    spacing: 8

    Label {
        text: section.title
        font.pixelSize: 15
        font.bold: true
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        spacing: 8
    }
}
