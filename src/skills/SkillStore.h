#pragma once

#include "core/ComponentError.h"
#include "skills/SkillRecords.h"

#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

enum class SkillStoreErrorCode {
    versionNotFound,  // "Skill version '<v>' not found"
    invalidSkill,     // an id, version or name that cannot name a folder or file
    writeFailed,      // a folder or file could not be written
};

class SkillStoreError : public ComponentError<SkillStoreErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Keeps each skill as a folder of files under its base folder ("v2/Skills"
// of the data folder): <category>/<id>/ with "manifest.json", "SKILL.md",
// "versions/<version>.json" and "evals/cases.json" / "evals/results.json";
// <id>/ directly under the base folder for a manifest without a category,
// filed into its category at the next start.
//
// Ids must be UUIDs and versions dotted numbers, so that nothing a model
// wrote can name a path outside the base folder; lookups never create
// folders. Flat folders are filed when the store is built. The plain
// methods run on the calling thread; the *Async forms run on the store's
// one worker, one at a time in call order.
class SkillStore {
public:
    // `baseDir` empty: "v2/Skills" of the data folder.
    explicit SkillStore(QString baseDir = {});
    ~SkillStore();
    SkillStore(const SkillStore&) = delete;
    SkillStore& operator=(const SkillStore&) = delete;

    QString baseDir() const { return m_baseDir; }

    // The category names, in the order their keywords are tried, and
    // "general" last.
    static const QStringList& categories();
    // The category whose keyword first occurs in the keywords, name and
    // description (lower-cased substrings); "general" when none does.
    static QString inferCategory(const SkillManifest& manifest);
    // A 36-character hyphenated UUID text.
    static bool isSkillID(const QString& id);

    // Moves flat folders whose manifest has no category into the category
    // folder, named by the id, writing the category into the manifest.
    void scanSkillFolders();
    // The folder of the skill: in a category folder, else directly under
    // the base folder; nothing when the id is not a UUID or no folder of
    // it holds a manifest. Creates nothing.
    std::optional<QString> skillDirectory(const QString& id) const;

    // Writes "manifest.json" and then "SKILL.md", each atomically, into the
    // skill's folder (created); a category that is not listed becomes
    // "general". A manifest file there that did not decode is copied aside
    // first. Returns the manifest as written. Throws SkillStoreError.
    SkillManifest save(const SkillManifest& manifest, const QString& body);
    // Adds the child to the parent's childSkillIDs; failures pass.
    void linkChild(const QString& parentID, const QString& childID);
    // Every manifest that decodes, in flat folders and category folders;
    // one that does not is logged with its file and what failed.
    QList<SkillManifest> loadAllManifests() const;
    // Removes the skill's folder; failures pass.
    void delete_(const QString& id);
    std::optional<QString> readBody(const QString& id) const;

    void saveVersion(const SkillVersion& version, const QString& id);
    // Oldest first by createdAt.
    QList<SkillVersion> loadVersions(const QString& id) const;
    // Saves the manifest and body of the stored version; throws
    // SkillStoreError versionNotFound when none has the text.
    void restoreVersion(const QString& id, const QString& version);

    void saveEvalCases(const QString& id, const QList<SkillTestCase>& cases);
    // The cases of "evals/cases.json"; empty when missing or undecodable.
    QList<SkillTestCase> loadEvalCases(const QString& id) const;
    void saveBenchmark(const QString& id, const SkillBenchmark& benchmark);

    QCoro::Task<SkillManifest> saveAsync(SkillManifest manifest, QString body);
    QCoro::Task<QList<SkillManifest>> loadAllManifestsAsync();
    QCoro::Task<std::optional<QString>> readBodyAsync(QString id);
    QCoro::Task<QList<SkillTestCase>> loadEvalCasesAsync(QString id);
    QCoro::Task<void> saveVersionAsync(SkillVersion version, QString id);
    QCoro::Task<void> saveBenchmarkAsync(QString id, SkillBenchmark benchmark);
    QCoro::Task<void> deleteAsync(QString id);
    // Any other work, on the worker; throws what it throws.
    QCoro::Task<void> onWorker(std::function<void()> work);

private:
    QString folderFor(const QString& id, const std::optional<QString>& category) const;
    // "versions" or "evals" of a stored skill, made when missing; throws
    // SkillStoreError for an id that is not a UUID or not stored.
    QString makeSkillSubfolder(const QString& id, const QString& name) const;
    void writeManifest(const QString& folder, const SkillManifest& manifest) const;

    QString m_baseDir;
    QThreadPool m_worker;  // one thread: operations run in call order
};
