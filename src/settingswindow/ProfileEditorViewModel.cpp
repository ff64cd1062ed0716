/*
 * Edits two profile files, soul and memories, with the disk work done on worker threads and the
 * results applied back on this object's thread. For each file an editor keeps the text shown and
 * readText, the content last read from or written to disk; comparing them with the file tells a
 * user's edit from an outside change. loadProfileFiles has to finish before outside changes are
 * looked for. A normal save refuses to replace a file that has changed meanwhile, and the user
 * then reloads or saves with overwrite.
 */
#include "settingswindow/ProfileEditorViewModel.h"

#include "memory/UserProfileFileStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SettingsOptions.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QFuture>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

namespace {

// memoryUpdateDescription indexes this table by the current mode, so its rows must match
// allMemoryUpdateModes() in number and order.
constexpr std::array<SettingsOptionText, 3> kMemoryUpdateTexts{{
    {"Best quality (LLM extract)",
     "Runs a small LLM call after every turn to extract new facts. Best quality, costs extra tokens."},
    {"Hybrid (every 3 turns)",
     "Runs the extractor every 3 turns plus on-demand when the agent decides. Middle ground."},
    {"Token saver (tool only)",
     "Never auto-extracts. Only updates when the agent explicitly remembers something. Cheapest."},
}};

// What a worker did with one file.
struct ProfileFileOutcome {
    // Stays false both when saving was refused and when it failed; error tells the two apart.
    bool written = false;
    std::optional<QString> presentText;  // the file changed on disk: what it holds now
    QString text;                        // what was read (reset, reload)
    QString error;
    // Problems of both files are carried even when only one was handled, because takeProblems
    // replaces both at once.
    std::optional<QString> soulProblem;
    std::optional<QString> memoriesProblem;
};

struct ProfileTexts {
    QString soul;
    QString memories;
    std::optional<QString> soulProblem;
    std::optional<QString> memoriesProblem;
};

// Gathers on the worker everything the editors need, so the continuation does not have to ask the
// store again.
ProfileTexts profileTexts(const UserProfileFileStore& store)
{
    return ProfileTexts{store.soulCache(), store.memoriesCache(), store.soulProblem(), store.memoriesProblem()};
}

}  // namespace

ProfileEditorViewModel::ProfileEditorViewModel(TovimbleSettingsStore& settingsStore,
                                               std::shared_ptr<UserProfileFileStore> store, QObject* parent)
    : QObject(parent), m_settingsStore(settingsStore), m_store(std::move(store))
{
    // Fires for any change of the settings, not just of the mode; listeners simply read the same
    // mode again.
    connect(&m_settingsStore, &TovimbleSettingsStore::settingsChanged, this,
            &ProfileEditorViewModel::memoryUpdateModeChanged);
    // Starting a running timer restarts it, so a burst of folder events leads to one check: events
    // at 0, 50 and 100 ms give a single check at about 250 ms.
    m_changeCheck.setSingleShot(true);
    m_changeCheck.setInterval(150);
    connect(&m_changeCheck, &QTimer::timeout, this, &ProfileEditorViewModel::checkForOutsideChanges);
    // Refreshes the "Saved ... ago" texts. It is started by the first successful save or reset, as
    // there is nothing to count before.
    m_savedTimesTick.setInterval(10'000);
    connect(&m_savedTimesTick, &QTimer::timeout, this, &ProfileEditorViewModel::savedTimesChanged);
    watchFolder();
}

ProfileEditorViewModel::~ProfileEditorViewModel() = default;

void ProfileEditorViewModel::watchFolder()
{
    if (!m_store)
        return;
    // Files are replaced by rename, which the folder reports.
    m_watcher.addPath(QFileInfo(m_store->soulPath()).absolutePath());
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_changeCheck, qOverload<>(&QTimer::start));
}

QString ProfileEditorViewModel::fileName(File file)
{
    return file == File::soul ? u"soul.md"_s : u"memories.md"_s;
}

void ProfileEditorViewModel::setSoulText(const QString& text)
{
    // An unchanged text emits nothing, which keeps a two-way binding from echoing back and forth.
    if (text == m_soul.text)
        return;
    m_soul.text = text;
    emit textsChanged();
}

void ProfileEditorViewModel::setMemoriesText(const QString& text)
{
    if (text == m_memories.text)
        return;
    m_memories.text = text;
    emit textsChanged();
}

// Replaces both texts together. Callers that report an error pass the current status message back
// in to keep it, while a success clears the error.
void ProfileEditorViewModel::setStatus(const QString& message, const QString& error)
{
    m_statusMessage = message;
    m_errorMessage = error;
    emit statusChanged();
}

