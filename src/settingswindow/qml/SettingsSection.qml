import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The common look of a settings section: its title in the headline font
// above its content, with no card or border of its own.
ColumnLayout {
    id: section

    property string title
    // The settings search files every text under it by its title.
    readonly property bool settingsSection: true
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
