#pragma once

#include "AwaitTask.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QList>
#include <QStringList>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QString>
#include <QTest>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

// The first visible item of that name under `root`. Walks the item tree:
// rows and pages a view builds have no QObject parent.
inline QQuickItem* shownItem(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = shownItem(child, name))
            return found;
    }
    return nullptr;
}

// The shown texts under `under` (itself included) that do not read whole
// and apart: cut short (elided, or past their line limit), reaching out of
// `under`, or over another of them. One line per fault; none when every
// text reads whole.
inline QStringList textsNotShownWhole(QQuickItem* under)
{
    QList<QQuickItem*> texts;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() == 0)
            return;
        if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty())
            texts.append(item);
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(under);
    QStringList faults;
    const QRectF bounds = under->mapRectToScene(under->boundingRect());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const QString text = texts.at(i)->property("text").toString();
        // A text item's bounding rectangle is where its laid-out text lies.
        const QRectF area = texts.at(i)->mapRectToScene(texts.at(i)->boundingRect());
        if (texts.at(i)->property("truncated").toBool())
            faults.append(QStringLiteral("\"%1\" is cut short").arg(text));
        if (!bounds.adjusted(-0.5, -0.5, 0.5, 0.5).contains(area))
            faults.append(QStringLiteral("\"%1\" reaches out of its controls").arg(text));
        for (qsizetype j = i + 1; j < texts.size(); ++j) {
            if (area.intersects(texts.at(j)->mapRectToScene(texts.at(j)->boundingRect())))
                faults.append(QStringLiteral("\"%1\" runs into \"%2\"").arg(text, texts.at(j)->property("text").toString()));
        }
    }
    return faults;
}

// A left click on the item's centre, as a person would.
inline bool clickItem(QQuickItem* item)
{
    if (!item || !item->window())
        return false;
    QTest::mouseClick(item->window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    return true;
}

// Waits until the approval card shown under `root` takes answers: a card
// takes none for a moment after it shows.
inline bool answerable(QQuickItem* root)
{
    return waitUntil(
        [root] {
            QQuickItem* deny = shownItem(root, QStringLiteral("approvalDenyButton"));
            return deny && deny->isEnabled();
        },
        "the card's answers");
}

// Whether an item is shown in the place it had when a frame was last asked
// for: a view lays its items out (and fades them in) in its first frames,
// and a click before then lands beside the item. Poll it with QTRY_VERIFY.
class ItemPlaces {
public:
    explicit ItemPlaces(QQuickWindow* window) : m_window(window)
    {
        if (window)
            QObject::connect(window, &QQuickWindow::frameSwapped, window, [frames = m_framesDrawn] { ++*frames; });
    }

    // `key` keeps an item's places apart from the others'.
    bool settled(QQuickItem* item, const QString& key) const
    {
        if (!item || !m_window)
            return false;
        // A clipping ancestor (a list still taking its height) that hides the
        // item's centre would take the press itself.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        for (QQuickItem* above = item; above; above = above->parentItem()) {
            if (above->opacity() < 1 || above->scale() != 1)
                return false;
            if (above->clip() && !above->contains(above->mapFromScene(centre)))
                return false;
        }
        const QRectF place(item->mapToScene(QPointF(0, 0)), item->size());
        if (m_lastPlaces.value(key) != place || !m_firstSeen.contains(key)) {
            // Seen here first: one more frame shows whether it stays.
            m_lastPlaces.insert(key, place);
            m_firstSeen.insert(key, *m_framesDrawn);
            m_window->update();
            return false;
        }
        return *m_framesDrawn > m_firstSeen.value(key);
    }

private:
    QQuickWindow* m_window = nullptr;
    std::shared_ptr<int> m_framesDrawn = std::make_shared<int>(0);
    mutable QHash<QString, QRectF> m_lastPlaces;
    mutable QHash<QString, int> m_firstSeen;
};

// One view of the app's QML module ("qrc:/Tovimble/<file>"), loaded
// offscreen with its required properties and shown, and the ways a test
// finds and drives its named items.
struct QuickViewFixture {
    QQuickView view;
    QQuickItem* root = nullptr;
    ItemPlaces places{&view};

    QuickViewFixture(const QString& file, const QVariantMap& properties)
    {
        view.setInitialProperties(properties);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovimble/") + file));
        root = view.rootObject();
        view.show();
    }

