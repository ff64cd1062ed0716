#pragma once

#include "core/ComponentError.h"
#include "assistant/UserProfileStore.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <mutex>
#include <optional>

class PrivacyRegistry;

// The six sections of "memories.md", each under the heading "## " + its title.
enum class UserProfileSection { identity, projects, preferences, people, facts, events };

// "Who the user is", "Current projects", "Preferences", "People", "Facts",
// "Recent events".
QString userProfileSectionTitle(UserProfileSection section);
const std::array<UserProfileSection, 6>& allUserProfileSections();

enum class UserProfileErrorCode {
    writeFailed,
    needleTooShort,  // a forget text shorter than the minimum
};

// What a forget found, and whether it removed it.
struct UserProfileForgetResult {
    QStringList matched;             // the entries that contain the text
    bool needsConfirmation = false;  // too many to remove unasked: nothing removed
    bool removed() const { return !needsConfirmation && !matched.isEmpty(); }
};

class UserProfileError : public ComponentError<UserProfileErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The agent soul ("soul.md") and the user memories ("memories.md") in one
// folder: both plain UTF-8 Markdown that people may edit, written
// atomically, and held in memory once read. Facts are filed as bullets
// ("- fact") under their section's heading. Every public method takes the
// one lock for its whole body, so the store may be used from any thread.
class UserProfileFileStore : public UserProfileStore {
public:
    // Creates the folder (a failure shows in the first write). Without a
    // privacy registry nothing counts as incognito.
    explicit UserProfileFileStore(QString directory, const PrivacyRegistry* privacy = nullptr);

    static QString defaultSoul();
    static QString defaultMemories();

    QString soulPath() const { return m_directory + QStringLiteral("/soul.md"); }
    QString memoriesPath() const { return m_directory + QStringLiteral("/memories.md"); }

    // Writes each default whose file is absent, then reloads both. Throws
    // UserProfileError.
    void bootstrap();

    bool isLoaded() const override;
    // Reads both files; one that cannot be read or is not UTF-8 reads as "".
    void reload() override;
    QString soulCache() const override;
    QString memoriesCache() const override;
    // The caches, read first when not loaded yet.
    QString soul();
    QString memories();

    // Files the fact, sanitised (one line, at most 300 characters,
    // credentials redacted), under the section unless it is blank or
    // already there (any letter case). Nothing is filed from a private
    // conversation: the one the fact came from when given, else the one
    // open now. Keeps the last 20 recent events. Throws UserProfileError;
    // the cache then stays as it was.
    void append(const QString& fact, UserProfileSection section,
                const std::optional<QUuid>& sourceConversation = std::nullopt);
    // Drops every bullet whose entry contains the text (any letter case),
    // in every section. A text shorter than kMinimumForgetLength throws
    // needleTooShort; more than kUnconfirmedForgetLimit matches are only
    // listed until `confirmed`. Throws UserProfileError.
    UserProfileForgetResult forget(const QString& text, bool confirmed = false);

    static constexpr qsizetype kMinimumForgetLength = 3;
    static constexpr qsizetype kUnconfirmedForgetLimit = 3;
    void saveSoul(const QString& text);
    void saveMemories(const QString& text);
    void resetSoul();
    // The editors' saves: write `text` unless the file no longer holds
    // `readText`, what the editor read and the person edited (memory
    // extraction may have rewritten it meanwhile). Then nothing is written
    // and the file's present text comes back. Throws UserProfileError.
    std::optional<QString> saveSoulIfUnchanged(const QString& text, const QString& readText);
    std::optional<QString> saveMemoriesIfUnchanged(const QString& text, const QString& readText);

private:
    void reloadLocked();
    void write(const QString& path, const QString& text);
    std::optional<QString> saveIfUnchanged(const QString& path, QString& cache, const QString& text,
                                           const QString& readText);

    mutable std::mutex m_lock;
    const QString m_directory;
    const PrivacyRegistry* m_privacy;
    QString m_soulCache;
    QString m_memoriesCache;
    bool m_loaded = false;
};
