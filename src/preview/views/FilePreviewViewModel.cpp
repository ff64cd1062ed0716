/*
 * Carries one file from its chosen path to the values a preview pane reads. A new source resets
 * the state and queues a load; load() fetches a workspace file if needed, hands a host path to the
 * loader, and ends in finish(), which publishes either a payload or an error. m_generation ties
 * this together: it goes up with each source change and each load, and a coroutine compares its
 * own number after every wait before it touches the object. The getters at the end only read the
 * stored payload and fall back to an empty value when it holds another case.
 */
#include "preview/views/FilePreviewViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "preview/PreviewLoader.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// The payloads whose pane opens the file itself, later.
bool paneReadsFile(const PreviewPayload& payload)
{
    using C = PreviewPayload::Case;
    const C kind = payload.kind();
    return kind == C::pdf || kind == C::video || kind == C::audio || kind == C::model3D;
}

// The path a media payload carries.
QString payloadPath(const PreviewPayload& payload)
{
    // These are the same four cases paneReadsFile names; a new media case has to be added to both.
    if (const auto* pdf = payload.as<PreviewPayload::Pdf>())
        return pdf->path;
    if (const auto* video = payload.as<PreviewPayload::Video>())
        return video->path;
    if (const auto* audio = payload.as<PreviewPayload::Audio>())
        return audio->path;
    if (const auto* model = payload.as<PreviewPayload::Model3D>())
        return model->path;
    return {};
}

} // namespace

FilePreviewViewModel::FilePreviewViewModel(QObject* parent) : QObject(parent) {}

FilePreviewViewModel::~FilePreviewViewModel()
{
    // A load still waiting at this point finds its QPointer null when it resumes and removes its
    // own copy, so only the held one is left to remove here.
    releaseCopy();
}

void FilePreviewViewModel::setVMState(VMState* state)
{
    if (m_vmState == state)
        return;
    m_vmState = state;
    emit vmStateChanged();
}

void FilePreviewViewModel::setThumbnail(bool thumbnail)
{
    if (m_thumbnail == thumbnail)
        return;
    // Changing an option starts no load by itself; load() reads both options when it begins.
    m_thumbnail = thumbnail;
    emit optionsChanged();
}

void FilePreviewViewModel::setMaxDimension(double maxDimension)
{
    if (m_maxDimension == maxDimension)
        return;
    m_maxDimension = maxDimension;
    emit optionsChanged();
}

void FilePreviewViewModel::showHostFile(const QString& path)
{
    setSource(path, QString());
}

void FilePreviewViewModel::showVMFile(const QString& path)
{
    setSource(QString(), path);
}

void FilePreviewViewModel::clear()
{
    setSource(QString(), QString());
}

void FilePreviewViewModel::reload()
{
    if (hasSource())
        startLoading();
}

void FilePreviewViewModel::setSource(const QString& hostPath, const QString& vmPath)
{
    // Both paths are replaced before the signal, so a listener never sees the new one beside the
    // old one.
    m_hostPath = hostPath;
    m_vmPath = vmPath;
    emit sourceChanged();
    if (hasSource()) {
        startLoading();
        return;
    }
    // With no load to follow, raising the number is what makes a queued or running one stale.
    ++m_generation;
    releaseCopy();
    m_payload.reset();
    m_loadError.clear();
    m_isLoading = false;
    emit stateChanged();
}

void FilePreviewViewModel::startLoading()
{
    // Whatever ran before is dropped when it comes back.
    const quint64 scheduled = ++m_generation;
    releaseCopy();
    m_payload.reset();
    m_loadError.clear();
    m_isLoading = true;
    emit stateChanged();
    // Two calls in one turn queue two timers numbered, say, 1 and 2; the first finds m_generation
    // at 2 and does nothing, so only the last source is loaded. Passing this as context cancels
    // the timer if the object goes away.
    QTimer::singleShot(0, this, [this, scheduled] {
        if (scheduled == m_generation)
            runDetached(load(), lcVm, u"FilePreviewViewModel: loading a preview"_s);
    });
}

