#pragma once

#include "core/ComponentError.h"
#include "assistant/UserProfileStore.h"
#include "storage/ConversationKeyedStore.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <mutex>
#include <optional>
#include <utility>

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
    unreadableFile,  // the file did not read whole: the app leaves it as it is
    full,            // the memories hold as much as a fact may grow them to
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
// People edit the files while the app runs: every read of the texts (the
// prompt's, the tool's, a remember's or forget's) first reads again a file
// whose size, time or identity changed on disk since it was last read.
//
// A hand edit may leave a file that is not UTF-8 or cannot be read. Such a
// file is read as far as it goes (bad bytes as U+FFFD), logged, reported
// by fileProblem, and never rewritten by the app: "remember" and "forget"
// refuse with unreadableFile. Only the person's own save from the editor
// replaces it, after its original bytes are copied aside
// (undecodableCopyPath).
//
// A "Recent events" line records a turn of one conversation: which one is
// kept beside the file, in "recent-events.json" (the conversation's id and
// a digest of the line, never its words), so the file stays as people and
// the reader know it. A deleted conversation's lines go with it; facts,
// whoever saved them, stay.
class UserProfileFileStore : public UserProfileStore, public ConversationKeyedStore {
public:
    // Creates the folder (a failure shows in the first write). Without a
    // privacy registry nothing counts as incognito.
    explicit UserProfileFileStore(QString directory, const PrivacyRegistry* privacy = nullptr);

    static QString defaultSoul();
    static QString defaultMemories();

    const QString& directory() const { return m_directory; }
    QString soulPath() const { return m_directory + QStringLiteral("/soul.md"); }
    QString memoriesPath() const { return m_directory + QStringLiteral("/memories.md"); }
    QString eventSourcesPath() const { return m_directory + QStringLiteral("/recent-events.json"); }

    // Writes each default whose file is absent, then reloads both. Throws
    // UserProfileError.
    void bootstrap();

    bool isLoaded() const;
    // Reads both files; one that is not UTF-8 reads with U+FFFD for its bad
    // bytes, one that cannot be opened as "".
    void reload();
    QString soulCache() const;
    QString memoriesCache() const;
    UserProfileTexts currentTexts() override;
    UserProfileTexts lastReadTexts() const override;
    // The texts, each read again first when its file changed on disk.
    QString soul();
    QString memories();
    // What is wrong with a file that exists but did not read whole, for
    // the log and the settings window; nothing when it is fine.
    std::optional<QString> soulProblem() const;
    std::optional<QString> memoriesProblem() const;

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

    // ConversationKeyedStore: the conversation's "Recent events" lines.
    // False while the file does not read whole (it is left as it is, and
    // the delete tries again at the next start).
    QString keyedStoreName() const override { return QStringLiteral("The user memories' recent events"); }
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override;
    // The same, in the caller's thread.
    bool forgetEventsOf(const QUuid& conversationID);

    // The memories go into the system prompt of every model call, and a
    // block's calls can file facts of their own without end: a fact that
    // would grow them past this many characters is refused (full).
    static constexpr qsizetype kMemoriesCharacterLimit = 64 << 10;
    static constexpr qsizetype kMinimumForgetLength = 3;
    static constexpr qsizetype kUnconfirmedForgetLimit = 3;
    // The person's saves (and the soul's reset): a file that did not read
    // whole is copied aside first; when the copy fails nothing is written.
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
    // What tells one state of a file on disk from another without reading
    // it; a missing file has none.
    struct FileStamp {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static std::optional<FileStamp> stampOf(const QString& path);

    // One file as last read, and the stamp it had then.
    struct ProfileFile {
        QString text;
        std::optional<QString> problem;
        std::optional<FileStamp> stamp;
    };

    void reloadLocked();
    // Reads again each file whose stamp changed (both when none was read).
    void refreshLocked();
    void readLocked(const QString& path, ProfileFile& file);
    void write(const QString& path, const QString& text);
    // Throws unreadableFile when the memories file did not read whole.
    void requireReadableMemories() const;
    // The person's save of one file: its original kept aside first when it
    // did not read whole.
    void saveByPerson(const QString& path, ProfileFile& file, const QString& text);
    std::optional<QString> saveIfUnchanged(const QString& path, ProfileFile& file, const QString& text,
                                           const QString& readText);
    // Which conversation each recent event came from, by the digest of its
    // entry; the entries are those the section keeps.
    using EventSources = QList<std::pair<QByteArray, QUuid>>;
    EventSources readEventSources() const;
    void writeEventSources(const EventSources& sources) const;
    static QByteArray entryDigest(const QString& entry);

    mutable std::mutex m_lock;
    const QString m_directory;
    const PrivacyRegistry* m_privacy;
    ProfileFile m_soul;
    ProfileFile m_memories;
    bool m_loaded = false;
};
