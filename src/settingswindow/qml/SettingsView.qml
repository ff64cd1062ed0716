import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The settings window: header with "Done", the search with its matches, the
// four tabs and the selected tab's sections. "Done" saves; the window
// closes only when the save succeeded.
Rectangle {
    id: root

    required property SettingsViewModel viewModel
    // The app's services for the screens the tabs open (provider test,
    // health check, tool audit, evaluations); without it those rows are
    // left out.
    property AppCoordinator coordinator: null
    signal done()

    readonly property color accentGold: "#C89B3C"
    readonly property color secondary: "#8E8E93"
    readonly property color controlBackground: palette.alternateBase

    implicitWidth: 720
    implicitHeight: 760
    color: palette.window

    // One ring for the whole window, round whichever of its controls has
    // the focus from the keyboard: the style marks it with a 1px line, and
    // the tab row with nothing. A control with a ring of its own keeps it.
    // Set as the focus moves, not bound: the ring joining the control's
    // children would count in a binding that looks for a ring of its own.
    // A text area in its scroll view is ringed round the view: the view's
    // clipping left of a ring round the area only a sliver.
    FocusRing {
        id: keyboardRing
        control: null
        around: null
        parent: !around ? root : around === control ? control : around.parent
    }
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            const control = root.ringedControl(root.Window.activeFocusItem)
            keyboardRing.around = control ? root.unclippedFrame(control) : null
            keyboardRing.control = control
        }
    }
    // The control, or the outermost frame that holds just it (no wider or
    // taller where it cuts) and whose clipping would cut a ring laid 2 px
    // outside what is ringed. A page that clips a control scrolled to its
    // edge cuts the control too, and keeps its ring round the control.
    function unclippedFrame(control) {
        let around = control
        for (let up = control.parent; up && up !== root; up = up.parent) {
            if (!up.clip)
                continue
            const ring = around.mapToItem(up, -2, -2, around.width + 4, around.height + 4)
            const cutAcross = ring.x < 0 || ring.x + ring.width > up.width
            const cutDown = ring.y < 0 || ring.y + ring.height > up.height
            if ((cutAcross && up.width <= around.width + 8) || (cutDown && up.height <= around.height + 8))
                around = up
        }
        return around
    }
    function ringedControl(item) {
        if (!item)
            return null
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (child !== keyboardRing && child.objectName === "focusRing")
                return null
        }
        for (let up = item; up; up = up.parent) {
            if (up === root)
                return item
        }
        return null
    }

    Connections {
        target: root.viewModel
        function onCloseRequested() { root.done() }
        // A search that ends lets its pages go.
        function onSearchChanged() {
            if (root.viewModel.searchText === "")
                root.dropSearchPages()
        }
    }

    // Opens a search match's tab and scrolls it to the match's place.
    function chooseMatch(index, label, section) {
        viewModel.selectSearchResult(index)
        revealMatch(label, section)
    }

    // The search reads the words of every tab's page: each page is built
    // apart from the window when a search begins and kept while it goes on,
    // so that what it finds is what the tabs show.
    property var searchPages: []
    function buildSearchPages() {
        const pages = [["General", generalTab], ["Model", modelTab], ["Tools", toolsTab],
                       ["Diagnostics", diagnosticsTab]]
        for (const [title, component] of pages) {
            const page = component.createObject(null)
            if (!page)
                continue
            searchPages.push(page)
            viewModel.setSearchPage(title, page)
        }
    }
    function dropSearchPages() {
        for (const page of searchPages)
            page.destroy()
        searchPages = []
    }
    Component.onDestruction: dropSearchPages()

    // Scrolls the shown tab to the match's text, else its section, else
    // the top.
    function revealMatch(label, section) {
        const tab = tabLoader.item
        if (!tab)
            return
        // The layouts place their items before the next frame; the new tab
        // and the window without the matches are placed here and now.
        windowColumn.ensurePolished()
        const target = viewModel.itemShowing(tab, label, section)
        const flick = scroll.contentItem
        let top = 0
        if (target) {
            const chain = []
            for (let item = target; item && item !== tabLoader; item = item.parent)
                chain.unshift(item)
            for (let i = 0; i < chain.length; ++i)
                chain[i].ensurePolished()
            top = target.mapToItem(flick.contentItem, 0, 0).y - 8
        }
        flick.contentY = Math.max(0, Math.min(top, flick.contentHeight - flick.height))
    }

    ColumnLayout {
        id: windowColumn
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Label {
                text: "Settings"
                font.pixelSize: 22
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "doneButton"
                text: "Done"
                accent: root.accentGold
                palette.buttonText: "white"
                onClicked: root.viewModel.saveAndClose()
            }
        }

        Label {
            objectName: "saveErrorLabel"
            visible: root.viewModel.lastSaveError !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 6
            text: root.viewModel.lastSaveError
            color: "#C0392B"
            wrapMode: Text.Wrap
        }

        TextField {
            id: searchField
            objectName: "searchField"
            // The window opens with the person in its search.
            Component.onCompleted: forceActiveFocus()
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 6
            placeholderText: "Search settings..."
            text: root.viewModel.searchText
            onTextEdited: {
                if (text !== "" && root.searchPages.length === 0)
                    root.buildSearchPages()
                root.viewModel.searchText = text
            }
        }

        Rectangle {
            objectName: "searchMatches"
            visible: root.viewModel.searchResults.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 4
            // A short word finds many texts: the list scrolls beyond a
            // third of the window and leaves the tab in view.
            implicitHeight: Math.min(matchList.contentHeight, Math.max(120, root.height / 3)) + 4
            radius: 8
            color: root.controlBackground
            border.width: 1
            border.color: Qt.rgba(0.56, 0.56, 0.58, 0.2)
            ListView {
                id: matchList
                objectName: "searchMatchList"
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: 2
                clip: true
                spacing: 2
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                model: root.viewModel.searchResults
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    objectName: "searchMatch"
                    width: matchList.width
                    topPadding: 4
                    bottomPadding: 4
                    leftPadding: 12
                    rightPadding: 12
                    onClicked: root.chooseMatch(index, modelData.label, modelData.section)
                    contentItem: RowLayout {
                        spacing: 8
                        // A sentence of a page reads on one line.
                        Label {
                            objectName: "searchMatchLabel"
                            Layout.fillWidth: true
                            text: modelData.label
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            font.weight: Font.Medium
                        }
                        Label {
                            text: modelData.path
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: root.secondary
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: tabRow.implicitHeight
            color: root.controlBackground
            RowLayout {
                id: tabRow
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 0
                Repeater {
                    model: root.viewModel.tabs
                    delegate: AbstractButton {
                        id: tabButton
                        required property var modelData
                        readonly property bool selected: root.viewModel.selectedTab === modelData.title
                        objectName: "tab" + modelData.title
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        topPadding: 8
                        bottomPadding: 8
                        onClicked: root.viewModel.selectedTab = modelData.title
                        background: Rectangle {
                            color: tabButton.selected ? Qt.rgba(0.784, 0.608, 0.235, 0.15) : "transparent"
                        }
                        contentItem: Column {
                            spacing: 4
                            Label {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: SymbolGlyphs.glyph(tabButton.modelData.symbol)
                                font.pixelSize: 14
                                color: tabButton.selected ? root.accentGold : root.secondary
                            }
                            Label {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: tabButton.modelData.title
                                font.pixelSize: 11
                                font.weight: Font.Medium
                                color: tabButton.selected ? root.accentGold : root.secondary
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Qt.rgba(0.56, 0.56, 0.58, 0.3)
        }

        ScrollView {
            id: scroll
            objectName: "settingsScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            contentHeight: tabLoader.y + tabLoader.height
            ScrollBar.vertical.policy: ScrollBar.AsNeeded

            Loader {
                id: tabLoader
                objectName: "tabLoader"
                x: 16
                y: 16
                width: scroll.availableWidth - 32
                height: item ? item.implicitHeight + 16 : 0
                sourceComponent: {
                    switch (root.viewModel.selectedTab) {
                    case "Model": return modelTab
                    case "Tools": return toolsTab
                    case "Diagnostics": return diagnosticsTab
                    default: return generalTab
                    }
                }
            }
        }
    }

    Component {
        id: generalTab
        GeneralSettingsTab {
            viewModel: root.viewModel.general
        }
    }
    Component {
        id: modelTab
        ModelSettingsTab {
            viewModel: root.viewModel.model
            canTestProvider: root.coordinator !== null && root.coordinator.providerProbe !== null
            onOpenProviderTest: providerTestSheet.open()
        }
    }
    Component {
        id: toolsTab
        ToolsSettingsTab {
            settings: root.viewModel
        }
    }
    Component {
        id: diagnosticsTab
        DiagnosticsSettingsTab {
            viewModel: root.viewModel.diagnostics
            hasHealthCheck: root.coordinator !== null && root.coordinator.healthCheck !== null
            hasEventStore: root.coordinator !== null && root.coordinator.eventStore !== null
            hasEvals: root.coordinator !== null
            onOpenHealthCheck: healthCheckSheet.open()
            onOpenToolAudit: toolAuditSheet.open()
            onOpenVMReadiness: readinessSheet.open()
            onOpenEvals: evalsSheet.open()
            onOpenBudget: budgetSheet.open()
        }
    }

    Popup {
        id: readinessSheet
        objectName: "settingsReadinessSheet"
        onVisibleChanged: SheetStack.setShown(readinessSheet, visible)
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        contentItem: Loader {
            active: readinessSheet.visible && root.viewModel.diagnostics.vmReadiness !== null
            sourceComponent: VMReadinessView {
                viewModel: root.viewModel.diagnostics.vmReadiness
                onDone: readinessSheet.close()
            }
        }
    }

    Popup {
        id: budgetSheet
        objectName: "budgetSheet"
        onVisibleChanged: SheetStack.setShown(budgetSheet, visible)
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        width: Math.min(root.width, 720)
        height: Math.min(root.height, 740)
        contentItem: Loader {
            active: budgetSheet.visible && root.viewModel.diagnostics.budgetDashboard !== null
            sourceComponent: BudgetDashboardView {
                viewModel: root.viewModel.diagnostics.budgetDashboard
                onDone: budgetSheet.close()
            }
        }
    }

    Popup {
        id: providerTestSheet
        objectName: "settingsProviderTestSheet"
        onVisibleChanged: SheetStack.setShown(providerTestSheet, visible)
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        // Built on opening: each opening starts from a fresh sheet.
        contentItem: Loader {
            active: providerTestSheet.visible && root.coordinator !== null
            sourceComponent: ProviderTestView {
                probe: root.coordinator.providerProbe
                onDone: providerTestSheet.close()
            }
        }
    }

    Popup {
        id: healthCheckSheet
        objectName: "settingsHealthCheckSheet"
        onVisibleChanged: SheetStack.setShown(healthCheckSheet, visible)
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        // While a run is in progress the screen offers no way out.
        closePolicy: root.coordinator && root.coordinator.healthCheck && root.coordinator.healthCheck.isRunning
                     ? Popup.NoAutoClose : Popup.CloseOnEscape
        contentItem: Loader {
            active: healthCheckSheet.visible && root.coordinator !== null
            sourceComponent: HealthCheckView {
                healthCheck: root.coordinator.healthCheck
                accent: root.accentGold
                onDone: healthCheckSheet.close()
                onInstallAssets: {
                    healthCheckSheet.close()
                    readinessSheet.open()
                }
                // The settings are open already: the tab that holds the provider.
                onSettingsRequested: {
                    healthCheckSheet.close()
                    root.viewModel.selectedTab = "Model"
                }
            }
        }
    }

    Popup {
        id: toolAuditSheet
        objectName: "toolAuditSheet"
        onVisibleChanged: SheetStack.setShown(toolAuditSheet, visible)
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        width: Math.min(root.width, 720)
        height: Math.min(root.height, 480)
        contentItem: Loader {
            active: toolAuditSheet.visible && root.coordinator !== null
            sourceComponent: ToolAuditPanel {
                eventStore: root.coordinator.eventStore
            }
        }
    }

    Popup {
        id: evalsSheet
        objectName: "settingsEvalsSheet"
        onVisibleChanged: SheetStack.setShown(evalsSheet, visible)
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        // Escape closes it as it does the other diagnostic screens; a click
        // beside it does not, since closing stops a run.
        closePolicy: Popup.CloseOnEscape
        // Built on opening and dropped on closing, which stops a run.
        contentItem: Loader {
            active: evalsSheet.visible && root.coordinator !== null
            sourceComponent: EvalsView {
                coordinator: root.coordinator
                onDone: evalsSheet.close()
            }
        }
    }
}
