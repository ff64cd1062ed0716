#pragma once

#include <QObject>
#include <QPointer>

class ChatViewModel;
class QQuickWindow;

// Gives the window's graphics caches back once a turn has ended, finished
// or stopped: while a reply streams, the GPU renderer's batch buffers and
// glyph textures grow with every step of the text and outlive it (with
// Mesa's llvmpipe tens of MiB). Released, the next frame builds only what
// is on screen. Nothing is released while a turn runs, so streaming frames
// are never rebuilt from nothing.
class ReplyGraphicsRelease : public QObject {
    Q_OBJECT

public:
    ReplyGraphicsRelease(QQuickWindow* window, ChatViewModel* chat);

    int releases() const { return m_releases; }

signals:
    void released();

private:
    void turnStateChanged();

    QPointer<QQuickWindow> m_window;
    ChatViewModel* m_chat = nullptr;
    bool m_turnRan = false;
    int m_releases = 0;
};
