/*
 * Turns the workspace settings, the organize run and the shared folders into properties and
 * actions for the settings window. The switches read from and write to the settings store
 * directly, and its change signal is passed on as changed. The root is the exception: a text that
 * WorkspaceOrganizer refuses stays in m_refusedRoot and does not reach the store. Organizing and
 * adding a folder run as detached coroutines; each sets a busy flag first, holds the view model
 * through a QPointer, and reports back when it resumes.
 */
#include "settingswindow/WorkspaceSettingsViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "workspace/WorkspaceFolderManager.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QApplication>
#include <QFileDialog>
#include <QUrl>

using namespace Qt::StringLiterals;

WorkspaceSettingsViewModel::WorkspaceSettingsViewModel(TovimbleSettingsStore& store,
                                                       std::shared_ptr<WorkspaceOrganizer> organizer,
                                                       WorkspaceFolderManager* folderManager, QObject* parent)
    : QObject(parent), m_store(store), m_organizer(std::move(organizer)), m_folderManager(folderManager)
{
    connect(&m_store, &TovimbleSettingsStore::settingsChanged, this, &WorkspaceSettingsViewModel::changed);
    // Without a folder manager the folder list stays empty and the folder actions return at once.
    // A new sync report refreshes the same list, because the report text is part of each row.
    if (folderManager) {
        connect(folderManager, &WorkspaceFolderManager::foldersChanged, this, &WorkspaceSettingsViewModel::foldersChanged);
        connect(folderManager, &WorkspaceFolderManager::reportsChanged, this, &WorkspaceSettingsViewModel::foldersChanged);
    }
}

WorkspaceSettingsViewModel::~WorkspaceSettingsViewModel() = default;

bool WorkspaceSettingsViewModel::autoSaveChatsEnabled() const { return m_store.settings().autoSaveChatsEnabled; }
void WorkspaceSettingsViewModel::setAutoSaveChatsEnabled(bool on)
{
    m_store.editSettings([on](TovimbleSettings& s) { s.autoSaveChatsEnabled = on; });
}
bool WorkspaceSettingsViewModel::autoOrganizeEnabled() const { return m_store.settings().autoOrganizeEnabled; }
void WorkspaceSettingsViewModel::setAutoOrganizeEnabled(bool on)
{
    m_store.editSettings([on](TovimbleSettings& s) { s.autoOrganizeEnabled = on; });
}
bool WorkspaceSettingsViewModel::autoBranchOnWrite() const { return m_store.settings().autoBranchOnWrite; }
void WorkspaceSettingsViewModel::setAutoBranchOnWrite(bool on)
{
    m_store.editSettings([on](TovimbleSettings& s) { s.autoBranchOnWrite = on; });
}
QString WorkspaceSettingsViewModel::workspaceRoot() const
{
    // While a root is refused the field shows the refused text, not the saved one, so the person
    // can go on correcting it.
    return m_refusedRoot.value_or(m_store.settings().workspaceRoot);
}

void WorkspaceSettingsViewModel::setWorkspaceRoot(const QString& root)
{
    if (root == workspaceRoot())
        return;
    const QString trimmed = root.trimmed();
    // The check runs on the trimmed text, while the text as typed is what gets stored. An empty
    // root skips the check and is stored; the captions then name the default root.
    if (!trimmed.isEmpty() && !WorkspaceOrganizer::rootProblem(trimmed).isEmpty()) {
        m_refusedRoot = root;
        emit changed();
        return;
    }
    m_refusedRoot.reset();
    // Typing the saved root again after a refusal needs no edit of the store, but the field and
    // the problem text have changed, so the signal is sent by hand.
    if (root == m_store.settings().workspaceRoot) {
        emit changed();
        return;
    }
    m_store.editSettings([&root](TovimbleSettings& s) { s.workspaceRoot = root; });
}

QString WorkspaceSettingsViewModel::autoSaveCaption() const
{
    // The root in use: a refused one in the field is not.
    const QString saved = m_store.settings().workspaceRoot.trimmed();
    // A saved root can also fail the check, for example if it came from elsewhere than this
    // setter, so it is tested again here before it is shown as the one in use.
    const QString root = saved.isEmpty() || !WorkspaceOrganizer::rootProblem(saved).isEmpty()
                             ? QString::fromLatin1(WorkspaceOrganizer::kDefaultRoot)
                             : saved;
    return u"Writes each conversation to "_s + root + u"/Chats as Markdown"_s;
}

QString WorkspaceSettingsViewModel::workspaceRootProblem() const
{
    const QString root = workspaceRoot().trimmed();
    if (root.isEmpty())
        return {};
    const QString problem = WorkspaceOrganizer::rootProblem(root);
    if (problem.isEmpty())
        return {};
    const QString saved = m_store.settings().workspaceRoot.trimmed();
    return u"Not saved: "_s + problem + u" The workspace stays at "_s
           + (saved.isEmpty() || !WorkspaceOrganizer::rootProblem(saved).isEmpty()
                  ? QString::fromLatin1(WorkspaceOrganizer::kDefaultRoot)
                  : saved)
           + u'.';
}