void FilePreviewViewModel::releaseCopy()
{
    // m_heldCopy is only ever set from a workspace copy, so a user's own host file is never
    // deleted here.
    if (m_heldCopy.isEmpty())
        return;
    QFile::remove(m_heldCopy);
    m_heldCopy.clear();
}

void FilePreviewViewModel::finish(std::optional<PreviewPayload> payload, QString error)
{
    // All three fields are set before the first signal, so handlers see a finished state.
    m_payload = std::move(payload);
    m_loadError = std::move(error);
    m_isLoading = false;
    emit stateChanged();
    emit loaded();
}

QCoro::Task<void> FilePreviewViewModel::load()
{
    // Taking a fresh number also lets a direct call win over a load that startLoading() has
    // queued.
    const quint64 generation = ++m_generation;
    releaseCopy();
    // After startLoading() the state is already reset, so this skips a second stateChanged.
    if (m_payload || !m_loadError.isEmpty() || !m_isLoading) {
        m_payload.reset();
        m_loadError.clear();
        m_isLoading = true;
        emit stateChanged();
    }
    if (!hasSource()) {
        finish(std::nullopt, QString());
        co_return;
    }
    // Everything needed after a wait is copied into locals, since the object may be gone or its
    // source changed by then.
    QPointer<FilePreviewViewModel> self(this);
    const QString vmPath = m_vmPath;
    const bool thumbnail = m_thumbnail;
    const double maxDimension = m_maxDimension;
    QString path = m_hostPath;
    if (!vmPath.isEmpty()) {
        LinuxBridge* bridge = m_vmState ? m_vmState->linuxBridge() : nullptr;
        if (!m_fetch && !bridge) {
            finish(std::nullopt, u"VM not running"_s);
            co_return;
        }
        try {
            QCoro::Task<QString> fetching = m_fetch ? m_fetch(vmPath) : bridge->downloadFile(vmPath);
            path = co_await fetching;
        } catch (const std::exception& error) {
            // self is tested first because reading m_generation through a destroyed object would
            // be invalid.
            if (self && generation == self->m_generation)
                self->finish(std::nullopt, u"Could not read "_s + vmPath + u": "_s + QString::fromUtf8(error.what()));
            co_return;
        }
        if (!self || generation != self->m_generation) {
            // Nothing has recorded this copy yet, so a dropped load must remove it itself.
            QFile::remove(path);
            co_return;
        }
    }

    // A workspace file's kind comes from its own name: its copy's name may
    // be shortened.
    const PreviewKind kind = PreviewLoader::kindForPath(vmPath.isEmpty() ? path : vmPath);
    PreviewLoader& loader = PreviewLoader::shared();
    QCoro::Task<PreviewPayload> loading =
        vmPath.isEmpty() ? loader.load(path, kind, thumbnail, maxDimension) : loader.loadUncached(path, kind, thumbnail, maxDimension);
    PreviewPayload payload = co_await loading;
    // The second wait needs the same check; a host file is left alone.
    if (!self || generation != self->m_generation) {
        if (!vmPath.isEmpty())
            QFile::remove(path);
        co_return;
    }
    // The copy is recorded before finish() emits, so a handler that switches files at once still
    // gets it removed.
    if (!vmPath.isEmpty()) {
        if (paneReadsFile(payload))
            m_heldCopy = path;
        else
            QFile::remove(path);
    }
    // A loader error is shown through loadError, and m_payload stays empty.
    if (const auto* error = payload.as<PreviewPayload::Error>()) {
        QString message = error->message;
        // The loader names the file it read: for a workspace file, its copy.
        if (!vmPath.isEmpty())
            message.replace(QFileInfo(path).fileName(), displayName());
        finish(std::nullopt, message);
        co_return;
    }
    finish(std::move(payload), QString());
}

