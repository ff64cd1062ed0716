/*
 * Keeps the two learned texts behind one mutex and hands out copies made under the lock, so a
 * reader's text stays whole while another thread sets a new one. Each text is set independently.
 */
#include "assistant/LearnedPromptTexts.h"

LearnedPromptTexts& LearnedPromptTexts::shared()
{
    static LearnedPromptTexts texts;
    return texts;
}

std::optional<QString> LearnedPromptTexts::skillCatalog() const
{
    std::lock_guard guard(m_lock);
    return m_skillCatalog;
}

void LearnedPromptTexts::setSkillCatalog(std::optional<QString> text)
{
    std::lock_guard guard(m_lock);
    m_skillCatalog = std::move(text);
}

std::optional<QString> LearnedPromptTexts::recentLessons() const
{
    std::lock_guard guard(m_lock);
    return m_recentLessons;
}

void LearnedPromptTexts::setRecentLessons(std::optional<QString> text)
{
    std::lock_guard guard(m_lock);
    m_recentLessons = std::move(text);
}
