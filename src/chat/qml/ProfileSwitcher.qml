import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The sidebar's header: the active profile (avatar, name, provider); a
// click opens the list of saved profiles, and a choice activates it.
ItemDelegate {
    id: switcher

    property TovimbleSettingsStore settingsStore
    property bool showProfilePicker: false

    objectName: "profileSwitcher"
    padding: 0
    leftPadding: 14
    rightPadding: 14
    topPadding: 10
    bottomPadding: 10
    background: Item { }

    ProfileSwitcherModel {
        id: switcherModel
        settingsStore: switcher.settingsStore
    }

    component Avatar: Rectangle {
        property string colorHex
        property string initial
        property int size: 24
        implicitWidth: size
        implicitHeight: size
        radius: size / 2
        color: colorHex
        Label {
            anchors.centerIn: parent
            text: parent.initial
            font.pixelSize: 10
            font.bold: true
            color: "white"
        }
    }

    contentItem: RowLayout {
        spacing: 8
        Avatar {
            objectName: "activeAvatar"
            colorHex: switcherModel.activeColorHex
            initial: switcherModel.activeInitial
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Label {
                objectName: "activeProfileName"
                Layout.fillWidth: true
                text: switcherModel.activeName
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            Label {
                objectName: "providerLabel"
                Layout.fillWidth: true
                text: switcherModel.providerLabel
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: "#6b6b6b"
                elide: Text.ElideRight
            }
        }
        Label {
            text: SymbolGlyphs.glyph("chevron.up.chevron.down")
            font.pixelSize: 10
            color: "#6b6b6b"
        }
    }

    onClicked: showProfilePicker = !showProfilePicker
    onShowProfilePickerChanged: showProfilePicker ? picker.open() : picker.close()

    Popup {
        id: picker
        objectName: "profilePicker"
        y: switcher.height
        x: 8
        width: 220
        padding: 8
        onClosed: switcher.showProfilePicker = false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        contentItem: ColumnLayout {
            spacing: 4
            Repeater {
                model: switcherModel.profiles
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "profileEntry_" + modelData.name
                    Layout.fillWidth: true
                    leftPadding: 10
                    rightPadding: 10
                    topPadding: 6
                    bottomPadding: 6
                    contentItem: RowLayout {
                        spacing: 8
                        Avatar {
                            size: 20
                            colorHex: modelData.colorHex
                            initial: modelData.initial
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData.name
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "profileCheckmark"
                            visible: modelData.isSelected
                            text: SymbolGlyphs.glyph("checkmark")
                            font.pixelSize: 11
                            color: switcher.palette.highlight
                        }
                    }
                    onClicked: {
                        // Activating rebuilds these entries: close first.
                        const profileID = modelData.id
                        switcher.showProfilePicker = false
                        switcherModel.select(profileID)
                    }
                }
            }
        }
    }
}
