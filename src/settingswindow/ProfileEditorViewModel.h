#pragma once

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class TovimbleSettingsStore;
class UserProfileFileStore;

// The "Agent Soul & Memories" section: editors of "soul.md" and
// "memories.md" over the user-profile store, and the memory update mode.
// Every file operation runs on a worker; results come back to the main
// thread. Main thread only.
//
// Memory extraction rewrites "memories.md" while the editor is open. An
// editor remembers the text it read; a save writes only when the file
// still holds that text. Otherwise, and as soon as the folder shows the
// file changed, an editor with unsaved edits is marked changed on disk and
// offers to reload it or to keep the edits (overwrite); one without edits
// simply takes the new text.
class ProfileEditorViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    Q_PROPERTY(QString soulText READ soulText WRITE setSoulText NOTIFY textsChanged)
    Q_PROPERTY(QString memoriesText READ memoriesText WRITE setMemoriesText NOTIFY textsChanged)
    Q_PROPERTY(bool profileLoaded READ profileLoaded NOTIFY textsChanged)
    Q_PROPERTY(QString soulSavedText READ soulSavedText NOTIFY savedTimesChanged)
    Q_PROPERTY(QString memoriesSavedText READ memoriesSavedText NOTIFY savedTimesChanged)
    Q_PROPERTY(QString profileStatusMessage READ profileStatusMessage NOTIFY statusChanged)
    // A failed write, or empty.
    Q_PROPERTY(QString profileErrorMessage READ profileErrorMessage NOTIFY statusChanged)
    Q_PROPERTY(bool soulChangedOnDisk READ soulChangedOnDisk NOTIFY statusChanged)
    Q_PROPERTY(bool memoriesChangedOnDisk READ memoriesChangedOnDisk NOTIFY statusChanged)
    // Why a file did not read whole (not UTF-8, unreadable), or empty.
    Q_PROPERTY(QString soulFileProblem READ soulFileProblem NOTIFY statusChanged)
    Q_PROPERTY(QString memoriesFileProblem READ memoriesFileProblem NOTIFY statusChanged)
    // "Reset to default" asks first.
    Q_PROPERTY(bool confirmingSoulReset READ confirmingSoulReset NOTIFY statusChanged)
    Q_PROPERTY(int memoryUpdateMode READ memoryUpdateMode WRITE setMemoryUpdateMode NOTIFY memoryUpdateModeChanged)
    Q_PROPERTY(QString memoryUpdateDescription READ memoryUpdateDescription NOTIFY memoryUpdateModeChanged)
    Q_PROPERTY(QVariantList memoryUpdateOptions READ memoryUpdateOptions CONSTANT)
    Q_PROPERTY(bool hasStore READ hasStore CONSTANT)

public:
    enum class File { soul, memories };

    // Without a profile store the editors stay empty and nothing is written.
    ProfileEditorViewModel(TovimbleSettingsStore& settingsStore, std::shared_ptr<UserProfileFileStore> store,
                           QObject* parent = nullptr);
    ~ProfileEditorViewModel() override;

    QString soulText() const { return m_soul.text; }
    void setSoulText(const QString& text);
    QString memoriesText() const { return m_memories.text; }
    void setMemoriesText(const QString& text);
    bool profileLoaded() const { return m_profileLoaded; }
    QString soulSavedText() const { return savedText(m_soul.lastSaved); }
    QString memoriesSavedText() const { return savedText(m_memories.lastSaved); }
    QString profileStatusMessage() const { return m_statusMessage; }
    QString profileErrorMessage() const { return m_errorMessage; }
    bool soulChangedOnDisk() const { return m_soul.changedOnDisk; }
    bool memoriesChangedOnDisk() const { return m_memories.changedOnDisk; }
    QString soulFileProblem() const { return m_soul.problem; }
    QString memoriesFileProblem() const { return m_memories.problem; }
    bool confirmingSoulReset() const { return m_confirmingSoulReset; }
    int memoryUpdateMode() const;
    void setMemoryUpdateMode(int index);
    QString memoryUpdateDescription() const;
    static QVariantList memoryUpdateOptions();
    bool hasStore() const { return m_store != nullptr; }

    // "Saved 3 minutes ago"; empty for none.
    static QString savedText(const std::optional<QDateTime>& savedAt, const QDateTime& now = QDateTime::currentDateTime());

    // Reads both files into the editors (the first showing of the section,
    // and "Reload from disk").
    Q_INVOKABLE void loadProfileFiles();
    // Reads one file into its editor, dropping its unsaved edits.
    Q_INVOKABLE void reloadSoul() { reload(File::soul); }
    Q_INVOKABLE void reloadMemories() { reload(File::memories); }
    Q_INVOKABLE void saveSoulFile() { save(File::soul, false); }
    Q_INVOKABLE void saveMemoriesFile() { save(File::memories, false); }
    // Writes the editor's text over a file changed on disk.
    Q_INVOKABLE void overwriteSoulFile() { save(File::soul, true); }
    Q_INVOKABLE void overwriteMemoriesFile() { save(File::memories, true); }
    Q_INVOKABLE void requestSoulReset();
    Q_INVOKABLE void cancelSoulReset();
    Q_INVOKABLE void confirmSoulReset();
    Q_INVOKABLE void revealSoulFile();
    Q_INVOKABLE void revealMemoriesFile();

signals:
    void textsChanged();
    void savedTimesChanged();
    void statusChanged();
    void memoryUpdateModeChanged();

private:
    struct Editor {
        QString text;
        // What the file held when last read or written from here.
        QString readText;
        std::optional<QDateTime> lastSaved;
        bool changedOnDisk = false;
        QString problem;
        bool edited() const { return text != readText; }
    };

    Editor& editor(File file) { return file == File::soul ? m_soul : m_memories; }
    static QString fileName(File file);
    void reload(File file);
    void save(File file, bool overwrite);
    void checkForOutsideChanges();
    void setStatus(const QString& message, const QString& error);
    // The store's notes on both files, after a worker read or wrote them.
    void takeProblems(const std::optional<QString>& soul, const std::optional<QString>& memories);
    void watchFolder();

    TovimbleSettingsStore& m_settingsStore;
    std::shared_ptr<UserProfileFileStore> m_store;
    Editor m_soul;
    Editor m_memories;
    bool m_profileLoaded = false;
    bool m_confirmingSoulReset = false;
    QString m_statusMessage;
    QString m_errorMessage;
    QFileSystemWatcher m_watcher;
    // Several notices of one write are checked once.
    QTimer m_changeCheck;
    QTimer m_savedTimesTick;
};
