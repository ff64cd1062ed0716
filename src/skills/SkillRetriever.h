#pragma once

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class SkillStore;
struct SkillManifest;

// The catalogue of stored skills for the system prompt: a header and one
// line per skill (name, the start of its description, its first keywords),
// built from the store and kept until invalidated. Main thread.
class SkillRetriever {
public:
    explicit SkillRetriever(std::shared_ptr<SkillStore> store);

    // Only the skills this says are offered (by id) are listed; all stored
    // ones without it.
    void setOffered(std::function<bool(const QString& id)> offered) { m_offered = std::move(offered); }

    QCoro::Task<QString> catalog();
    void invalidateCatalog();
    // Builds the catalogue and hands it to the system prompt
    // (LearnedPromptTexts): at start only when it is not empty, after a
    // change of the skills (invalidating first) whatever it is.
    QCoro::Task<void> publish(bool afterChange);
    std::optional<QDateTime> catalogBuiltAt() const { return m_catalogBuiltAt; }

    // The text for these manifests, sorted by name; empty for none.
    static QString catalogText(QList<SkillManifest> manifests);

private:
    std::shared_ptr<SkillStore> m_store;
    std::function<bool(const QString& id)> m_offered;
    std::optional<QString> m_catalogCache;
    std::optional<QDateTime> m_catalogBuiltAt;
    // Counts invalidations: a catalogue built from a listing older than the
    // last change is neither kept nor published.
    quint64 m_generation = 0;
};

// SkillRetriever::publish, keeping the retriever (and its store) alive
// until the catalogue is built: for a detached run.
QCoro::Task<void> publishSkillCatalog(std::shared_ptr<SkillRetriever> retriever, bool afterChange);
