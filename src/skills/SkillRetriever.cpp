/*
 * Builds the list of skills for the system prompt, caches it and hands it over. A catalogue is
 * read through the store asynchronously, so the skills can change while the reading is under way;
 * the generation counter, noted before each wait and compared after it, tells whether that
 * happened. invalidateCatalog is the one place that raises it, so it has to run after each change
 * of the skills or an old text stays cached.
 */
#include "skills/SkillRetriever.h"

#include "assistant/LearnedPromptTexts.h"
#include "skills/SkillStore.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// The first `count` characters as a person counts them (code points).
QString firstCharacters(const QString& text, qsizetype count)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= count)
        return text;
    // Cutting by code points keeps a character outside the 16-bit range, such as an emoji, from
    // being split in half.
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), count);
}

} // namespace

SkillRetriever::SkillRetriever(std::shared_ptr<SkillStore> store) : m_store(std::move(store)) {}

QString SkillRetriever::catalogText(QList<SkillManifest> manifests)
{
    if (manifests.isEmpty())
        return {};
    // Names compare by code point, since QString's own order goes by UTF-16 units and would put an
    // emoji before U+FF01. Equal names keep the order of the listing.
    std::stable_sort(manifests.begin(), manifests.end(),
                     [](const SkillManifest& a, const SkillManifest& b) { return a.name.toUcs4() < b.name.toUcs4(); });
    QStringList lines{u"## Available Skills (call `skill_view <name>` for full details)"_s};
    for (const SkillManifest& manifest : manifests) {
        // mid takes what there is when a skill has fewer than three keywords; with none the line
        // ends in "[]". A skill "pdf" with keywords a, b, c, d ends in "[a, b, c]".
        lines.append(u"- "_s + manifest.name + u": "_s + firstCharacters(manifest.description, 60) + u" ["_s
                     + manifest.keywords.mid(0, 3).join(u", "_s) + u"]"_s);
    }
    return lines.join(u'\n');
}

QCoro::Task<QString> SkillRetriever::catalog()
{
    // An empty text is cached too, so having no skills does not cause a new listing on each call.
    if (m_catalogCache) {
        QString cached = *m_catalogCache;
        co_return cached;
    }
    const quint64 generation = m_generation;
    auto listing = m_store->loadAllManifestsAsync();
    QList<SkillManifest> manifests = co_await listing;
    if (m_offered)
        manifests.removeIf([&](const SkillManifest& manifest) { return !m_offered(manifest.id); });
    QString text = catalogText(manifests);
    // The skills changed while the listing was read: a newer build caches.
    if (generation == m_generation) {
        m_catalogCache = text;
        if (!text.isEmpty())
            m_catalogBuiltAt = QDateTime::currentDateTimeUtc();
    }
    // A text built from an outdated listing is still returned to the caller; publish makes its own
    // check before showing it.
    co_return text;
}

void SkillRetriever::invalidateCatalog()
{
    ++m_generation;
    m_catalogCache.reset();
    m_catalogBuiltAt.reset();
}

QCoro::Task<void> SkillRetriever::publish(bool afterChange)
{
    if (afterChange)
        invalidateCatalog();
    // Taken after the invalidation above, or this call would mistake its own change for a later
    // one. If a start run notes 0 and a change then raises the count to 1, the start run finds 0
    // against 1 and shows nothing.
    const quint64 generation = m_generation;
    auto building = catalog();
    const QString text = co_await building;
    // Two publishes in flight (at start, and after the skills loaded) may
    // end in either order: only the one of the latest change is shown.
    if (generation != m_generation)
        co_return;
    // After a change an empty text is passed on as well, so that deleting the last skill clears
    // the old catalogue from the prompt.
    if (afterChange || !text.isEmpty())
        LearnedPromptTexts::shared().setSkillCatalog(text);
}

QCoro::Task<void> publishSkillCatalog(std::shared_ptr<SkillRetriever> retriever, bool afterChange)
{
    // publish itself holds only a plain this pointer; the shared pointer taken by value lives in
    // this coroutine's frame and keeps the retriever in place across the wait.
    auto publishing = retriever->publish(afterChange);
    co_await publishing;
}
