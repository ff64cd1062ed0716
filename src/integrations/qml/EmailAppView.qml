import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The e-mail app of the workspace desktop: folders, the newest messages,
// the reader, and the compose sheet. Everything goes through the agent's
// own e-mail tools; without an account it sends the person to settings.
Rectangle {
    id: root

    required property EmailToolProvider emailProvider
    // The app's notices, to open the settings window.
    property var notifications: null
    readonly property color accentBlue: "#3B82F6"
    readonly property color secondary: "#8E8E93"
    // The app's own palette, as the other workspace apps: text stays
    // readable whatever the desktop's theme.
    readonly property color controlBackground: palette.alternateBase

    color: palette.window

    EmailAppViewModel {
        id: mail
        objectName: "emailAppViewModel"
        provider: root.emailProvider
        onSettingsRequested: if (root.notifications) root.notifications.post("OpenSettings", "Tools")
        onIsConfiguredChanged: if (isConfigured) appear()
    }
    Component.onCompleted: mail.appear()

    // Not connected.
    ColumnLayout {
        objectName: "emailNotConnected"
        anchors.centerIn: parent
        visible: !mail.isConfigured
        spacing: 16
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: SymbolGlyphs.glyph("envelope")
            font.pixelSize: 48
            color: root.accentBlue
            opacity: 0.4
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "No Email Account Connected"
            font.pixelSize: 17
            font.weight: Font.Medium
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 320
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Connect your email account to read, search, and send emails right from here."
            color: root.secondary
        }
        PrimaryButton {
            objectName: "emailOpenSettings"
            Layout.alignment: Qt.AlignHCenter
            text: "\u2699  Open Settings"
            onClicked: mail.openSettings()
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Or ask the assistant: \"Connect my email\""
            font.pixelSize: 11
            color: root.secondary
            opacity: 0.7
        }
    }

    // The mail screen.
    SplitView {
        anchors.fill: parent
        visible: mail.isConfigured

        ColumnLayout {
            SplitView.minimumWidth: 240
            SplitView.preferredWidth: 280
            SplitView.maximumWidth: 360
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: toolbar.implicitHeight + 16
                color: root.controlBackground
                RowLayout {
                    id: toolbar
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 8
                    ToolButton {
                        id: folderButton
                        objectName: "emailFolderMenuButton"
                        text: "\u{1F4C1} " + mail.currentFolder + " \u25BE"
                        font.pixelSize: 12
                        onClicked: folderMenu.open()
                        Menu {
                            id: folderMenu
                            y: folderButton.height
                            Repeater {
                                model: mail.folders
                                delegate: MenuItem {
                                    required property string modelData
                                    text: modelData
                                    onTriggered: mail.chooseFolder(modelData)
                                }
                            }
                        }
                    }
                    Item { Layout.fillWidth: true }
                    ToolButton {
                        objectName: "emailComposeButton"
                        text: "\u270E"
                        font.pixelSize: 14
                        ToolTip.visible: hovered
                        ToolTip.text: "Compose"
                        onClicked: composeSheet.open()
                    }
                    ToolButton {
                        objectName: "emailRefreshButton"
                        text: "\u21BB"
                        font.pixelSize: 14
                        ToolTip.visible: hovered
                        ToolTip.text: "Refresh"
                        onClicked: mail.refresh()
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: accountRow.implicitHeight + 8
                color: palette.base
                RowLayout {
                    id: accountRow
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 6
                    Rectangle { width: 6; height: 6; radius: 3; color: "#34C759" }
                    Label {
                        Layout.fillWidth: true
                        text: mail.accountName
                        font.pixelSize: 11
                        color: palette.windowText
                        opacity: 0.75
                        elide: Text.ElideRight
                    }
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                BusyIndicator {
                    anchors.centerIn: parent
                    visible: mail.isLoading
                    running: visible
                }
                ListView {
                    id: list
                    objectName: "emailList"
                    anchors.fill: parent
                    visible: !mail.isLoading && count > 0
                    clip: true
                    model: mail
                    currentIndex: mail.selectedIndex
                    delegate: ItemDelegate {
                        id: row
                        required property int index
                        required property string sender
                        required property string subject
                        required property string date
                        required property string snippet
                        required property bool unread
                        width: ListView.view.width
                        highlighted: ListView.isCurrentItem
                        onClicked: mail.select(index)
                        contentItem: ColumnLayout {
                            spacing: 3
                            RowLayout {
                                Layout.fillWidth: true
                                Rectangle {
                                    visible: row.unread
                                    width: 7; height: 7; radius: 3.5
                                    color: root.accentBlue
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: row.sender
                                    textFormat: Text.PlainText
                                    font.pixelSize: 12
                                    font.weight: row.unread ? Font.DemiBold : Font.Medium
                                    elide: Text.ElideRight
                                }
                                Label { text: row.date; font.pixelSize: 10; color: root.secondary; elide: Text.ElideLeft; Layout.maximumWidth: 110 }
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.subject
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                opacity: 0.85
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: row.snippet !== ""
                                text: row.snippet
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                color: root.secondary
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
                ColumnLayout {
                    objectName: "emailEmptyList"
                    anchors.centerIn: parent
                    visible: !mail.isLoading && list.count === 0
                    spacing: 8
                    Label { Layout.alignment: Qt.AlignHCenter; text: "\u{1F4E5}"; font.pixelSize: 22; opacity: 0.4 }
                    Label { Layout.alignment: Qt.AlignHCenter; text: "No emails"; font.pixelSize: 11; color: root.secondary }
                }
            }
            RowLayout {
                objectName: "emailErrorBar"
                Layout.fillWidth: true
                Layout.margins: 6
                visible: mail.errorMessage !== ""
                spacing: 4
                Label { text: "\u26A0"; font.pixelSize: 10; color: "#FF9500" }
                Label {
                    Layout.fillWidth: true
                    text: mail.errorMessage
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: "#FF9500"
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }

        // The reader.
        Item {
            SplitView.fillWidth: true

            ColumnLayout {
                anchors.centerIn: parent
                visible: mail.selectedIndex < 0
                spacing: 8
                Label { Layout.alignment: Qt.AlignHCenter; text: "\u2709"; font.pixelSize: 36; color: root.secondary; opacity: 0.2 }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Select an email to read"; color: root.secondary }
            }
            ColumnLayout {
                anchors.fill: parent
                visible: mail.selectedIndex >= 0
                spacing: 0
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: header.implicitHeight + 24
                    color: root.controlBackground
                    ColumnLayout {
                        id: header
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 6
                        Label {
                            objectName: "emailReaderSubject"
                            Layout.fillWidth: true
                            text: mail.selectedEmail.subject ?? ""
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                        RowLayout {
                            spacing: 4
                            Label { text: "From:"; font.pixelSize: 11; color: root.secondary }
                            Label { text: mail.selectedEmail.from ?? ""; textFormat: Text.PlainText; font.pixelSize: 11; font.weight: Font.Medium }
                        }
                        RowLayout {
                            spacing: 4
                            Label { text: "Date:"; font.pixelSize: 11; color: root.secondary }
                            Label { text: mail.selectedEmail.date ?? ""; textFormat: Text.PlainText; font.pixelSize: 11 }
                        }
                    }
                }
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: mail.isBodyLoading
                        running: visible
                    }
                    ScrollView {
                        anchors.fill: parent
                        visible: !mail.isBodyLoading
                        TextArea {
                            objectName: "emailReaderBody"
                            readOnly: true
                            selectByMouse: true
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            padding: 12
                            // Mail text is shown as sent: markup in it loads nothing.
                            textFormat: TextEdit.PlainText
                            text: mail.emailBody
                            background: null
                        }
                    }
                }
            }
        }
    }

    ComposeEmailSheet {
        id: composeSheet
        emailProvider: root.emailProvider
        anchors.centerIn: parent
    }
}
