import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The hits of the conversation search, grouped by conversation (its first
// three hits each), or a word while searching or when nothing matched. A
// hit opens its conversation at its message.
ColumnLayout {
    id: results

    required property ChatViewModel chat
    required property ChatSidebarModel searchModel
    // The list's greatest height; unbounded, it fills the space it is given.
    property real maximumListHeight: Infinity

    visible: searchModel.showsSearchResults
    spacing: 0

    // Its labels fill the width and centre their text: labels of their own
    // width would cap the column, and the results with it, at the word's
    // width, which then sat at the sidebar's left edge.
    ColumnLayout {
        visible: results.searchModel.searchGroups.length === 0
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.bottomMargin: 16
        spacing: 6
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: SymbolGlyphs.glyph("magnifyingglass")
            font.pixelSize: 18
            color: Qt.rgba(0.54, 0.54, 0.54, 0.4)
        }
        Label {
            objectName: "searchEmptyText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: results.chat.isSearching ? "Searching…" : "No matches"
            font.pixelSize: 11
            color: "#8a8a8a"
        }
    }
    Item {
        visible: results.searchModel.searchGroups.length === 0 && results.maximumListHeight === Infinity
        Layout.fillHeight: true
    }
    ListView {
        id: resultList
        objectName: "searchResultList"
        visible: results.searchModel.searchGroups.length > 0
        Layout.fillWidth: true
        Layout.fillHeight: results.maximumListHeight === Infinity
        Layout.preferredHeight: Math.min(results.maximumListHeight, contentHeight + 8)
        clip: true
        spacing: 1
        topMargin: 4
        bottomMargin: 4
        model: results.searchModel.searchGroups
        ScrollBar.vertical: ScrollBar { }
        delegate: ColumnLayout {
            id: group
            required property var modelData
            width: resultList.width
            spacing: 2
            // The conversation's line opens it at its first hit.
            ItemDelegate {
                id: titleLine
                objectName: "searchResultTitle"
                Layout.fillWidth: true
                Layout.topMargin: 2
                leftPadding: 12
                rightPadding: 12
                topPadding: 4
                bottomPadding: 2
                focusPolicy: Qt.StrongFocus
                background: Rectangle { color: titleLine.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent" }
                onClicked: {
                    const first = group.modelData.hits.length > 0 ? group.modelData.hits[0].row : -1
                    if (first >= 0)
                        results.chat.openSearchHit(first)
                }
                Keys.onReturnPressed: clicked()
                FocusRing { control: titleLine; radius: 4 }
                contentItem: RowLayout {
                    spacing: 6
                    PlatformBadge {
                        badges: results.searchModel
                        visible: modelData.sourcePlatform !== ""
                        platform: modelData.sourcePlatform
                    }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.title
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "hitCount"
                        text: modelData.hitCount
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        color: "#8a8a8a"
                    }
                }
            }
            Repeater {
                model: modelData.hits
                delegate: ItemDelegate {
                    id: hit
                    required property var modelData
                    objectName: "searchHit"
                    Layout.fillWidth: true
                    focusPolicy: Qt.StrongFocus
                    background: Rectangle { color: hit.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent" }
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 4
                    bottomPadding: 4
                    contentItem: RowLayout {
                        spacing: 6
                        Label {
                            objectName: "hitRoleSymbol"
                            Layout.alignment: Qt.AlignTop
                            topPadding: 2
                            text: SymbolGlyphs.glyph(hit.modelData.role === "user" ? "person.fill" : "sparkles")
                            font.pixelSize: 9
                            color: "#8a8a8a"
                        }
                        Label {
                            objectName: "hitSnippet"
                            Layout.fillWidth: true
                            text: hit.modelData.snippet
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: "#8a8a8a"
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                    }
                    onClicked: results.chat.openSearchHit(hit.modelData.row)
                    Keys.onReturnPressed: clicked()
                    FocusRing { control: hit; radius: 4 }
                }
            }
        }
    }
}
