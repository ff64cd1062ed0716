#include "assistant/ReplayStore.h"

#include "core/UuidText.h"

QCoro::Task<std::optional<ReplaySnapshotHeader>> ReplayStore::findHeader(QString prefix)
{
    const QString wanted = prefix.toLower();
    QCoro::Task<QList<ReplaySnapshotHeader>> loading = loadIndex();
    const QList<ReplaySnapshotHeader> headers = co_await loading;
    for (const ReplaySnapshotHeader& header : headers) {
        if (uuidText(header.turnID).toLower().startsWith(wanted))
            co_return header;
    }
    co_return std::nullopt;
}
