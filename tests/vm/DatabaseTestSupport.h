#pragma once

#include "AwaitTask.h"

#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/PrivacyRegistry.h"
#include "storage/SqliteDatabase.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

// What the database app's tests share: calls of its tools, and the edit
// history over a real agent database with the app as its restorer.
namespace DatabaseTestSupport {

using namespace Qt::StringLiterals;

inline QString uniqueName(const QString& stem)
{
    return stem + uuidText(QUuid::createUuid()).left(8);
}

inline ToolCall dbCall(const QString& tool, const QHash<QString, QString>& arguments = {})
{
    ToolCall call{u"call-db"_s, tool, {}};
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
        call.arguments.insert(it.key(), ToolValue::string(it.value()));
    return call;
}

// A home file some other program keeps: a table of one secret row, in the
// rollback journal mode such programs mostly use.
inline void makeForeignDatabase(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    SqliteDatabase db(path, {.writeAheadLog = false, .restrictToOwner = false});
    db.execute(u"CREATE TABLE secrets(name TEXT, value TEXT); INSERT INTO secrets VALUES ('token', 'hunter2-xyz')"_s);
}

// A CSV file of `bytes` in the home folder, under a name of its own.
inline QString homeCsvFile(const QString& stem, const QByteArray& bytes)
{
    const QString path = QDir::home().filePath(uniqueName(stem) + u".csv"_s);
    QFile csv(path);
    if (!csv.open(QIODevice::WriteOnly) || csv.write(bytes) != bytes.size())
        return {};
    return path;
}

inline ToolResultPayload runDb(VMDatabaseApp& app, const ToolCall& call)
{
    return awaitTask(app.execute(call, CancelToken()));
}

// The edit history over a real agent database, with the database app as
// its restorer.
struct HistoryFixture {
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEditSnapshotStore> store;
    std::unique_ptr<EditSnapshotCapture> capture;
    std::unique_ptr<VMHistoryApp> history;

    explicit HistoryFixture(const std::shared_ptr<VMDatabaseApp>& app)
    {
        store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(folder.path()).filePath(u"agent.db"_s)), privacy);
        capture = std::make_unique<EditSnapshotCapture>(store, nullptr, privacy);
        history = std::make_unique<VMHistoryApp>(store, capture.get(), nullptr);
        app->setSnapshotCapture(capture.get());
        history->addRestorer(app);
    }

    // The history's list once the newest record has landed in it (the
    // store records off the window's thread).
    const QList<EditSnapshot>& snapshots()
    {
        const QList<EditSnapshot> newest = store->snapshots(std::nullopt, 1);
        waitUntil([&] {
            return newest.isEmpty() || (!history->snapshots().isEmpty() && history->snapshots().first().id == newest.first().id);
        }, "the history to show the newest record");
        return history->snapshots();
    }

    int count() { return int(snapshots().size()); }

    void revert(const QString& id, bool toBefore = true)
    {
        awaitTask(history->revertToSnapshot(*store->snapshot(id), toBefore));
    }
};

}  // namespace DatabaseTestSupport
