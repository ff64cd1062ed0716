#include "vm/apps/VMNotesApp.h"

bool VMNotesApp::openDocument(const QString& path, const QString& content)
{
    if (m_isDirty && m_openDocPath != path) {
        m_pendingDocPath = path;
        m_pendingDocContent = content;
        emit pendingChanged();
        return false;
    }
    // The same document with edits keeps them: reading it again would lose
    // what was typed.
    if (m_isDirty)
        return true;
    show(path, content);
    return true;
}

void VMNotesApp::edit(const QString& content)
{
    if (content == m_openDocContent)
        return;
    m_openDocContent = content;
    m_isDirty = true;
    emit documentChanged();
}

void VMNotesApp::markSaved()
{
    if (!m_isDirty)
        return;
    m_isDirty = false;
    emit documentChanged();
}

void VMNotesApp::openPendingDocument()
{
    if (!m_pendingDocPath)
        return;
    const QString path = *m_pendingDocPath;
    const QString content = m_pendingDocContent;
    m_pendingDocPath.reset();
    m_pendingDocContent.clear();
    emit pendingChanged();
    show(path, content);
}

void VMNotesApp::dropPendingDocument()
{
    if (!m_pendingDocPath)
        return;
    m_pendingDocPath.reset();
    m_pendingDocContent.clear();
    emit pendingChanged();
}

void VMNotesApp::show(const QString& path, const QString& content)
{
    m_openDocPath = path;
    m_openDocContent = content;
    m_isDirty = false;
    emit documentChanged();
}
