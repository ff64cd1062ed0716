#include "app/ReplyGraphicsRelease.h"

#include "chat/ChatViewModel.h"

#include <QQuickWindow>

#include <malloc.h>

ReplyGraphicsRelease::ReplyGraphicsRelease(QQuickWindow* window, ChatViewModel* chat)
    : QObject(window), m_window(window), m_chat(chat)
{
    connect(chat, &ChatViewModel::isProcessingChanged, this, &ReplyGraphicsRelease::turnStateChanged);
}

void ReplyGraphicsRelease::turnStateChanged()
{
    if (m_chat->isProcessing()) {
        m_turnRan = true;
        return;
    }
    if (!m_turnRan || !m_window)
        return;
    m_turnRan = false;
    m_window->releaseResources();
    // The renderer's threads free in arenas of their own, which glibc gives
    // back to the system only when asked.
    malloc_trim(0);
    ++m_releases;
    emit released();
}