    QQuickItem* item(const char* name) const
    {
        if (!root)
            return nullptr;
        if (auto* found = root->findChild<QQuickItem*>(QLatin1String(name)))
            return found;
        // List delegates, headers and sections are visual children only.
        return visualChild(root, QLatin1String(name));
    }
    static QQuickItem* visualChild(QQuickItem* under, QLatin1String name)
    {
        for (QQuickItem* child : under->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem* found = visualChild(child, name))
                return found;
        }
        return nullptr;
    }
    // Every item of that name under `under` (itself included), rows built
    // by views included, in tree order.
    static QList<QQuickItem*> visualChildren(QQuickItem* under, const QString& name)
    {
        QList<QQuickItem*> found;
        if (!under)
            return found;
        if (under->objectName() == name)
            found.append(under);
        for (QQuickItem* child : under->childItems())
            found.append(visualChildren(child, name));
        return found;
    }
    // The first block of a reply's Markdown that lies within `list` but is
    // not drawn (a block kept in its place but hidden, or laid out but blank
    // in the window's picture, reads as an empty bubble), said in words;
    // empty when every block on screen is drawn.
    static QString hiddenReplyBlocks(QQuickItem* list)
    {
        QImage shot;
        const int count = list->property("count").toInt();
        for (int index = 0; index < count; ++index) {
            QQuickItem* row = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, index));
            if (!row || !row->isVisible())
                continue;
            // A block's place on screen holds its built view (a block is
            // built only near the screen).
            for (QQuickItem* slot : visualChildren(row, QStringLiteral("replyBlock"))) {
                const QRectF rect = list->mapRectFromItem(slot, QRectF(0, 0, slot->width(), slot->height()));
                if (rect.bottom() < 0 || rect.top() > list->height() || rect.height() <= 0 || !slot->isVisible())
                    continue;
                const QList<QQuickItem*> loaders = slot->childItems();
                if (loaders.isEmpty() || loaders.first()->childItems().isEmpty())
                    return QStringLiteral("row %1: a block's place on screen at %2..%3 holds nothing built")
                        .arg(index).arg(rect.top()).arg(rect.bottom());
            }
            for (QQuickItem* text : visualChildren(row, QStringLiteral("replyText"))) {
                const QRectF rect = list->mapRectFromItem(text, QRectF(0, 0, text->width(), text->height()));
                if (rect.bottom() < 0 || rect.top() > list->height() || rect.height() <= 0)
                    continue;
                if (!text->isVisible())
                    return QStringLiteral("row %1: a block on screen at %2..%3 is not drawn").arg(index).arg(rect.top()).arg(rect.bottom());
                if (text->property("text").toString().trimmed().isEmpty() || text->property("lineCount").toInt() < 1)
                    return QStringLiteral("row %1: a block on screen at %2..%3 shows no text").arg(index).arg(rect.top()).arg(rect.bottom());
                // What the window shows there: a text laid out but never
                // painted reads as an empty bubble just the same.
                if (shot.isNull())
                    shot = list->window()->grabWindow();
                if (!inked(shot, list, text))
                    return QStringLiteral("row %1: a block on screen at %2..%3 is blank in the window").arg(index).arg(rect.top()).arg(rect.bottom());
            }
        }
        return {};
    }

    // Whether the part of `text` within `list` that holds a line or more
    // shows ink in the window's picture: pixels far from its background
    // (the most common colour there). Too small a part says yes.
    static bool inked(const QImage& shot, QQuickItem* list, QQuickItem* text)
    {
        const QRectF inList = QRectF(0, 0, list->width(), list->height())
                                  .intersected(list->mapRectFromItem(text, QRectF(0, 0, text->width(), text->height())));
        const qreal line = 2.0 * text->property("font").value<QFont>().pixelSize();
        if (inList.height() < std::max<qreal>(line, 24) || inList.width() < 24)
            return true;
        const qreal scale = shot.width() / list->window()->width();
        const QRect area = QRectF(list->mapToScene(inList.topLeft()) * scale, inList.size() * scale)
                               .toAlignedRect().intersected(shot.rect());
        QHash<QRgb, int> counts;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                ++counts[shot.pixel(x, y) | 0xff000000u];
        QRgb background = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most) {
                most = it.value();
                background = it.key();
            }
        }
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            const int distance = std::abs(qRed(it.key()) - qRed(background)) + std::abs(qGreen(it.key()) - qGreen(background))
                                 + std::abs(qBlue(it.key()) - qBlue(background));
            if (distance > 200)
                return true;
        }
        return false;
    }
    QString text(const char* name) const { return item(name) ? item(name)->property("text").toString() : QString(); }
    bool visible(const char* name) const { return item(name) && item(name)->isVisible(); }
    // Shown and laid out where a click finds it (ItemPlaces).
    bool settled(const char* name) const { return visible(name) && places.settled(item(name), QLatin1String(name)); }
    bool enabled(const char* name) const { return item(name) && item(name)->isEnabled(); }
    void click(const char* name) const { QMetaObject::invokeMethod(item(name), "clicked"); }
    // Focuses a text field and types into it key by key, as a person does.
    void typeKeys(const char* name, const QString& text)
    {
        if (QQuickItem* field = item(name))
            field->forceActiveFocus();
        for (QChar character : text)
            QTest::keyClick(&view, character.toLatin1());
    }
    // Types into a text field and leaves it, as a person committing it.
    void type(const char* name, const QString& text) const
    {
        if (QQuickItem* field = item(name)) {
            field->setProperty("text", text);
            QMetaObject::invokeMethod(field, "editingFinished");
        }
    }
};
