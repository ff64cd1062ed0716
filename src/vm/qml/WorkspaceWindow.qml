import QtQuick
import Tovimble

// The dark ground of a workspace app's window: its colour and the palette
// its labels, fields and buttons inherit, all from WorkspacePalette, so a
// text without a colour of its own never falls back to the light system
// palette (dark on dark).
Rectangle {
    color: WorkspacePalette.windowBackground

    palette.window: WorkspacePalette.windowBackground
    palette.windowText: WorkspacePalette.text
    palette.base: WorkspacePalette.textBackground
    palette.alternateBase: WorkspacePalette.controlBackground
    palette.text: WorkspacePalette.text
    palette.button: WorkspacePalette.controlBackground
    palette.buttonText: WorkspacePalette.text
    palette.brightText: WorkspacePalette.text
    palette.highlight: WorkspacePalette.accent
    palette.highlightedText: "white"
    palette.light: WorkspacePalette.separator
    palette.midlight: WorkspacePalette.separator
    palette.mid: WorkspacePalette.separator
    palette.dark: WorkspacePalette.textBackground
    palette.shadow: "black"
    palette.toolTipBase: WorkspacePalette.controlBackground
    palette.toolTipText: WorkspacePalette.text
    palette.disabled.windowText: WorkspacePalette.secondaryText
    palette.disabled.text: WorkspacePalette.secondaryText
    palette.disabled.buttonText: WorkspacePalette.secondaryText

    // Not `palette.placeholderText:` like the rest: that colour came in a
    // later revision of the palette type, and the QML compiler sometimes
    // checks it against an older one (about one start in 200 had no main
    // window: "not available due to component versioning"). Set from
    // script, it is looked up by name with no revision check.
    Component.onCompleted: palette.placeholderText = WorkspacePalette.secondaryText
}
