/*
 * Supplies the parts of a replay store that do not depend on how recordings are kept: index
 * headers, lookups and the export file. Reading is left to loadIndex() and load() of the
 * implementing class. The lookups load the whole index and filter it in memory, so they keep its
 * order. An export waits for the known secrets, loads the recording and then encodes it with
 * redaction.
 */
#include "assistant/ReplayStore.h"

#include "core/IsoDate.h"
#include "core/JsonFile.h"
#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"
#include "core/UuidText.h"

#include <QCoreApplication>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype kPreviewCharacters = 80;

} // namespace

ReplaySnapshotHeader ReplaySnapshotHeader::of(const ReplaySnapshot& snapshot)
{
    ReplaySnapshotHeader header;
    header.turnID = snapshot.turnID;
    header.conversationID = snapshot.conversationID;
    header.createdAt = snapshot.createdAt;
    // Trimmed before the cut, so leading blank lines do not use up the preview's characters.
    const QString message = snapshot.userMessage.trimmed();
    header.userMessagePreview = RedactedPreview::elided(message, kPreviewCharacters);
    header.modelName = snapshot.context.sanitizedSettings.effectiveModelName();
    header.toolCallCount = snapshot.recordedToolCalls.size();
    header.durationMs = snapshot.durationMs;
    return header;
}

// The id is taken by value because the coroutine may suspend; a reference could dangle by the time
// it resumes. The store itself must outlive the task.
QCoro::Task<QByteArray> ReplayStore::bundle(QUuid turnID)
{
    // A bundle is redacted with every secret the keyring holds.
    if (!SecretRedaction::knownSecretsAreLoaded())
        co_await SecretRedaction::whenKnownSecretsLoaded();
    QCoro::Task<ReplaySnapshot> loading = load(turnID);
    const ReplaySnapshot snapshot = co_await loading;
    co_return bundleBytes(snapshot);
}

QCoro::Task<std::optional<ReplaySnapshotHeader>> ReplayStore::findHeader(QString prefix)
{
    const QString wanted = prefix.toLower();
    QCoro::Task<QList<ReplaySnapshotHeader>> loading = loadIndex();
    const QList<ReplaySnapshotHeader> headers = co_await loading;
    for (const ReplaySnapshotHeader& header : headers) {
        // The first match wins, which is the newest because the index is sorted that way. An empty
        // prefix matches the first header.
        if (uuidText(header.turnID).toLower().startsWith(wanted))
            co_return header;
    }
    co_return std::nullopt;
}

QCoro::Task<QList<ReplaySnapshotHeader>> ReplayStore::headers(QUuid conversationID)
{
    QCoro::Task<QList<ReplaySnapshotHeader>> loading = loadIndex();
    const QList<ReplaySnapshotHeader> all = co_await loading;
    QList<ReplaySnapshotHeader> found;
    for (const ReplaySnapshotHeader& header : all) {
        if (header.conversationID == conversationID)
            found.append(header);
    }
    co_return found;
}

// Does not wait for the secrets to be loaded. bundle() does so beforehand; a direct caller has to
// see to it.
QByteArray ReplayStore::bundleBytes(const ReplaySnapshot& snapshot)
{
    return encodeJson(QJsonObject{
        {"bundleVersion"_L1, 1},
        {"exportedAt"_L1, isoDateStringWholeSeconds(QDateTime::currentDateTimeUtc())},
        {"tovimbleVersion"_L1, appVersion()},
        // The file leaves the app's keeping: every text of the recording
        // (the tools' uncut outputs too) goes through the shared rules.
        {"snapshot"_L1, SecretRedaction::redactedRecord(snapshot.toJson())},
    });
}

QString ReplayStore::appVersion()
{
    // The build number, when the build sets one, follows a "+" in the
    // application version ("1.2+7").
    const QString version = QCoreApplication::applicationVersion().trimmed();
    // Splits at the first plus: "1.2+7" stays as it is, "1.2" becomes "1.2+0", "+7" becomes
    // "dev+7" and an empty version becomes "dev+0".
    const qsizetype plus = version.indexOf(u'+');
    QString shortVersion = plus < 0 ? version : version.left(plus);
    QString build = plus < 0 ? QString() : version.mid(plus + 1);
    if (shortVersion.isEmpty())
        shortVersion = u"dev"_s;
    if (build.isEmpty())
        build = u"0"_s;
    return shortVersion + u'+' + build;
}