// Emits nothing; each caller sends statusChanged afterwards, directly or through setStatus.
void ProfileEditorViewModel::takeProblems(const std::optional<QString>& soul, const std::optional<QString>& memories)
{
    m_soul.problem = soul.value_or(QString());
    m_memories.problem = memories.value_or(QString());
}

QString ProfileEditorViewModel::savedText(const std::optional<QDateTime>& savedAt, const QDateTime& now)
{
    if (!savedAt)
        return {};
    // A clock set back would make the difference negative; it then counts as 0 seconds.
    const qint64 seconds = std::max<qint64>(0, savedAt->secsTo(now));
    auto count = [](qint64 n, const char* unit) {
        return u"%1 %2%3"_s.arg(n).arg(QLatin1String(unit)).arg(n == 1 ? QString() : u"s"_s);
    };
    QString elapsed;
    // Whole units only, rounded down: 90 seconds give "1 minute" and 7199 seconds "1 hour".
    if (seconds < 60)
        elapsed = count(seconds, "second");
    else if (seconds < 3600)
        elapsed = count(seconds / 60, "minute");
    else if (seconds < 86400)
        elapsed = count(seconds / 3600, "hour");
    else
        elapsed = count(seconds / 86400, "day");
    return u"Saved %1 ago"_s.arg(elapsed);
}

void ProfileEditorViewModel::loadProfileFiles()
{
    if (!m_store)
        return;
    // The worker holds its own shared pointer, so the store outlives this object if the window
    // closes during the read.
    QtConcurrent::run([store = m_store] {
        try {
            store->bootstrap();
        } catch (const UserProfileError&) {
            // Missing defaults only: the editors show what can be read.
            store->reload();
        }
        return profileTexts(*store);
    }).then(this, [this](const ProfileTexts& texts) {
        m_soul.text = m_soul.readText = texts.soul;
        m_memories.text = m_memories.readText = texts.memories;
        m_soul.changedOnDisk = m_memories.changedOnDisk = false;
        takeProblems(texts.soulProblem, texts.memoriesProblem);
        // Opens the way for checkForOutsideChanges. Before this, readText holds nothing read from
        // disk, and a comparison with it would mean nothing.
        m_profileLoaded = true;
        emit textsChanged();
        emit statusChanged();
    });
}

// Throws away what was typed in this one editor. The store rereads both files, but the other
// editor keeps its text and only its problem is updated.
void ProfileEditorViewModel::reload(File file)
{
    if (!m_store)
        return;
    QtConcurrent::run([store = m_store] {
        store->reload();
        return profileTexts(*store);
    }).then(this, [this, file](const ProfileTexts& texts) {
        Editor& target = editor(file);
        target.text = target.readText = file == File::soul ? texts.soul : texts.memories;
        target.changedOnDisk = false;
        takeProblems(texts.soulProblem, texts.memoriesProblem);
        emit textsChanged();
        emit statusChanged();
    });
}

void ProfileEditorViewModel::save(File file, bool overwrite)
{
    if (!m_store)
        return;
    // Both texts are copied now, since the user can go on typing while the worker writes.
    const QString text = editor(file).text;
    const QString readText = editor(file).readText;
    QtConcurrent::run([store = m_store, file, text, readText, overwrite] {
        ProfileFileOutcome outcome;
        try {
            // Overwriting skips the comparison with readText; this is how a user's version
            // replaces one changed on disk.
            if (overwrite) {
                file == File::soul ? store->saveSoul(text) : store->saveMemories(text);
            } else {
                outcome.presentText = file == File::soul ? store->saveSoulIfUnchanged(text, readText)
                                                         : store->saveMemoriesIfUnchanged(text, readText);
            }
            // A returned text means the file no longer matched readText and was not written.
            outcome.written = !outcome.presentText;
        } catch (const UserProfileError& error) {
            outcome.error = error.message();
        }
        outcome.soulProblem = store->soulProblem();
        outcome.memoriesProblem = store->memoriesProblem();
        return outcome;
    }).then(this, [this, file, text](const ProfileFileOutcome& outcome) {
        Editor& target = editor(file);
        takeProblems(outcome.soulProblem, outcome.memoriesProblem);
        // Tested before written, which is false after an exception too; the other way round, a
        // failed write would be shown as an outside change.
        if (!outcome.error.isEmpty()) {
            setStatus(m_statusMessage, u"Could not save %1: %2"_s.arg(fileName(file), outcome.error));
            return;
        }
        if (!outcome.written) {
            // The editor's text stays as it is; only the flag is raised, leaving the choice to the
            // user.
            target.changedOnDisk = true;
            emit statusChanged();
            return;
        }
        // Takes the text that was saved, not the one now in the editor, so anything typed since
        // still counts as an edit.
        target.readText = text;
        target.changedOnDisk = false;
        target.lastSaved = QDateTime::currentDateTime();
        m_savedTimesTick.start();
        emit savedTimesChanged();
        setStatus(u"Saved %1"_s.arg(fileName(file)), QString());
    });
}

