import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A run that never ended, offered again at launch: how far it got and how
// long ago it was saved, with Resume, View Plan and Discard. Shows the
// offer it is given ({subtitle}; see AutonomousRunPresentation) and reports
// the choice.
Rectangle {
    id: banner

    property var offer: ({})
    readonly property color accent: "#C89B3C"

    signal resumeRequested()
    signal viewPlanRequested()
    signal discardRequested()

    implicitHeight: column.implicitHeight + 20
    implicitWidth: column.implicitWidth + 28
    radius: 10
    color: Qt.rgba(accent.r, accent.g, accent.b, 0.10)
    border.width: 0.75
    border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.35)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label {
                text: SymbolGlyphs.glyph("bolt.badge.clock.fill")
                color: banner.accent
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "resumeBannerTitle"
                    text: "You had a task running"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "resumeBannerSubtitle"
                    Layout.fillWidth: true
                    text: banner.offer.subtitle !== undefined ? banner.offer.subtitle : ""
                    font.pixelSize: 11
                    color: palette.placeholderText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Item { Layout.minimumWidth: 8; Layout.fillWidth: true }
        }

        RowLayout {
            spacing: 8
            PrimaryButton {
                objectName: "resumeRunButton"
                text: SymbolGlyphs.glyph("play.fill") + "  Resume"
                font.pixelSize: 11
                font.weight: Font.DemiBold
                accent: banner.accent
                palette.highlight: banner.accent
                onClicked: banner.resumeRequested()
            }
            Button {
                objectName: "viewPlanButton"
                text: SymbolGlyphs.glyph("list.bullet.rectangle") + "  View Plan"
                font.pixelSize: 11
                font.weight: Font.Medium
                onClicked: banner.viewPlanRequested()
            }
            Button {
                objectName: "discardResumeButton"
                text: SymbolGlyphs.glyph("trash") + "  Discard"
                font.pixelSize: 11
                font.weight: Font.Medium
                palette.buttonText: "#D70015"
                onClicked: banner.discardRequested()
            }
        }
    }
}
