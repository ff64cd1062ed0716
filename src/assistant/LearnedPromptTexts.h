#pragma once

#include <QString>

#include <mutex>
#include <optional>

// The two texts self-learning keeps for the system prompt: the catalogue of
// learned skills and the latest lessons from backtracking. Both are absent
// until first set; every prompt build reads the latest values. One holder
// serves the process.
class LearnedPromptTexts {
public:
    LearnedPromptTexts() = default;
    LearnedPromptTexts(const LearnedPromptTexts&) = delete;
    LearnedPromptTexts& operator=(const LearnedPromptTexts&) = delete;

    static LearnedPromptTexts& shared();

    std::optional<QString> skillCatalog() const;
    void setSkillCatalog(std::optional<QString> text);
    // "- " + lesson per line.
    std::optional<QString> recentLessons() const;
    void setRecentLessons(std::optional<QString> text);

private:
    mutable std::mutex m_lock;
    std::optional<QString> m_skillCatalog;
    std::optional<QString> m_recentLessons;
};
