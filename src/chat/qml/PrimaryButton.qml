import QtQuick
import QtQuick.Controls

// The app's primary action: filled with its accent, its text in whichever
// of dark or light reads on that fill. Disabled, the fill fades towards
// the window and the text softens, but never below a 4.5:1 contrast.
Button {
    id: button
    property color accent: palette.highlight
    highlighted: true

    function luminance(c) {
        const channel = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }
    function contrast(a, b) {
        const la = luminance(a), lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    function mix(a, b, t) {
        return Qt.rgba(a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1)
    }

    readonly property color fillColor: !enabled ? mix(accent, palette.window, 0.45)
                                     : down ? Qt.darker(accent, 1.15)
                                     : hovered ? Qt.lighter(accent, 1.08) : accent
    readonly property color textColor: {
        const dark = Qt.rgba(0.11, 0.11, 0.12, 1), light = Qt.rgba(1, 1, 1, 1)
        const strong = contrast(dark, fillColor) >= contrast(light, fillColor) ? dark : light
        if (enabled)
            return strong
        for (let t = 0.35; t > 0; t -= 0.05) {
            const soft = mix(strong, fillColor, t)
            if (contrast(soft, fillColor) >= 4.5)
                return soft
        }
        return strong
    }

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 24
        radius: 3
        color: button.fillColor
        border.width: 1
        border.color: Qt.darker(button.fillColor, 1.2)
    }
    FocusRing { control: button }
}
