#include "conversation/TurnSoFarStore.h"

#include "conversation/ConversationFile.h"
#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "core/Logging.h"

#include <QDir>
#include <QFile>

TurnSoFarStore::TurnSoFarStore(QString dir) : m_dir(std::move(dir))
{
    // A failure shows up in the writes. What streamed is the person's words:
    // for the owner only, as the conversations are.
    QDir().mkpath(m_dir);
    restrictToOwner(m_dir);
}

QString TurnSoFarStore::filePath(const QUuid& conversationID) const
{
    return QDir(m_dir).filePath(conversationFileName(conversationID));
}

bool TurnSoFarStore::write(const QUuid& conversationID, const QByteArray& bytes)
{
    std::lock_guard guard(m_lock);
    if (m_forgotten.contains(conversationID))
        return false;
    QString error;
    if (!writeFileAtomically(filePath(conversationID), bytes, &error)) {
        // Without it a kill loses what streamed since the last one; the turn goes on.
        qCWarning(lcStorage).noquote() << "TurnSoFarStore: what a turn has so far could not be kept —" << error;
        return false;
    }
    return true;
}

void TurnSoFarStore::remove(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    QFile::remove(filePath(conversationID));
}

void TurnSoFarStore::removeStaleTemporaries()
{
    removeStaleWriteTemporaries(m_dir, conversationFileNamePattern());
}

QCoro::Task<bool> TurnSoFarStore::forgetConversation(QUuid conversationID)
{
    std::lock_guard guard(m_lock);
    // Ids are never given out twice: nothing of it is written again.
    m_forgotten.insert(conversationID);
    const QString path = filePath(conversationID);
    co_return QFile::remove(path) || !QFile::exists(path);
}
