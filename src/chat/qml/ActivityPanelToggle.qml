import QtQuick
import QtQuick.Controls
import Tovimble

// The toolbar button that shows or hides the agent activity panel.
ToolButton {
    id: toggle
    objectName: "activityPanelToggle"
    property bool shown: false
    signal toggled()
    text: SymbolGlyphs.glyph(shown ? "bolt.horizontal.circle.fill" : "bolt.horizontal.circle")
    font.pixelSize: 16
    hoverEnabled: true
    ToolTip.visible: hovered
    ToolTip.delay: 500
    readonly property string helpText: shown ? "Hide agent activity panel" : "Show agent activity panel"
    ToolTip.text: helpText
    palette.buttonText: shown ? "#C89B3C" : "#6b6b6b"
    onClicked: toggled()
    FocusRing { control: toggle }
}
