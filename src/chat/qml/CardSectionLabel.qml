import QtQuick
import QtQuick.Controls

// The small upper-case label that opens a section of a tool-call card.
Label {
    font.pixelSize: 9
    font.bold: true
    color: "#6b6b6b"
}
