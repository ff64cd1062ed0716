#include "skills/SkillStore.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"

#include "core/WorkerTask.h"

#include <QDir>

#include <stdexcept>

SkillStore::SkillStore(QString baseDir) : m_baseDir(std::move(baseDir))
{
    if (m_baseDir.isEmpty())
        m_baseDir = appSupportDirectory(QStringLiteral("v2/Skills"));
    m_worker.setMaxThreadCount(1);
}

SkillStore::~SkillStore()
{
    m_worker.waitForDone();
}

QString SkillStore::skillFolder(const QString& id, const std::optional<QString>& category) const
{
    const QString folder = category ? QDir(m_baseDir).filePath(*category + QLatin1Char('/') + id)
                                    : QDir(m_baseDir).filePath(id);
    QDir().mkpath(folder);
    return folder;
}

void SkillStore::save(const SkillManifest& manifest, const QString& body) const
{
    const QDir folder(skillFolder(manifest.id, manifest.category));
    QString error;
    if (!writeJsonFile(folder.filePath(QStringLiteral("manifest.json")), manifest.toJson(), &error))
        throw std::runtime_error(error.toStdString());
    if (!writeFileAtomically(folder.filePath(QStringLiteral("SKILL.md")), body.toUtf8(), &error))
        throw std::runtime_error(error.toStdString());
}

QCoro::Task<void> SkillStore::saveAsync(SkillManifest manifest, QString body)
{
    auto saving = runOnWorker(&m_worker, [this, manifest, body] { save(manifest, body); });
    co_await saving;
}
