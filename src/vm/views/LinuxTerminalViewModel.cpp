/*
 * Connects a console view to a Linux guest. Setting the app moves the signal connections from the
 * old guest to the new one and fills the console with the output already there; after that the
 * guest's signals drive the rows and the status properties. Commands, boot and shutdown run as
 * detached coroutines that hold guarded pointers, since the objects they use may be destroyed
 * while they wait. Text for the console goes into the guest's output and is read back from its
 * buffer, so the rows have a single source.
 */
#include "vm/views/LinuxTerminalViewModel.h"

#include "core/Color.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QDesktopServices>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;

// ---------------------------------------------------------------------------
// Console lines

int ConsoleLinesModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children, so a valid parent has none.
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant ConsoleLinesModel::data(const QModelIndex& index, int role) const
{
    // Rejects invalid, foreign and out-of-range indexes, so the row lookups below stay inside
    // m_lines.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return m_lines[index.row()];
    case ColorRole:
        // The colour is worked out from the text at each read, so there is no second list to keep
        // in step with m_lines.
        return LinuxTerminalViewModel::lineColor(m_lines[index.row()]);
    default:
        return {};
    }
}

QHash<int, QByteArray> ConsoleLinesModel::roleNames() const
{
    return {{TextRole, "line"}, {ColorRole, "lineColor"}};
}

void ConsoleLinesModel::follow(const QStringList& now)
{
    // The base class gets the held lines, the new ones and an equality test. When it returns
    // false, the rows are replaced whole by a reset, which makes attached views rebuild them.
    if (followScrollBack(m_lines, now, [](const QString& a, const QString& b) { return a == b; }))
        return;
    beginResetModel();
    m_lines = now;
    endResetModel();
}

// ---------------------------------------------------------------------------
// The view model

LinuxTerminalViewModel::LinuxTerminalViewModel(QObject* parent)
    : QObject(parent), m_console(std::make_unique<ConsoleLinesModel>())
{
}

LinuxTerminalViewModel::~LinuxTerminalViewModel() = default;

LinuxVM* LinuxTerminalViewModel::vm() const
{
    return m_app ? m_app->linuxVM() : nullptr;
}

LinuxBootManager* LinuxTerminalViewModel::bootManager() const
{
    return m_app ? m_app->bootManager() : nullptr;
}

void LinuxTerminalViewModel::setLinuxApp(VMLinuxApp* app)
{
    if (app == m_app)
        return;
    // Both disconnects must come before m_app changes: vm() and bootManager() read through it, and
    // afterwards they would give the new app's objects, leaving the old ones connected.
    if (LinuxVM* old = vm())
        disconnect(old, nullptr, this, nullptr);
    if (LinuxBootManager* old = bootManager())
        disconnect(old, nullptr, this, nullptr);
    m_app = app;
    if (LinuxVM* linuxVM = vm()) {
        connect(linuxVM, &LinuxVM::statusChanged, this, &LinuxTerminalViewModel::statusChanged);
        connect(linuxVM, &LinuxVM::errorMessageChanged, this, &LinuxTerminalViewModel::statusChanged);
        connect(linuxVM, &LinuxVM::outputBufferChanged, this, [this] {
            // The guest is looked up anew at each signal rather than captured, so a guest that is
            // gone is not touched.
            if (LinuxVM* current = vm())
                m_console->follow(current->outputBuffer());
            // showsConsole depends on whether the buffer is empty, so new output can change a
            // property that statusChanged notifies.
            emit statusChanged();
        });
        // The signal reports later changes only; this shows what the guest printed before it was
        // connected.
        m_console->follow(linuxVM->outputBuffer());
    } else {
        m_console->follow({});
    }
    if (LinuxBootManager* manager = bootManager())
        connect(manager, &LinuxBootManager::isReadyChanged, this, &LinuxTerminalViewModel::statusChanged);
    emit linuxAppChanged();
    // Both signals are needed: vmDirectory is notified by linuxAppChanged, the status properties
    // by statusChanged.
    emit statusChanged();
}

QString LinuxTerminalViewModel::statusText() const
{
    // Without an app or a guest the status reads as stopped.
    switch (vm() ? vm()->status() : LinuxVMStatus::stopped) {
    case LinuxVMStatus::stopped:
        return u"Stopped"_s;
    case LinuxVMStatus::preparing:
        return u"Preparing..."_s;
    case LinuxVMStatus::booting:
        return u"Booting..."_s;
    case LinuxVMStatus::running:
        return u"Running"_s;
    case LinuxVMStatus::recovering:
        return u"Recovering..."_s;
    case LinuxVMStatus::shuttingDown:
        return u"Shutting down..."_s;
    case LinuxVMStatus::error:
        return u"Error"_s;
    }
    // Reached only for a value outside the enumerators above.
    return {};
}

