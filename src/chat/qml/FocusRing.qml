import QtQuick

// The ring round a control that has the keyboard focus from Tab or
// Shift+Tab (not from a click), laid just outside it.
Rectangle {
    required property Item control
    objectName: "focusRing"
    // Controls show it for keyboard focus only; plain items whenever focused.
    // Without a control (one ring that follows the focus, between controls) it hides.
    readonly property bool shown: control !== null
                                  && (control.visualFocus !== undefined ? control.visualFocus : control.activeFocus)
    // What it is drawn round: the control, or a frame holding it whose
    // clipping would cut a ring laid just outside the control.
    property Item around: control
    anchors.fill: around
    anchors.margins: -2
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: "#0A84FF"
    visible: shown
    z: 10
}
