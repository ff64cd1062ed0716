#pragma once

#include "automation/WorkflowPattern.h"
#include "core/ComponentError.h"

#include <QHash>
#include <QSet>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <optional>

enum class WorkflowPatternStoreErrorCode {
    invalidPattern,  // an id that is not a UUID
    writeFailed,     // the file could not be written
};

class WorkflowPatternStoreError : public ComponentError<WorkflowPatternStoreErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The learned workflow patterns, one JSON file per pattern named by its id
// ("<UUID>.json") in the base folder ("v2/Workflows" of the data folder).
//
// Every operation runs on the store's one worker thread, one at a time in
// call order, so a lookup and the save that follows it cannot interleave
// with another turn's. The folder is read once, at the first lookup, and
// kept in memory; a lookup of one id reads that file again, so a pattern
// removed or spoiled on disk is dropped. Ids must be UUIDs: nothing else
// names a file. A file that does not decode is left alone, and copied
// aside before anything is written in its place. Nothing deletes patterns.
class WorkflowPatternStore {
public:
    // What recording a turn's sequence did.
    struct Recorded {
        WorkflowPattern pattern;  // as stored now
        bool created = false;     // a new pattern, not one more use of a stored one
    };

    explicit WorkflowPatternStore(QString baseDir);
    ~WorkflowPatternStore();
    WorkflowPatternStore(const WorkflowPatternStore&) = delete;
    WorkflowPatternStore& operator=(const WorkflowPatternStore&) = delete;

    QString baseDir() const { return m_baseDir; }
    QString filePath(const QString& id) const;
    static bool isPatternID(const QString& id);

    // Writes the pattern's file. Throws WorkflowPatternStoreError.
    QCoro::Task<void> save(WorkflowPattern pattern);
    // Nothing for an id that is not a UUID, a missing file or one that
    // does not decode.
    QCoro::Task<std::optional<WorkflowPattern>> load(QString id);
    // Every pattern, in the folder's listing order, then those saved since.
    QCoro::Task<QList<WorkflowPattern>> loadAll();
    QCoro::Task<QList<WorkflowPattern>> findByHash(QString hash);
    // One more use, now; nothing when the pattern is not stored. Throws
    // WorkflowPatternStoreError when the write fails.
    QCoro::Task<std::optional<WorkflowPattern>> recordUse(QString id);
    // One operation: one more use of the first pattern with the
    // candidate's hash, or the candidate saved as a new pattern. Nothing
    // when the matching pattern's file is gone. Throws what save throws.
    QCoro::Task<std::optional<Recorded>> recordOrCreate(WorkflowPattern candidate);

    // Claims the pattern for a promotion: false when it is not stored,
    // already promoted or being promoted.
    QCoro::Task<bool> beginPromotion(QString id);
    // Gives up the claim of a promotion that made no skill.
    QCoro::Task<void> endPromotion(QString id);
    // Records the skill made from the pattern and ends its promotion;
    // nothing happens when the pattern is not stored. Throws
    // WorkflowPatternStoreError when the write fails (the claim stays, so
    // no second skill is made from it).
    QCoro::Task<void> markPromoted(QString id, QString skillID);

private:
    template <class T, class F>
    QCoro::Task<T> onWorker(F work);
    void ensureLoaded();
    std::optional<WorkflowPattern> readPattern(const QString& id);
    std::optional<WorkflowPattern> recordUseNow(const QString& id);
    void write(const WorkflowPattern& pattern);

    QString m_baseDir;
    // Touched on the worker only.
    bool m_loaded = false;
    QStringList m_order;
    QHash<QString, WorkflowPattern> m_patterns;
    QSet<QString> m_promoting;
    QThreadPool m_worker;  // one thread: operations run in call order
};