void ProfileEditorViewModel::requestSoulReset()
{
    // Only asks: the file is touched in confirmSoulReset.
    m_confirmingSoulReset = true;
    emit statusChanged();
}

void ProfileEditorViewModel::cancelSoulReset()
{
    m_confirmingSoulReset = false;
    emit statusChanged();
}

void ProfileEditorViewModel::confirmSoulReset()
{
    // Cleared first, so the question closes even when there is no store to reset.
    m_confirmingSoulReset = false;
    emit statusChanged();
    if (!m_store)
        return;
    QtConcurrent::run([store = m_store] {
        ProfileFileOutcome outcome;
        try {
            store->resetSoul();
            outcome.written = true;
        } catch (const UserProfileError& error) {
            outcome.error = error.message();
        }
        // Read after a failure as well, so the editor shows what the store holds and not what the
        // reset was meant to give.
        outcome.text = store->soul();
        outcome.soulProblem = store->soulProblem();
        outcome.memoriesProblem = store->memoriesProblem();
        return outcome;
    }).then(this, [this](const ProfileFileOutcome& outcome) {
        m_soul.text = m_soul.readText = outcome.text;
        m_soul.changedOnDisk = false;
        takeProblems(outcome.soulProblem, outcome.memoriesProblem);
        emit textsChanged();
        if (!outcome.written) {
            setStatus(m_statusMessage, u"Could not reset soul.md: %1"_s.arg(outcome.error));
            return;
        }
        m_soul.lastSaved = QDateTime::currentDateTime();
        m_savedTimesTick.start();
        emit savedTimesChanged();
        setStatus(u"Reset soul.md to default"_s, QString());
    });
}

void ProfileEditorViewModel::checkForOutsideChanges()
{
    if (!m_store || !m_profileLoaded)
        return;
    QtConcurrent::run([store = m_store] {
        store->reload();
        return profileTexts(*store);
    }).then(this, [this](const ProfileTexts& texts) {
        takeProblems(texts.soulProblem, texts.memoriesProblem);
        bool textsChanged = false;
        for (auto [target, present] : {std::pair{&m_soul, texts.soul}, std::pair{&m_memories, texts.memories}}) {
            // Also covers this object's own saves: they trigger the folder watch too, but the file
            // then equals readText.
            if (present == target->readText)
                continue;
            // Unsaved typing is not replaced, only flagged; an untouched editor follows the file
            // silently.
            if (target->edited()) {
                target->changedOnDisk = true;
            } else {
                target->text = target->readText = present;
                textsChanged = true;
            }
        }
        // The local flag hides the signal of the same name, hence the explicit this.
        if (textsChanged)
            emit this->textsChanged();
        emit statusChanged();
    });
}

int ProfileEditorViewModel::memoryUpdateMode() const
{
    return settingsCaseIndex(allMemoryUpdateModes(), m_settingsStore.settings().memoryUpdateMode);
}

void ProfileEditorViewModel::setMemoryUpdateMode(int index)
{
    // An index outside the list is ignored and the stored mode stays.
    if (const auto mode = settingsCaseAt(allMemoryUpdateModes(), index))
        m_settingsStore.editSettings([&](TovimbleSettings& s) { s.memoryUpdateMode = *mode; });
}

QString ProfileEditorViewModel::memoryUpdateDescription() const
{
    return QString::fromUtf8(kMemoryUpdateTexts[std::size_t(memoryUpdateMode())].description);
}

QVariantList ProfileEditorViewModel::memoryUpdateOptions()
{
    return settingsOptionList(kMemoryUpdateTexts);
}

void ProfileEditorViewModel::revealSoulFile()
{
    // Opens the folder that holds the file, not the file itself.
    if (m_store)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(m_store->soulPath()).absolutePath()));
}

void ProfileEditorViewModel::revealMemoriesFile()
{
    if (m_store)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(m_store->memoriesPath()).absolutePath()));
}
