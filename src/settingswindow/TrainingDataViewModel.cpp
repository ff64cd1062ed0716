/*
 * Stands between a settings page and the miner that collects training examples: it switches
 * collecting on and off, shows count, size and last error, and starts a re-scan, an export or a
 * deletion. The plain functions start coroutines through runDetached() and return; results arrive
 * later as signals. This object or the miner may be destroyed while a coroutine waits, so the
 * coroutines hold QPointers and check for this object before touching members again. begin() and
 * end() count running work, so overlapping operations keep the page busy until the last one ends.
 */
#include "settingswindow/TrainingDataViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SaveDestination.h"
#include "core/Text.h"
#include "settings/TovimbleSettingsStore.h"
#include "skills/training/TrainingDataMiner.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

using namespace Qt::StringLiterals;

// The size reads "Zero KB" until a first measurement. The store is used without a check, so it
// must outlive this object.
TrainingDataViewModel::TrainingDataViewModel(TrainingDataMiner& miner, TovimbleSettingsStore& store, QObject* parent)
    : QObject(parent), m_miner(&miner), m_store(store), m_diskUsageText(formatSize(0))
{
    // A new count means the files changed, so the size is measured again, without marking the page
    // busy.
    connect(&miner, &TrainingDataMiner::collectedExampleCountChanged, this, [this] {
        emit exampleCountChanged();
        runDetached(measure(), lcStorage, u"TrainingDataViewModel: size"_s);
    });
    connect(&miner, &TrainingDataMiner::lastErrorChanged, this, &TrainingDataViewModel::lastErrorChanged);
    // Passed on without comparing, so collectChanged can arrive with the switch unchanged.
    connect(&store, &TovimbleSettingsStore::settingsChanged, this, &TrainingDataViewModel::collectChanged);
}

bool TrainingDataViewModel::collect() const
{
    return m_store.settings().collectTrainingData;
}

void TrainingDataViewModel::setCollect(bool on)
{
    if (on == collect())
        return;
    m_store.editSettings([on](TovimbleSettings& settings) { settings.collectTrainingData = on; });
    emit collectChanged();
}

qint64 TrainingDataViewModel::exampleCount() const
{
    return m_miner ? m_miner->collectedExampleCount() : 0;
}

QString TrainingDataViewModel::lastError() const
{
    return m_miner ? m_miner->lastErrorText() : QString();
}

// The text carries Markdown bold, so the view has to render it as Markdown. The folder is left
// blank once the miner is gone.
QString TrainingDataViewModel::explanation() const
{
    const QString folder = m_miner ? QDir::toNativeSeparators(m_miner->baseDirectory()) : QString();
    return u"When on, Tovimble passively saves high-quality finished turns (positive self-critique, no tool errors, "
           u"no follow-up frustration) as OpenAI fine-tuning JSONL. **Nothing leaves this computer** — files live in `"_s
         + folder + u"/` and are only shared when you click Export below."_s;
}