QString FilePreviewViewModel::displayName() const
{
    if (!m_vmPath.isEmpty()) {
        const QString trimmed = m_vmPath.endsWith(u'/') ? m_vmPath.chopped(1) : m_vmPath;
        // "/work/docs/" gives "docs"; without a slash lastIndexOf returns -1, so mid(0) keeps the
        // whole name.
        return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
    }
    return QFileInfo(m_hostPath).fileName();
}

QString FilePreviewViewModel::payloadCase() const
{
    return m_payload ? PreviewPayload::caseName(m_payload->kind()) : QString();
}

QString FilePreviewViewModel::headerSymbol() const
{
    // "doc" also stands while loading and after a failure.
    return m_payload ? PreviewPayload::headerSymbol(m_payload->kind()) : u"doc"_s;
}

QString FilePreviewViewModel::text() const
{
    const auto* text = m_payload ? m_payload->as<PreviewPayload::Text>() : nullptr;
    return text ? text->text : QString();
}

QString FilePreviewViewModel::language() const
{
    const auto* text = m_payload ? m_payload->as<PreviewPayload::Text>() : nullptr;
    // A text payload may carry no language, hence the second test.
    return text && text->language ? *text->language : QString();
}

QString FilePreviewViewModel::attributed() const
{
    const auto* markdown = m_payload ? m_payload->as<PreviewPayload::Markdown>() : nullptr;
    return markdown ? markdown->attributed : QString();
}

QString FilePreviewViewModel::raw() const
{
    const auto* markdown = m_payload ? m_payload->as<PreviewPayload::Markdown>() : nullptr;
    return markdown ? markdown->raw : QString();
}

QImage FilePreviewViewModel::image() const
{
    const auto* image = m_payload ? m_payload->as<PreviewPayload::Image>() : nullptr;
    return image ? image->image : QImage();
}

QSizeF FilePreviewViewModel::pixelSize() const
{
    const auto* image = m_payload ? m_payload->as<PreviewPayload::Image>() : nullptr;
    return image ? image->pixelSize : QSizeF();
}

QUrl FilePreviewViewModel::fileUrl() const
{
    if (!m_payload)
        return {};
    const QString path = payloadPath(*m_payload);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

QString FilePreviewViewModel::archiveName() const
{
    const auto* archive = m_payload ? m_payload->as<PreviewPayload::Archive>() : nullptr;
    return archive ? archive->name : QString();
}

qint64 FilePreviewViewModel::archiveSize() const
{
    const auto* archive = m_payload ? m_payload->as<PreviewPayload::Archive>() : nullptr;
    return archive ? archive->size : 0;
}

QString FilePreviewViewModel::dump() const
{
    const auto* dump = m_payload ? m_payload->as<PreviewPayload::HexDump>() : nullptr;
    return dump ? dump->dump : QString();
}

QString FilePreviewViewModel::byteCountText(qint64 bytes)
{
    const auto figure = [](double value, const QString& unit) {
        // One decimal below ten, none above, as file sizes are read.
        const QString number = value < 10 ? QString::number(value, 'f', 1) : QString::number(value, 'f', 0);
        // 1500 bytes give "1.5 KB" and 2000 give "2 KB"; 9960 round to "10.0", which loses its
        // ending and reads "10 KB".
        return (number.endsWith(u".0"_s) ? number.chopped(2) : number) + u' ' + unit;
    };
    if (bytes <= 0)
        return u"Zero KB"_s;
    // Below a kilobyte still reads in kilobytes, rounded up.
    if (bytes < 1000)
        return u"1 KB"_s;
    const double value = double(bytes);
    if (value < 1e6)
        return figure(value / 1e3, u"KB"_s);
    if (value < 1e9)
        return figure(value / 1e6, u"MB"_s);
    // The largest unit, so 2.5e12 bytes read "2500 GB".
    return figure(value / 1e9, u"GB"_s);
}