QColor LinuxTerminalViewModel::statusColor() const
{
    switch (vm() ? vm()->status() : LinuxVMStatus::stopped) {
    case LinuxVMStatus::preparing:
    case LinuxVMStatus::booting:
    case LinuxVMStatus::recovering:
        return Color::initHex(u"#FFCC00");
    case LinuxVMStatus::running:
        return VMReadinessViewModel::greenColor();
    case LinuxVMStatus::error:
        return VMReadinessViewModel::redColor();
    case LinuxVMStatus::stopped:
    case LinuxVMStatus::shuttingDown:
        break;
    }
    return VMReadinessViewModel::secondaryColor();
}

bool LinuxTerminalViewModel::isRunning() const
{
    return vm() && vm()->isRunning();
}

QString LinuxTerminalViewModel::errorMessage() const
{
    return vm() ? vm()->errorMessage() : QString();
}

bool LinuxTerminalViewModel::isReady() const
{
    return bootManager() && bootManager()->isReady();
}

QString LinuxTerminalViewModel::vmDirectory() const
{
    return bootManager() ? bootManager()->vmDirectory() : QString();
}

bool LinuxTerminalViewModel::showsConsole() const
{
    // A stopped guest keeps its console while output remains: stopped with three lines gives true,
    // stopped with an empty buffer gives false.
    return vm() && (vm()->status() != LinuxVMStatus::stopped || !vm()->outputBuffer().isEmpty());
}

void LinuxTerminalViewModel::setInputText(const QString& text)
{
    // Unchanged text ends here without a signal, which keeps a two-way binding from looping.
    if (text == m_inputText)
        return;
    m_inputText = text;
    emit inputTextChanged();
}

QColor LinuxTerminalViewModel::lineColor(const QString& text)
{
    // The first match decides, so the order matters. "$ cat error.log" is green because the prompt
    // test comes first, and "Warning: build failed" is red because the failure words are tested
    // before "warning". The prompt tests are case-sensitive; the word tests use the lowered text.
    if (text.startsWith(u'>') || text.startsWith(u'$') || text.startsWith(u"tovimble#"))
        return VMReadinessViewModel::greenColor();
    const QString lower = text.toLower();
    if (lower.contains(u"error") || lower.contains(u"failed"))
        return VMReadinessViewModel::redColor();
    if (lower.contains(u"warning"))
        return Color::initHex(u"#FFCC00");
    return QColor(Qt::white);
}

void LinuxTerminalViewModel::submitCommand()
{
    if (m_inputText.isEmpty() || !isRunning())
        return;
    // Copied first, because the next line empties m_inputText.
    const QString command = m_inputText;
    setInputText(QString());
    QPointer<LinuxVM> linuxVM = vm();
    QPointer<VMState> state = m_app ? m_app->vmState() : nullptr;
    // What the command prints reaches the console through the VM; what it
    // changed reaches the file tree and the code index.
    auto running = [](QPointer<LinuxVM> guest, QString line, QPointer<VMState> state) -> QCoro::Task<void> {
        // Everything the coroutine uses comes in as parameters, which are kept in its frame;
        // captures would die with the lambda object when submitCommand returns.
        if (!guest)
            co_return;
        auto command = guest->runCommand(line, QStringList(), commandTimeoutSeconds, true);
        co_await command;
        // The state may have been destroyed during the wait; its QPointer is then null.
        if (state)
            state->noteWorkspaceFilesChanged();
    };
    runDetached(running(linuxVM, command, state), lcVm, u"LinuxTerminalView: command"_s);
}

void LinuxTerminalViewModel::showSetupInfo()
{
    LinuxBootManager* manager = bootManager();
    LinuxVM* linuxVM = vm();
    if (!manager || !linuxVM)
        return;
    const QString report = manager->checkBootImages();
    linuxVM->appendOutputLines(report.split(u'\n'));
}

void LinuxTerminalViewModel::bootVM()
{
    // runBoot calls through vm() without a test of its own and relies on this one.
    if (vm())
        runDetached(runBoot(), lcVm, u"LinuxTerminalView: boot"_s);
}

QCoro::Task<void> LinuxTerminalViewModel::runBoot()
{
    // The guards are taken before the first await, while this object is certain to exist.
    QPointer<LinuxTerminalViewModel> self(this);
    QPointer<VMLinuxApp> app = m_app;
    QPointer<LinuxVM> linuxVM = vm();
    try {
        co_await linuxVM->start();
    } catch (const std::exception& error) {
        // The VM shows the failure through its status and message.
        qCWarning(lcVm).noquote() << "LinuxTerminalView: boot failed —" << error.what();
    }
    if (app)
        app->setBooted(true);
    // Emitting uses this, so it is allowed only while the model still lives.
    if (self)
        emit controlFinished();
}

void LinuxTerminalViewModel::shutdownVM()
{
    if (vm())
        runDetached(runShutdown(), lcVm, u"LinuxTerminalView: shutdown"_s);
}

QCoro::Task<void> LinuxTerminalViewModel::runShutdown()
{
    QPointer<LinuxTerminalViewModel> self(this);
    QPointer<LinuxVM> linuxVM = vm();
    co_await linuxVM->stop();
    if (self)
        emit controlFinished();
}

void LinuxTerminalViewModel::openImageFolder()
{
    // An empty path covers a missing app or boot manager too, and nothing is opened then.
    const QString folder = vmDirectory();
    if (!folder.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
