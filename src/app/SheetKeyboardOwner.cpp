#include "app/SheetKeyboardOwner.h"

#include <QEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

// The window's overlay, where Qt Quick places every open popup's item; it
// is made when the first popup opens.
QQuickItem* overlayOf(QQuickWindow* window)
{
    for (QQuickItem* child : window->contentItem()->childItems()) {
        if (child->inherits("QQuickOverlay"))
            return child;
    }
    return nullptr;
}

// An open popup's item in the overlay; its QObject parent is the popup.
bool isOpenModalPopupItem(const QQuickItem* item)
{
    if (!item->inherits("QQuickPopupItem") || !item->isVisible())
        return false;
    const QObject* popup = item->parent();
    return popup && popup->property("modal").toBool() && popup->property("visible").toBool();
}

}  // namespace

SheetKeyboardOwner::SheetKeyboardOwner(QQuickWindow* window) : QObject(window), m_window(window)
{
    window->installEventFilter(this);
    connect(window, &QQuickWindow::activeFocusItemChanged, this, &SheetKeyboardOwner::keepKeyboardInSheet,
            Qt::QueuedConnection);
    // Queued, as every check here: the window's items change while it is
    // being destroyed, and a queued call dies with this owner, its child.
    connect(window->contentItem(), &QQuickItem::childrenChanged, this, &SheetKeyboardOwner::watchOverlay,
            Qt::QueuedConnection);
    watchOverlay();
}

QQuickItem* SheetKeyboardOwner::coveringSheet(QQuickWindow* window)
{
    QQuickItem* overlay = window ? overlayOf(window) : nullptr;
    if (!overlay)
        return nullptr;
    // The overlay's child holding the focused item, if any: a popup's item.
    const QQuickItem* focusedIn = nullptr;
    for (QQuickItem* item = window->activeFocusItem(); item; item = item->parentItem()) {
        if (item->parentItem() == overlay) {
            focusedIn = item;
            break;
        }
    }
    // The overlay stacks its children by z, then in the order they came.
    const QList<QQuickItem*> children = overlay->childItems();
    const auto above = [&children](const QQuickItem* a, const QQuickItem* b) {
        return a->z() != b->z() ? a->z() > b->z() : children.indexOf(a) > children.indexOf(b);
    };
    QQuickItem* top = nullptr;
    for (QQuickItem* child : children) {
        if (isOpenModalPopupItem(child) && (!top || above(child, top)))
            top = child;
    }
    if (!top || top == focusedIn || (focusedIn && above(focusedIn, top)))
        return nullptr;
    return top;
}

bool SheetKeyboardOwner::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            // The window hands the key to its focused item after this.
            if (QQuickItem* sheet = coveringSheet(m_window))
                sheet->forceActiveFocus(Qt::PopupFocusReason);
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void SheetKeyboardOwner::watchOverlay()
{
    QQuickItem* overlay = overlayOf(m_window);
    if (!overlay || overlay == m_overlay)
        return;
    m_overlay = overlay;
    // A popup's item joins the overlay when it opens and leaves when it closes.
    connect(overlay, &QQuickItem::childrenChanged, this, &SheetKeyboardOwner::keepKeyboardInSheet,
            Qt::QueuedConnection);
    keepKeyboardInSheet();
}

void SheetKeyboardOwner::keepKeyboardInSheet()
{
    if (QQuickItem* sheet = coveringSheet(m_window))
        sheet->forceActiveFocus(Qt::PopupFocusReason);
}