// Errors take precedence over moves, and the skipped count shows only when nothing moved and
// nothing failed. Counts of 3, 10 and 1 give "Moved 3, 1 error(s)."; counts of 0, 12 and 0 report
// 12 files already in place.
QString WorkspaceSettingsViewModel::organizeOutcome(qsizetype moves, qsizetype skipped, qsizetype errors)
{
    if (errors > 0)
        return u"Moved "_s + QString::number(moves) + u", "_s + QString::number(errors) + u" error(s)."_s;
    if (moves > 0)
        return u"Moved "_s + QString::number(moves) + u" file(s)."_s;
    return u"Nothing to organize \u2014 "_s + QString::number(skipped) + u" file(s) already in place."_s;
}

void WorkspaceSettingsViewModel::organizeNow()
{
    if (!m_organizer || m_organizeBusy)
        return;
    m_organizeBusy = true;
    m_organizeMessage.clear();
    emit organizeChanged();
    // The coroutine takes what it needs as parameters and captures nothing. Parameters are copied
    // into the coroutine's frame, whereas captures would live in this local lambda, which is gone
    // once organizeNow returns.
    auto run = [](QPointer<WorkspaceSettingsViewModel> self, std::shared_ptr<WorkspaceOrganizer> organizer)
        -> QCoro::Task<void> {
        auto organizing = organizer->organize(u"/root"_s);
        const WorkspaceOrganizeSummary summary = co_await organizing;
        // The window may have closed during the run. The organizer itself is kept alive by the
        // shared pointer passed in.
        if (!self)
            co_return;
        self->m_organizeBusy = false;
        self->m_organizeMessage = organizeOutcome(summary.moves.size(), summary.skipped.size(), summary.errors.size());
        emit self->organizeChanged();
    };
    runDetached(run(this, m_organizer), lcVm, u"WorkspaceSettings: organize"_s);
}

QVariantList WorkspaceSettingsViewModel::folders() const
{
    QVariantList rows;
    if (!m_folderManager)
        return rows;
    for (const WorkspaceFolderBookmark& record : m_folderManager->folders()) {
        const std::optional<FolderSyncReport> report = m_folderManager->lastReport(record.id);
        rows.append(QVariantMap{{u"id"_s, uuidText(record.id)},
                                {u"displayName"_s, record.displayName},
                                {u"mountPoint"_s, record.mountPoint},
                                {u"report"_s, report ? report->text() : QString()}});
    }
    return rows;
}

void WorkspaceSettingsViewModel::chooseFolder()
{
    // A file dialog needs a QApplication; under a plain QCoreApplication the call does nothing.
    if (!m_folderManager || m_isAdding || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // Opened without a nested event loop: the answer arrives as a signal.
    auto* panel = new QFileDialog(nullptr, u"Add Workspace Folder"_s);
    // The panel has no parent, so closing it is what frees it.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::ApplicationModal);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setLabelText(QFileDialog::LookIn, u"Select a folder for your AI agent to work with."_s);
    panel->setLabelText(QFileDialog::Accept, u"Add to Workspace"_s);
    QPointer<WorkspaceSettingsViewModel> self = this;
    connect(panel, &QFileDialog::urlSelected, panel, [self](const QUrl& location) {
        if (self)
            self->addFolder(location.toString());
    });
    panel->open();
}

void WorkspaceSettingsViewModel::addFolder(const QString& location)
{
    if (!m_folderManager || m_isAdding)
        return;
    const QUrl url(location);
    const QString path = url.isLocalFile() ? url.toLocalFile() : location;
    m_isAdding = true;
    m_lastError.clear();
    emit addingChanged();
    auto run = [](QPointer<WorkspaceSettingsViewModel> self, QPointer<WorkspaceFolderManager> manager,
                  QString folder) -> QCoro::Task<void> {
        QString failure;
        try {
            // Thrown inside the try so that a manager gone by now ends on the same failure path as
            // an error from addFolder.
            if (!manager)
                throw std::runtime_error("The workspace is not available.");
            auto adding = manager->addFolder(folder);
            co_await adding;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!self)
            co_return;
        self->m_isAdding = false;
        // Empty after a success. The flag and the error share one signal, so both are set before
        // it is sent.
        self->m_lastError = failure;
        emit self->addingChanged();
    };
    runDetached(run(this, m_folderManager, path), lcVm, u"WorkspaceSettings: add folder"_s);
}

void WorkspaceSettingsViewModel::removeFolder(const QString& id)
{
    if (!m_folderManager)
        return;
    const std::optional<QUuid> uuid = parseUuid(id);
    if (!uuid)
        return;
    // A removal sets no busy flag and leaves m_lastError alone; its task is handed to runDetached
    // with the log category and a label.
    runDetached(m_folderManager->removeFolder(*uuid), lcVm, u"WorkspaceSettings: remove folder"_s);
}
