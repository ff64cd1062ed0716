import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The budget dashboard: running totals, the caps and the action at a cap,
// the breakdowns and the pricing table. Shown by the settings window as a
// sheet; "Done" closes it.
Item {
    id: root

    required property BudgetDashboardViewModel viewModel
    signal done()

    implicitWidth: 720
    implicitHeight: 740
    width: 720
    height: 740

    readonly property color accentGold: "#C89B3C"
    readonly property color secondary: "#8E8E93"
    readonly property color cardColor: palette.alternateBase

    component SectionTitle: Label {
        font.pixelSize: 15
        font.bold: true
    }

    component EmptyBox: Rectangle {
        property alias text: message.text
        Layout.fillWidth: true
        implicitHeight: 100
        radius: 8
        color: Qt.rgba(root.cardColor.r, root.cardColor.g, root.cardColor.b, 0.3)
        Label {
            id: message
            anchors.centerIn: parent
            font.pixelSize: 11
            color: root.secondary
        }
    }

    component Tile: Rectangle {
        property string symbol
        property string title
        property string amount
        property string amountName
        Layout.fillWidth: true
        implicitHeight: tileColumn.implicitHeight + 20
        radius: 8
        color: root.cardColor
        ColumnLayout {
            id: tileColumn
            anchors.fill: parent
            anchors.margins: 10
            spacing: 4
            RowLayout {
                spacing: 4
                Label { text: parent.parent.parent.symbol; color: root.accentGold; font.pixelSize: 10; font.bold: true }
                Label { text: parent.parent.parent.title.toUpperCase(); color: root.secondary; font.pixelSize: 9; font.bold: true }
            }
            Label {
                objectName: parent.parent.amountName
                text: parent.parent.amount
                font.pixelSize: 18
                font.bold: true
                font.family: "monospace"
            }
        }
    }

    // The amount of one cap; a text that is no amount goes back to the
    // stored one.
    component CapField: TextField {
        property int which
        property string stored
        Layout.preferredWidth: 100
        text: stored
        onStoredChanged: text = stored
        onEditingFinished: {
            if (!root.viewModel.setCap(which, text))
                text = stored
        }
    }
    // The "$" before a cap, in a column of its own beside the cap's name.
    component Dollar: Label { text: "$"; color: root.secondary }

    // A segmented choice whose segments are as wide as their words: shared
    // out equally, the longer words did not fit.
    component Segment: TabButton {
        width: implicitWidth
        leftPadding: 10
        rightPadding: 10
    }

    // Horizontal bars of one breakdown list.
    component BarList: Column {
        property var model
        property color barColor: root.accentGold
        property int rowHeight: 28
        Layout.fillWidth: true
        spacing: 4
        Repeater {
            model: parent.model
            delegate: RowLayout {
                required property string label
                required property string amountText
                required property double fraction
                width: parent ? parent.width : 0
                spacing: 8
                Label { text: label; Layout.preferredWidth: 180; elide: Text.ElideRight; font.pixelSize: 11 }
                Rectangle {
                    Layout.preferredWidth: Math.max(1, (root.width - 360) * fraction)
                    Layout.preferredHeight: 14
                    color: parent.parent.barColor
                }
                Label { text: amountText; font.pixelSize: 9; font.family: "monospace"; color: root.secondary }
                Item { Layout.fillWidth: true }
            }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 20

            // Header
            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 20
                Layout.bottomMargin: 0
                spacing: 8
                RowLayout {
                    Label { text: "Budget Dashboard"; font.pixelSize: 13; color: root.secondary }
                    Item { Layout.fillWidth: true }
                    PrimaryButton { objectName: "doneButton"; text: "Done"; onClicked: root.done() }
                }
                Label { text: "Budget & Cost"; font.pixelSize: 22; font.bold: true }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Tracks model spend across every provider so a runaway autonomous loop can't quietly burn through your wallet."
                    font.pixelSize: 12
                    color: root.secondary
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Tile { symbol: "\u{1F4C5}"; title: "This month"; amount: root.viewModel.monthText; amountName: "monthTotal" }
                    Tile { symbol: SymbolGlyphs.glyph("sun.max"); title: "Today"; amount: root.viewModel.todayText; amountName: "todayTotal" }
                    Tile { symbol: "\u{1F4AC}"; title: "This conversation"; amount: root.viewModel.conversationText; amountName: "conversationTotal" }
                    Tile { symbol: SymbolGlyphs.glyph("bolt.fill"); title: "This turn"; amount: root.viewModel.turnText; amountName: "turnTotal" }
                }
                Label {
                    objectName: "unpricedNote"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    wrapMode: Text.WordWrap
                    text: root.viewModel.unpricedNote
                    font.pixelSize: 11
                    color: root.secondary
                }
            }

            // Caps card
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                implicitHeight: capsColumn.implicitHeight + 28
                radius: 10
                color: Qt.rgba(root.cardColor.r, root.cardColor.g, root.cardColor.b, 0.5)
                ColumnLayout {
                    id: capsColumn
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 10
                    Label { text: "Budget caps"; font.pixelSize: 15; font.bold: true }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: "Set any cap to 0 to disable it. The on-exceed action controls what happens the moment a cap is hit."
                        font.pixelSize: 11
                        color: root.secondary
                    }
                    GridLayout {
                        objectName: "capsGrid"
                        columns: 3
                        columnSpacing: 10
                        rowSpacing: 8
                        Label { text: "Per conversation"; font.pixelSize: 12 }
                        Dollar {}
                        CapField { which: 0; objectName: "perConversationCap"; placeholderText: "0.10"; stored: root.viewModel.perConversationCapText }
                        Label { text: "Daily"; font.pixelSize: 12 }
                        Dollar {}
                        CapField { which: 1; objectName: "dailyCap"; placeholderText: "5.00"; stored: root.viewModel.dailyCapText }
                        Label { text: "Monthly"; font.pixelSize: 12 }
                        Dollar {}
                        CapField { which: 2; objectName: "monthlyCap"; placeholderText: "100.00"; stored: root.viewModel.monthlyCapText }
                    }
                    RowLayout {
                        objectName: "onExceedRow"
                        spacing: 8
                        Label { text: "On exceed:"; font.pixelSize: 12 }
                        TabBar {
                            objectName: "onExceedPicker"
                            currentIndex: root.viewModel.onExceedIndex
                            onCurrentIndexChanged: root.viewModel.onExceedIndex = currentIndex
                            Segment { text: "Warn only" }
                            Segment { text: "Pause and ask" }
                            Segment { text: "Block requests" }
                        }
                    }
                    Label {
                        objectName: "onExceedDescription"
                        text: root.viewModel.onExceedDescription
                        font.pixelSize: 11
                        color: root.secondary
                    }
                }
            }

            // Last 30 days
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 8
                SectionTitle { text: "Last 30 days" }
                Row {
                    objectName: "dailyChart"
                    visible: root.viewModel.hasDailySpend
                    Layout.fillWidth: true
                    height: 160
                    spacing: 2
                    Repeater {
                        model: root.viewModel.dailySpend
                        delegate: Rectangle {
                            required property double fraction
                            width: (root.width - 40) / 30 - 2
                            height: Math.max(1, 160 * fraction)
                            anchors.bottom: parent.bottom
                            color: root.accentGold
                        }
                    }
                }
                EmptyBox {
                    objectName: "dailyEmpty"
                    visible: !root.viewModel.hasDailySpend
                    text: "No spend yet \u2014 make a model call to see the chart fill in."
                }
            }

            // Token usage
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 8
                SectionTitle { text: "Token Usage" }
                TabBar {
                    objectName: "rangePicker"
                    currentIndex: ["24h", "7d", "30d"].indexOf(root.viewModel.selectedRange)
                    onCurrentIndexChanged: root.viewModel.selectedRange = ["24h", "7d", "30d"][currentIndex]
                    Segment { text: "24h" }
                    Segment { text: "7d" }
                    Segment { text: "30d" }
                }
                BarList { objectName: "tokenChart"; visible: root.viewModel.tokenUsage.count > 0; model: root.viewModel.tokenUsage }
                EmptyBox {
                    objectName: "tokenEmpty"
                    visible: root.viewModel.tokenUsage.count === 0
                    text: "No token usage recorded for this range."
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 8
                SectionTitle { text: "Spend by provider (this month)" }
                BarList { objectName: "providerChart"; visible: root.viewModel.providerSpend.count > 0; model: root.viewModel.providerSpend }
                EmptyBox { objectName: "providerEmpty"; visible: root.viewModel.providerSpend.count === 0; text: "No model calls billed this month yet." }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 8
                SectionTitle { text: "Spend by model (this month)" }
                BarList {
                    objectName: "modelChart"
                    visible: root.viewModel.modelSpend.count > 0
                    model: root.viewModel.modelSpend
                    barColor: Qt.rgba(root.accentGold.r, root.accentGold.g, root.accentGold.b, 0.7)
                }
                EmptyBox { objectName: "modelEmpty"; visible: root.viewModel.modelSpend.count === 0; text: "No model calls billed this month yet." }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 8
                SectionTitle { text: "Top conversations (this month)" }
                Label {
                    objectName: "conversationsEmpty"
                    visible: root.viewModel.topConversations.count === 0
                    text: "No spend recorded yet."
                    font.pixelSize: 11
                    color: root.secondary
                    topPadding: 8
                    bottomPadding: 8
                }
                Column {
                    objectName: "conversationList"
                    Layout.fillWidth: true
                    visible: root.viewModel.topConversations.count > 0
                    Repeater {
                        model: root.viewModel.topConversations
                        delegate: RowLayout {
                            required property string label
                            required property string detail
                            required property string amountText
                            width: parent ? parent.width : 0
                            Label { text: label; font.pixelSize: 12; elide: Text.ElideRight; Layout.fillWidth: true; leftPadding: 10 }
                            Label { text: detail; font.pixelSize: 10; font.family: "monospace"; color: root.secondary }
                            Label {
                                text: amountText
                                Layout.preferredWidth: 80
                                horizontalAlignment: Text.AlignRight
                                rightPadding: 10
                                font.pixelSize: 12
                                font.bold: true
                                font.family: "monospace"
                                color: root.accentGold
                            }
                        }
                    }
                }
            }

            // Pricing table
            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 20
                Layout.topMargin: 0
                spacing: 8
                SectionTitle { text: "Pricing table" }
                Label { objectName: "pricingStatus"; text: root.viewModel.pricingStatus; font.pixelSize: 11; color: root.secondary }
                RowLayout {
                    spacing: 8
                    TextField {
                        objectName: "pricingURL"
                        Layout.fillWidth: true
                        placeholderText: "https://example.com/pricing.json"
                        text: root.viewModel.pricingURLText
                        onTextEdited: root.viewModel.pricingURLText = text
                    }
                    Button {
                        objectName: "refreshButton"
                        text: root.viewModel.isRefreshingPricing ? "\u2026" : "Refresh prices"
                        enabled: root.viewModel.canRefreshPrices
                        onClicked: root.viewModel.refreshPrices()
                    }
                }
                Label {
                    objectName: "refreshMessage"
                    visible: text.length > 0
                    text: root.viewModel.lastRefreshMessage
                    font.pixelSize: 11
                    color: root.secondary
                }
            }
        }
    }
}
