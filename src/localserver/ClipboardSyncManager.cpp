#include "localserver/ClipboardSyncManager.h"

#include "core/SecretRedaction.h"
#include "vm/desktop/VMState.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

ClipboardSyncManager::ClipboardSyncManager(QClipboard* clipboard, QObject* parent)
    : QObject(parent), m_clipboard(clipboard ? clipboard : QGuiApplication::clipboard())
{
    // Every change of the desktop's clipboard counts, ours included; our
    // own writes move the recorded count along with them.
    connect(m_clipboard, &QClipboard::dataChanged, this, [this] { ++m_hostChangeCount; });
    m_lastHostChangeCount = m_hostChangeCount;
    m_timer.setInterval(kPollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ClipboardSyncManager::poll);
}

void ClipboardSyncManager::setEnabled(bool enabled)
{
    m_isEnabled = enabled;
    startPolling();
}

void ClipboardSyncManager::attach(VMState* vmState)
{
    m_vmState = vmState;
    m_lastVMText = vmState ? vmState->clipboard().text : QString();
    m_lastHostChangeCount = m_hostChangeCount;
    startPolling();
}

void ClipboardSyncManager::startPolling()
{
    m_timer.stop();
    if (m_isEnabled)
        m_timer.start();
}

bool ClipboardSyncManager::isMarkedSecret(const QMimeData* data)
{
    return data && data->hasFormat(kPasswordHintFormat)
           && data->data(kPasswordHintFormat).trimmed() == QByteArrayLiteral("secret");
}

void ClipboardSyncManager::poll()
{
    if (!m_vmState || !m_isEnabled)
        return;
    // Nothing goes to the guest before the keyring's secrets are known; a
    // change meanwhile is taken at the first poll after.
    if (!SecretRedaction::knownSecretsAreLoaded())
        return;
    if (m_hostChangeCount == m_lastHostChangeCount) {
        const QString vmText = m_vmState->clipboard().text;
        if (vmText != m_lastVMText && !vmText.isEmpty()) {
            m_lastVMText = vmText;
            m_clipboard->setText(vmText);
            m_lastHostChangeCount = m_hostChangeCount;
        }
        return;
    }
    m_lastHostChangeCount = m_hostChangeCount;
    const QMimeData* data = m_clipboard->mimeData();
    if (!data || !data->hasText() || isMarkedSecret(data))
        return;
    const QString text = data->text();
    // Empty, or our own write coming back (its notice may come late).
    if (text.isEmpty() || text == m_lastVMText)
        return;
    m_vmState->setClipboard(text, QStringLiteral("host"));
    m_lastVMText = text;
}
