#pragma once

#include "skills/SkillManifest.h"

#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

// Keeps each skill as a folder of files under its base folder ("v2/Skills"
// of the data folder): <category>/<id>/ with "manifest.json" and
// "SKILL.md", or <id>/ for a manifest without a category. For now it only
// saves; saves run one at a time on the store's own worker.
class SkillStore {
public:
    // `baseDir` empty: "v2/Skills" of the data folder.
    explicit SkillStore(QString baseDir = {});
    ~SkillStore();
    SkillStore(const SkillStore&) = delete;
    SkillStore& operator=(const SkillStore&) = delete;

    QString baseDir() const { return m_baseDir; }
    // The folder for a skill, made when missing.
    QString skillFolder(const QString& id, const std::optional<QString>& category) const;

    // Writes "manifest.json" (indented, sorted keys) and then "SKILL.md",
    // each atomically; throws std::runtime_error naming the file when
    // either write fails. Runs on the calling thread.
    void save(const SkillManifest& manifest, const QString& body) const;
    // The same on the store's worker; throws what save throws.
    QCoro::Task<void> saveAsync(SkillManifest manifest, QString body);

private:
    QString m_baseDir;
    QThreadPool m_worker;  // one thread: saves run in call order
};
