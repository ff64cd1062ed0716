#pragma once

#include <QObject>
#include <QPointer>

class QQuickItem;
class QQuickWindow;

// The keyboard of a window belongs to its topmost modal popup (a sheet, a
// dialog) while one is open. Qt Quick keeps clicks and shortcuts from what
// a modal popup covers, but a key goes to the focused item wherever it
// lies: a sheet opened without the focus, or a field that took it back
// while the sheet was up, got the keys, and Return sent the chat's draft
// behind the sheet. Whenever the focus is found beneath the topmost modal
// popup (a popup opened or closed, the focus moved, a key came), it moves
// into that popup, which gets the key. Closing the popup gives the focus
// back to where it was, as Qt does.
class SheetKeyboardOwner : public QObject {
    Q_OBJECT

public:
    // Watches `window` for as long as it lives.
    explicit SheetKeyboardOwner(QQuickWindow* window);

    // The item of the topmost modal popup open over the window's focused
    // item; null when nothing covers it.
    static QQuickItem* coveringSheet(QQuickWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchOverlay();
    void keepKeyboardInSheet();

    QQuickWindow* m_window;
    QPointer<QQuickItem> m_overlay;
};
