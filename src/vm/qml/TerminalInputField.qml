import QtQuick
import QtQuick.Controls

// The terminal's single-line command field: monospaced white text on a
// clear background, no border. Return submits without leaving the field;
// the up and down arrows walk the history and change nothing else.
TextField {
    id: field

    property real fontSize: 12
    signal submit()
    signal upArrow()
    signal downArrow()

    font.family: "monospace"
    font.pixelSize: fontSize
    color: "white"
    placeholderText: "Enter command..."
    placeholderTextColor: Qt.rgba(0.5, 0.5, 0.5, 0.5)
    selectByMouse: true
    leftPadding: 0
    rightPadding: 0
    background: null

    Keys.onReturnPressed: (event) => { event.accepted = true; field.submit() }
    Keys.onEnterPressed: (event) => { event.accepted = true; field.submit() }
    Keys.onUpPressed: (event) => { event.accepted = true; field.upArrow() }
    Keys.onDownPressed: (event) => { event.accepted = true; field.downArrow() }
}