// Uses decimal units and rounds kilobytes up, so a small file does not show as nothing: 1 byte
// gives "1 KB", 1,001 bytes "2 KB", 1,500,000 bytes "1.5 MB". The fixed English locale keeps the
// number format in step with the English unit names.
QString TrainingDataViewModel::formatSize(qint64 bytes)
{
    const QLocale locale(QLocale::English);
    if (bytes <= 0)
        return u"Zero KB"_s;
    if (bytes < 1'000'000)
        return locale.toString((bytes + 999) / 1000) + u" KB"_s;
    if (bytes < 1'000'000'000)
        return locale.toString(double(bytes) / 1e6, 'f', 1) + u" MB"_s;
    return locale.toString(double(bytes) / 1e9, 'f', 2) + u" GB"_s;
}

void TrainingDataViewModel::setLastActionMessage(const QString& text)
{
    m_lastActionMessage = text;
    emit lastActionMessageChanged();
}

// Signals only on the step from 0 to 1. With a re-scan and an export overlapping, the count goes
// 1, 2, 1, 0 and the signal is sent twice, at the first and the last.
void TrainingDataViewModel::begin()
{
    if (++m_busy == 1)
        emit isBusyChanged();
}

// Must match one begin(), so the coroutines call begin() only after their early returns.
void TrainingDataViewModel::end()
{
    if (--m_busy == 0)
        emit isBusyChanged();
}

QCoro::Task<void> TrainingDataViewModel::measure()
{
    const QPointer<TrainingDataViewModel> self(this);
    const QPointer<TrainingDataMiner> miner = m_miner;
    if (!miner)
        co_return;
    auto measuring = miner->diskUsageBytes();
    const qint64 bytes = co_await measuring;
    // The size belongs to this object, which may have been destroyed during the wait.
    if (!self)
        co_return;
    m_diskUsageText = formatSize(bytes);
    emit diskUsageTextChanged();
}

QCoro::Task<void> TrainingDataViewModel::refreshAsync()
{
    const QPointer<TrainingDataViewModel> self(this);
    const QPointer<TrainingDataMiner> miner = m_miner;
    if (!miner)
        co_return;
    begin();
    auto counting = miner->refreshCount();
    co_await counting;
    if (!self)
        co_return;
    // Awaited here rather than detached, so the page stays busy until the new size is in.
    auto measuring = measure();
    co_await measuring;
    if (self)
        end();
}

// Takes its arguments by value because the coroutine can outlive the call that started it, and a
// reference would then dangle.
QCoro::Task<void> TrainingDataViewModel::exportToAsync(QUrl destination, bool replace)
{
    const QPointer<TrainingDataViewModel> self(this);
    const QPointer<TrainingDataMiner> miner = m_miner;
    if (!miner)
        co_return;
    // A destination that gives no local path is reported as a cancelled export.
    if (SaveDestination::localPath(destination).isEmpty()) {
        exportCancelled();
        co_return;
    }
    const SaveDestination::Target target = SaveDestination::target(
        destination, u"tovimble-training.jsonl"_s, replace ? SaveDestination::Existing::replace : SaveDestination::Existing::keep);
    // A refused target ends here, before begin(), so there is nothing to balance with end().
    if (!target.error.isEmpty()) {
        setLastActionMessage(u"Export failed: "_s + target.error);
        co_return;
    }
    const QString path = target.path;
    begin();
    QString message;
    // A failed export throws out of the co_await. Catching it here turns it into a message and
    // lets the code reach end().
    try {
        auto exporting = miner->exportTo(path, target.existing);
        co_await exporting;
        // The whole path, as the other exports' notices give it.
        message = u"Exported "_s + countedText(miner ? miner->collectedExampleCount() : 0, u"example"_s) + u" to "_s
                + path + u'.';
    } catch (const std::exception& error) {
        message = u"Export failed: "_s + QString::fromUtf8(error.what());
    }
    // The message is built in a local first, since this object may be gone by now.
    if (!self)
        co_return;
    setLastActionMessage(message);
    end();
}

QCoro::Task<void> TrainingDataViewModel::deleteAllAsync()
{
    const QPointer<TrainingDataViewModel> self(this);
    const QPointer<TrainingDataMiner> miner = m_miner;
    if (!miner)
        co_return;
    begin();
    auto deleting = miner->deleteAll();
    co_await deleting;
    if (!self)
        co_return;
    // Set before measuring, so the notice does not wait for the new size.
    setLastActionMessage(u"Deleted all collected training data."_s);
    auto measuring = measure();
    co_await measuring;
    if (self)
        end();
}

void TrainingDataViewModel::refresh()
{
    runDetached(refreshAsync(), lcStorage, u"TrainingDataViewModel: re-scan"_s);
}

void TrainingDataViewModel::exportTo(const QUrl& destination, bool replace)
{
    runDetached(exportToAsync(destination, replace), lcStorage, u"TrainingDataViewModel: export"_s);
}

// Also used by exportToAsync(). It only sets the message, as no work has begun.
void TrainingDataViewModel::exportCancelled()
{
    setLastActionMessage(u"Export cancelled."_s);
}

void TrainingDataViewModel::deleteAll()
{
    runDetached(deleteAllAsync(), lcStorage, u"TrainingDataViewModel: delete"_s);
}
