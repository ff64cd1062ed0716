import QtQuick
import QtQuick.Controls
import Tovimble

// The part of a desktop window below its title bar: the content view of
// the window's app, chosen by its id. Windows of the files, notes and code
// apps also take dropped host files, with a gold highlight while a drag of
// files is over them. An app whose view is not part of this build yet
// shows a placeholder; an id no app has shows "Unknown app: <id>".
Item {
    id: router

    required property string appID
    required property bool acceptsFileDrop
    // The file the window was opened on (Preview shows that picture).
    property string filePath: ""
    // The app objects (the coordinator): terminalApp, linuxApp, …
    property var apps: null
    property VMState vmState: apps ? apps.vmState : null
    readonly property bool isDropTargeted: dropArea.containsDrag
    // The host files dropped on the content, as file URLs.
    signal filesDropped(var urls)

    // Each app's view by id; an app with no view yet has none here. To
    // add one, give it a Component below and a line in this table.
    function contentFor(id) {
        switch (id) {
        case "browser": return apps && apps.browserApp ? browserContent : null
        case "database": return apps && apps.databaseApp ? databaseContent : null
        case "code": return apps && apps.codeApp ? codeContent : null
        case "terminal": return apps && apps.terminalApp ? terminalContent : null
        case "linux": return apps && apps.linuxApp ? linuxContent : null
        case "history": return apps && apps.historyApp ? historyContent : null
        case "packages": return apps && apps.packageManagerApp ? packagesContent : null
        case "email": return apps && apps.emailTool ? emailContent : null
        case "notes": return apps && apps.notesApp ? notesContent : null
        case "preview": return apps && apps.imageApp ? previewContent : null
        case "files": return router.vmState ? filesContent : null
        case "workspace": return router.vmState ? workspaceContent : null
        default: return null
        }
    }
    readonly property var knownApps: ["files", "browser", "notes", "code", "terminal", "linux", "preview",
                                      "history", "email", "database", "workspace", "packages"]

    Loader {
        id: content
        objectName: "appContent"
        anchors.fill: parent
        sourceComponent: router.contentFor(router.appID)
                         ?? (router.knownApps.indexOf(router.appID) >= 0 ? pendingApp : unknownApp)
    }

    Rectangle {
        objectName: "dropHighlight"
        anchors.fill: parent
        visible: router.acceptsFileDrop && router.isDropTargeted
        radius: 4
        color: Qt.rgba(0xC8 / 255, 0x9B / 255, 0x3C / 255, 0.08)
        border.width: 2
        border.color: "#C89B3C"
    }

    DropArea {
        id: dropArea
        anchors.fill: parent
        enabled: router.acceptsFileDrop
        keys: ["text/uri-list"]
        onEntered: (drag) => { drag.accepted = drag.hasUrls }
        onDropped: (drop) => {
            if (!drop.hasUrls)
                return
            drop.accept(Qt.CopyAction)
            router.filesDropped(drop.urls)
        }
    }

    Component {
        id: browserContent
        BrowserAppView {
            browserApp: router.apps.browserApp
        }
    }
    Component {
        id: databaseContent
        DatabaseAppView {
            databaseApp: router.apps.databaseApp
        }
    }
    Component {
        id: codeContent
        CodeEditorAppView {
            codeApp: router.apps.codeApp
            vmState: router.vmState
            chat: router.apps.chatViewModel ?? null
        }
    }
    Component {
        id: terminalContent
        TerminalAppView {
            terminalApp: router.apps.terminalApp
            vmState: router.vmState
        }
    }
    Component {
        id: linuxContent
        LinuxTerminalView {
            linuxApp: router.apps.linuxApp
        }
    }
    Component {
        id: historyContent
        HistoryAppView {
            historyApp: router.apps.historyApp
        }
    }
    Component {
        id: packagesContent
        VMPackageManagerView {
            packageApp: router.apps.packageManagerApp
        }
    }
    Component {
        id: emailContent
        EmailAppView {
            emailProvider: router.apps.emailTool
            notifications: router.apps.notifications ?? null
        }
    }
    Component {
        id: notesContent
        NotesAppView {
            notesApp: router.apps.notesApp
        }
    }
    Component {
        id: previewContent
        ImageAppView {
            imageApp: router.apps.imageApp
            selectedPath: router.filePath
        }
    }
    Component {
        id: filesContent
        FilesAppView {
            vmState: router.vmState
        }
    }
    Component {
        id: workspaceContent
        WorkspaceAppView {
            vmState: router.vmState
        }
    }
    Component {
        id: pendingApp
        Rectangle {
            objectName: "pendingAppPlaceholder"
            color: palette.window
            Column {
                anchors.centerIn: parent
                spacing: 8
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: SymbolGlyphs.glyph("app")
                    font.pixelSize: 34
                    opacity: 0.5
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "This app is not available in this build yet."
                    opacity: 0.6
                }
            }
        }
    }
    Component {
        id: unknownApp
        Rectangle {
            objectName: "unknownAppPlaceholder"
            color: palette.window
            Column {
                anchors.centerIn: parent
                spacing: 8
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: SymbolGlyphs.glyph("app")
                    font.pixelSize: 34
                    opacity: 0.5
                }
                Label {
                    objectName: "unknownAppText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Unknown app: " + router.appID
                    opacity: 0.6
                }
            }
        }
    }
}
