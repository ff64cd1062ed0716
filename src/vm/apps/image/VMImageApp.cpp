/*
 * Answers image tool calls with text and keeps the gallery's model in step with the images in the
 * guest. run picks the method by tool name; generateImage takes key and address from
 * imageAPIAccess, passes the meter, calls the image API, then saves through saveImage and
 * announceSaved. listGallery feeds both refreshGallery and listImages, and organizingInForce
 * decides where images are saved and looked for first. The app can be destroyed while a coroutine
 * waits, which is why generateImage, listGallery and refreshGallery test a QPointer before they
 * touch members again.
 */
#include "vm/apps/image/VMImageApp.h"

#include "core/DetachedTask.h"
#include "core/FileNames.h"
#include "core/Logging.h"
#include "core/PrivateTemporaryDirectory.h"
#include "core/RedactedPreview.h"
#include "core/ShellQuote.h"
#include "core/Text.h"
#include "cost/PricingTable.h"
#include "providers/APIGateway.h"
#include "vm/apps/image/GalleryThumbnailCache.h"
#include "providers/ModelCallMeter.h"
#include "providers/ProviderRequestBuilder.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/SharedFolder.h"
#include "vm/desktop/VMState.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QUuid>
#include <QStringDecoder>

#include <cctype>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using namespace Qt::StringLiterals;

namespace {

// The answer is tied to its call by call.id and counts as a success unless isError is passed as
// true.
ToolResultPayload imageAnswer(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// Whole kilobytes, rounded down: 1535 bytes give 1 and 1000 give 0. A negative count is raised to
// 0 first.
QString kilobytes(qint64 bytes)
{
    return QString::number(std::max<qint64>(bytes, 0) / 1024);
}

// What image_describe reads of a host copy, off the main thread.
struct ImageFacts {
    // Stays false only when the file cannot be opened. A file that opens but holds no image has
    // true here with a width and height of 0, so a caller has to test all three.
    bool readable = false;
    qint64 size = 0;
    int width = 0;
    int height = 0;
};

// Runs on a pool thread, so it works from the path alone and touches no app state.
ImageFacts readImageFacts(const QString& hostPath)
{
    ImageFacts facts;
    QFile file(hostPath);
    if (!file.open(QIODevice::ReadOnly))
        return facts;
    facts.readable = true;
    facts.size = file.size();
    // The header gives the size without decoding every pixel; a file that
    // says nothing is decoded to be sure.
    QImageReader reader(&file);
    QSize size = reader.size();
    if (!size.isValid()) {
        // The first reader may already have consumed bytes while looking for a header, so the
        // second must start from the beginning.
        file.seek(0);
        QImageReader decoder(&file);
        size = decoder.read().size();
    }
    // An invalid QSize holds -1, so the clamp makes every failure read as 0, which describeImage
    // takes to mean that this is not an image.
    facts.width = std::max(size.width(), 0);
    facts.height = std::max(size.height(), 0);
    return facts;
}

}  // namespace

// MARK: The gallery model

QVariant ImageGalleryModel::data(const QModelIndex& index, int role) const
{
    // Turns away invalid indexes, rows out of range, indexes of another model and those with a
    // parent, because m_entries.at below requires a row that exists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const GalleryEntry& entry = m_entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return entry.name;
    case PathRole: return entry.path;
    case ThumbnailIDRole: return thumbnailID(entry);
    default: return {};
    }
}

QHash<int, QByteArray> ImageGalleryModel::roleNames() const
{
    // The names a QML delegate binds to. data also answers Qt::DisplayRole with the file name, but
    // that role gets no name here.
    return {{PathRole, "path"}, {NameRole, "name"}, {ThumbnailIDRole, "thumbnailID"}};
}

QString ImageGalleryModel::thumbnailID(const GalleryEntry& entry)
{
    // Hex keeps the path's own slashes out of the id, so the first slash marks where the version
    // begins: path a/b with version 2048-5 becomes 612f62/2048-5. A new size or modification time
    // gives a new id, and so a new key in the thumbnail cache.
    return QString::fromLatin1(entry.path.toUtf8().toHex()) + u'/' + entry.version;
}

// Undoes thumbnailID by decoding what stands before the first slash, so 612f62/2048-5 gives a/b.
// An empty result means the id is malformed, and GalleryThumbnailCache::thumbnail then returns a
// null image without fetching anything.
QString ImageGalleryModel::pathOfThumbnailID(const QString& id)
{
    const QString hex = id.section(u'/', 0, 0);
    if (hex.isEmpty() || hex.size() % 2 != 0)
        return {};
    // QByteArray::fromHex skips characters that are not hex digits instead of failing, so without
    // this loop a damaged id would decode to some other path.
    for (const QChar c : hex) {
        if (!isxdigit(c.toLatin1()))
            return {};
    }
    return QString::fromUtf8(QByteArray::fromHex(hex.toLatin1()));
}

// MARK: The app

VMImageApp::VMImageApp(VMState* vmState, QObject* parent)
    : QObject(parent), m_vmState(vmState), m_gallery(this), m_thumbnails(std::make_shared<GalleryThumbnailCache>(vmState))
{
}

VMImageApp::~VMImageApp() = default;

// Without a store, generateImage refuses to run, while organizingInForce goes by the organizer
// alone.
void VMImageApp::setSettingsStore(TovimbleSettingsStore* store)
{
    m_settingsStore = store;
}

VMState* VMImageApp::vmState() const
{
    return m_vmState;
}

// Null when there is no VM state or it has no bridge. listGallery asks again after each wait
// instead of reusing the pointer it got earlier, since the VM state may have changed meanwhile.
LinuxBridge* VMImageApp::bridge() const
{
    return m_vmState ? m_vmState->linuxBridge() : nullptr;
}

QStringList VMImageApp::galleryPaths() const
{
    QStringList paths;
    for (const GalleryEntry& entry : m_gallery.entries())
        paths.append(entry.path);
    return paths;
}

// An organizer is required; the setting can only switch it off. The answer may change between
// calls, so a method that waits and needs the earlier answer has to keep it, as generateImage
// does.
bool VMImageApp::organizingInForce() const
{
    return m_organizer && (!m_settingsStore || m_settingsStore->settings().autoOrganizeEnabled);
}

QString VMImageApp::galleryDirectory() const
{
    return organizingInForce() ? m_organizer->folderPath(WorkspaceKind::image) : kImagesDir;
}

// The random part separates images named within the same second, and the padding keeps it at eight
// digits: prefix generated at second 1700000000 with random value 0xabc gives
// generated_1700000000_00000abc.png.
QString VMImageApp::uniqueImageName(const QString& prefix)
{
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const quint32 random = QRandomGenerator::global()->generate();
    return prefix + u'_' + QString::number(seconds) + u'_' + QString::number(random, 16).rightJustified(8, u'0')
        + u".png"_s;
}

// Collects the files of the current gallery folder and then those of kImagesDir. If the app or its
// bridge goes away midway, the entries found so far are returned, so a short list is not an error.
QCoro::Task<VMImageApp::GalleryListing> VMImageApp::listGallery()
{
    GalleryListing listing;
    QPointer<VMImageApp> self(this);
    LinuxBridge* linux = bridge();
    if (!linux)
        co_return listing;
    const QString folder = galleryDirectory();
    QStringList folders{folder};
    // Images saved while organizing was off lie in kImagesDir and stay visible this way. When both
    // folders are the same, adding it again would list every file twice.
    if (folder != kImagesDir)
        folders.append(kImagesDir);
    // Made before it is listed, so that a folder no image has been saved to yet can be listed as
    // empty. The quoting keeps a folder name with spaces a single argument.
    auto making = linux->exec(u"mkdir -p "_s + shellQuote(folder), 5);
    co_await making;
    for (const QString& each : folders) {
        // Each round follows a wait, during which the app may have been destroyed or the VM
        // stopped, so both are checked before the bridge is used again.
        if (!self || !self->bridge())
            co_return listing;
        QList<VMFileNode> nodes;
        try {
            auto listingTask = self->bridge()->listDirectory(each);
            nodes = co_await listingTask;
        } catch (const std::exception&) {
            continue;  // a folder that cannot be listed shows nothing
        }
        for (const VMFileNode& node : nodes) {
            if (node.isDirectory)
                continue;
            // Size and modification second together stand for the file's content: 2048 bytes
            // changed at second 1700000000 give 2048-1700000000, and a file with neither known
            // gives -1-0. A change that keeps both the same goes unnoticed.
            const QString version = QString::number(node.fileSize.value_or(-1)) + u'-'
                + QString::number(node.modifiedAt ? node.modifiedAt->toSecsSinceEpoch() : 0);
            // The two lists grow together: sizes at index i belongs to entries at index i, and
            // listImages relies on that.
            listing.entries.append({node.path, node.name, version});
            listing.sizes.append(node.fileSize);
        }
    }
    co_return listing;
}

QCoro::Task<void> VMImageApp::refreshGallery()
{
    QPointer<VMImageApp> self(this);
    if (!bridge())
        co_return;
    auto listing = listGallery();
    const GalleryListing found = co_await listing;
    if (!self)
        co_return;
    // The model is always given the new entries, so changed versions reach the views. The signal
    // is sent only when the paths or their order differ; a file rewritten in place does not raise
    // it.
    const QStringList before = galleryPaths();
    m_gallery.setEntries(found.entries);
    if (galleryPaths() != before)
        emit galleryChanged();
}

// Starts the refresh and returns without waiting for it; the gallery model still holds the old
// entries when this call ends.
void VMImageApp::scheduleGalleryRefresh()
{
    runDetached(refreshGallery(), lcVm, u"VMImageApp: gallery refresh"_s);
}

// MARK: Saving

QCoro::Task<VMImageApp::SavedImage> VMImageApp::saveImage(QString prefix, QByteArray bytes)
{
    // The name is fixed before the roads part, so both save under the same naming scheme. Callers
    // read the result by its error: empty means saved, and path then says where the image landed.
    const QString name = uniqueImageName(prefix);
    if (organizingInForce()) {
        SavedImage staged;
        try {
            // A failure here is handed back as text and does not fall through to the upload below,
            // so with organizing on an image is never put into kImagesDir instead.
            auto staging = m_organizer->stageData(WorkspaceKind::image, name, bytes, StageMode::keepBoth);
            staged.path = co_await staging;
        } catch (const std::exception& error) {
            staged.error = QString::fromUtf8(error.what());
        }
        co_return staged;
    }
    LinuxBridge* linux = bridge();
    if (!linux)
        co_return SavedImage{QString(), u"Linux VM not available"_s};
    // The bytes go out through a private host file, never one the guest can
    // reach, and it is removed whatever happens.
    QString error;
    const std::optional<QString> folder = privateTemporaryDirectory(&error);
    if (!folder)
        co_return SavedImage{QString(), error};
    const QString staged = QDir(*folder).filePath(u"image_"_s + QUuid::createUuid().toString(QUuid::WithoutBraces) + u".png"_s);
    QFile file(staged);
    // NewOnly makes the open fail if the name already exists, so no other file is overwritten. A
    // short write or a failed flush counts as failure too; otherwise a truncated image would be
    // uploaded as if it were whole.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        // Read before close, which resets the device's error text.
        const QString why = file.errorString();
        file.close();
        QFile::remove(staged);
        co_return SavedImage{QString(), u"Could not stage the image: "_s + why};
    }
    // Closed before the upload so that the bridge reads a finished file.
    file.close();
    SavedImage saved;
    try {
        auto uploading = linux->uploadFileKeepingBoth(staged, kImagesDir, name);
        saved.path = co_await uploading;
    } catch (const std::exception& failure) {
        saved.error = QString::fromUtf8(failure.what());
    }
    // Reached after success and failure alike, because the catch above keeps the exception from
    // leaving. Since the upload began only locals have been used, so this still works if the app
    // has gone.
    QFile::remove(staged);
    co_return saved;
}

// Called only once a save has succeeded. The refresh runs on by itself, so the caller's answer
// does not wait for the gallery, and the log entry is left out when there is no VM state.
void VMImageApp::announceSaved(const QString& title, const QString& detail)
{
    scheduleGalleryRefresh();
    if (m_vmState)
        m_vmState->logActivity(VMActivityKind::fileCreated, appID(), title, detail);
}

// MARK: Tool provider

QStringList VMImageApp::providedToolNames() const
{
    // These strings must match the ones run compares and the ones toolDefinitions describes. A
    // name added here alone would end in run's unknown tool answer.
    return {u"image_generate"_s,   u"image_list"_s,
            u"image_describe"_s,   u"image_screenshot"_s,
            u"image_screenshot_window"_s, u"image_analyze_screenshot"_s};
}

// A required list names the arguments a model must send. image_screenshot_window has none because
// window_id and app_name are alternatives and a schema of this shape cannot ask for one of the
// two.
QList<QJsonObject> VMImageApp::toolDefinitions(ToolDefinitionFormat format) const
{
    auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    return {
        toolDefinition(format, u"image_generate"_s,
                       u"Generate an image using DALL-E from a text prompt. Returns the file path of the saved image."_s,
                       objectSchema({{u"prompt"_s, text(u"A detailed description of the image to generate"_s)},
                                     {u"size"_s, text(u"Image size: 1024x1024, 1792x1024, or 1024x1792. Default: 1024x1024"_s)},
                                     {u"style"_s, text(u"Style: 'vivid' or 'natural'. Default: vivid"_s)}},
                                    {u"prompt"_s})),
        toolDefinition(format, u"image_list"_s, u"List all images in the images/ directory."_s, objectSchema({})),
        toolDefinition(format, u"image_describe"_s,
                       u"Report the dimensions, size and format of an image file. No model looks at the picture."_s,
                       objectSchema({{u"path"_s, text(u"Path to the image file (relative to VM root, e.g. images/photo.png)"_s)}},
                                    {u"path"_s})),
        toolDefinition(format, u"image_screenshot"_s,
                       u"Capture a screenshot of the user's whole screen, after the user allows it. Saves it into the "
                       "workspace's images and returns the file path."_s,
                       objectSchema({})),
        toolDefinition(format, u"image_screenshot_window"_s,
                       u"Capture a screenshot of one window of the user's desktop, after the user allows it. Use "
                       "host_list_windows to find window IDs."_s,
                       objectSchema({{u"window_id"_s, text(u"Window ID in 'pid:index' format from host_list_windows"_s)},
                                     {u"app_name"_s, text(u"App name — screenshots the first window of this app (alternative to window_id)"_s)}})),
        toolDefinition(format, u"image_analyze_screenshot"_s,
                       u"Take a screenshot of the user's screen or of one window, after the user allows it, and save "
                       "it into the workspace's images. Returns its size, its path and a short excerpt of its PNG "
                       "data with your query; no model has looked at the picture."_s,
                       objectSchema({{u"query"_s, text(u"What to look for or describe in the screenshot (e.g., 'What text is visible?', 'Is there an error message?')"_s)},
                                     {u"window_id"_s, text(u"Optional: specific window to capture (pid:index format)"_s)}},
                                    {u"query"_s})),
    };
}

QString VMImageApp::displayLabel(const ToolCall& call) const
{
    // Arguments come from the model and may be missing, so each use below has its own fallback and
    // a label can be built for an incomplete call.
    const auto argument = [&call](const QString& key) { return textMember(call.arguments, key); };
    if (call.name == "image_generate"_L1)
        return u"Generating image: "_s + RedactedPreview::left(argument(u"prompt"_s).value_or(u"image"_s), 60);
    if (call.name == "image_list"_L1)
        return u"Listing images"_s;
    if (call.name == "image_describe"_L1)
        return u"Analyzing image"_s;
    // The person approves a capture by this text: it says what is taken.
    if (call.name == "image_screenshot"_L1)
        return u"Taking screenshot of the whole screen"_s;
    if (call.name == "image_screenshot_window"_L1) {
        // window_id is looked at first, so a call that carries both names the window by its id and
        // leaves app_name out of the label.
        if (const auto id = argument(u"window_id"_s))
            return u"Capturing window screenshot: window "_s + *id;
        if (const auto app = argument(u"app_name"_s))
            return u"Capturing window screenshot: the first window of '"_s + *app + u"'"_s;
        return u"Capturing window screenshot"_s;
    }
    if (call.name == "image_analyze_screenshot"_L1) {
        const QString what = argument(u"window_id"_s) ? u"window "_s + *argument(u"window_id"_s) : u"the whole screen"_s;
        return u"Analyzing screenshot of "_s + what + u": "_s + RedactedPreview::left(argument(u"query"_s).value_or(u"..."_s), 40);
    }
    return call.name;
}

// For image_generate this is the request's own limit plus a minute: a request limit of 120 seconds
// gives 180. Raising m_generationTimeLimit therefore moves both together. No value means this app
// sets no limit for the tool.
std::optional<double> VMImageApp::executionTimeLimit(const QString& toolName) const
{
    // The image API may take its whole limit, and the save follows.
    if (toolName == "image_generate"_L1)
        return double(std::chrono::duration_cast<std::chrono::seconds>(m_generationTimeLimit).count()) + 60;
    return std::nullopt;
}

// A call without a conversation passes on a null id, which only generateImage uses, when it works
// out whom to charge.
QCoro::Task<ToolResultPayload> VMImageApp::execute(ToolCall call, CancelToken cancel)
{
    return run(std::move(call), std::move(cancel), QUuid());
}

QCoro::Task<ToolResultPayload> VMImageApp::executeFor(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    return run(std::move(call), std::move(cancel), conversationID);
}

// Turns exceptions from the tools into error answers, so a failing tool still gives its caller a
// result. Cancellation is the exception to this and leaves as a throw.
QCoro::Task<ToolResultPayload> VMImageApp::run(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    try {
        if (call.name == "image_generate"_L1) {
            auto running = generateImage(call, cancel, conversationID);
            co_return co_await running;
        }
        if (call.name == "image_list"_L1) {
            auto running = listImages(call);
            co_return co_await running;
        }
        if (call.name == "image_describe"_L1) {
            auto running = describeImage(call);
            co_return co_await running;
        }
        if (call.name == "image_screenshot"_L1) {
            auto running = takeScreenshot(call);
            co_return co_await running;
        }
        if (call.name == "image_screenshot_window"_L1) {
            auto running = screenshotWindow(call);
            co_return co_await running;
        }
        if (call.name == "image_analyze_screenshot"_L1) {
            auto running = analyzeScreenshot(call);
            co_return co_await running;
        }
    } catch (const OperationCancelledError&) {
        // This handler has to stand before the general one, which could otherwise answer a
        // cancelled call as an ordinary tool error.
        throw;
    } catch (const std::exception& error) {
        co_return imageAnswer(call, QString::fromUtf8(error.what()), true);
    }
    co_return imageAnswer(call, u"Unknown tool: "_s + call.name, true);
}

// MARK: image_generate

QCoro::Task<VMImageApp::ImageAPIAccess> VMImageApp::imageAPIAccess()
{
    // The store is used without a test, so the caller must have checked it, as generateImage does.
    // The settings are copied here and a change made during the wait below has no effect on this
    // call.
    const TovimbleSettings settings = m_settingsStore->settings();
    if (settings.modelProvider == ModelProvider::openAI) {
        if (settings.apiKey.isEmpty())
            co_return ImageAPIAccess{};
        const QString own = settings.apiBaseURL.trimmed();
        // With OpenAI as the chosen provider, key and address come from the same settings, and a
        // blank address falls back to m_imageAPIBase.
        co_return ImageAPIAccess{settings.apiKey, own.isEmpty() ? m_imageAPIBase : QUrl(own)};
    }
    const KeychainHelper* keychain = m_keychain ? m_keychain : &KeychainHelper::shared();
    const QString name = toString(ModelProvider::openAI);
    // Copied before the wait, because the code after it works from locals only and never touches
    // the app again.
    const QUrl imageAPIBase = m_imageAPIBase;
    // The keyring may take its time limit: never on the main thread.
    QFuture<ImageAPIAccess> reading = QtConcurrent::run(QThreadPool::globalInstance(), [keychain, name] {
        ImageAPIAccess found;
        const std::optional<QByteArray> bytes = keychain->read(KeychainHelper::apiKeyAccount(name));
        // Bytes that are not valid UTF-8 count as no key at all. The address is then not looked up
        // either, and both fields stay empty.
        found.key = bytes ? decodeUtf8Strictly(*bytes).value_or(QString()) : QString();
        if (const std::optional<QString> address = found.key.isEmpty() ? std::nullopt : keychain->readAPIKeyAddress(name, found.key))
            found.base = QUrl(*address);
        return found;
    });
    ImageAPIAccess found = co_await reading;
    // The key goes only to the address it was saved with; without one (a
    // key from before addresses were kept) it goes nowhere. OpenAI's own
    // address is the image API's.
    const auto imageEndpoint = [](const QString& base) {
        return ProviderRequestBuilder::endpoint(base, u"/v1/images/generations"_s);
    };
    // The comparison is made on the finished endpoints rather than on the raw address text. When
    // they agree, m_imageAPIBase takes over, so a base set on the app also applies to a key saved
    // for OpenAI's default address.
    if (!found.base.isEmpty() && imageEndpoint(found.base.toString()) == imageEndpoint(defaultBaseURL(ModelProvider::openAI)))
        found.base = imageAPIBase;
    co_return found;
}

QCoro::Task<ToolResultPayload> VMImageApp::generateImage(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    // Works through its checks so that nothing is sent or charged until prompt, key, address,
    // gateway and budget have all passed. Each refusal is an error answer; only cancellation
    // leaves as an exception.
    QPointer<VMImageApp> self(this);
    const std::optional<QString> prompt = textMember(call.arguments, u"prompt"_s);
    if (!prompt)
        co_return imageAnswer(call, u"Missing 'prompt' argument"_s, true);
    if (!m_settingsStore)
        co_return imageAnswer(call, u"Settings not available"_s, true);
    const QString size = textMember(call.arguments, u"size"_s).value_or(u"1024x1024"_s);
    const QString style = textMember(call.arguments, u"style"_s).value_or(u"vivid"_s);
    const QString model = u"dall-e-3"_s;

    auto reading = imageAPIAccess();
    const ImageAPIAccess found = co_await reading;
    // Members are used from here on, and the keyring read may have outlasted the app.
    if (!self)
        co_return imageAnswer(call, u"Image generation failed: the app has closed"_s, true);
    // The key is tested before the address because a missing key leaves the address empty as well,
    // and the message about an unknown server would then be shown to someone who has no key.
    if (found.key.isEmpty())
        co_return imageAnswer(call, u"OpenAI API key required for image generation. Add one in Settings."_s, true);
    if (found.base.isEmpty()) {
        co_return imageAnswer(call, u"Image generation is not available: it is not known which server your OpenAI key "
                                    u"was saved for, and the key is sent only to that server. Choose OpenAI in "
                                    u"Settings \u2192 AI Provider and save its key again."_s,
                              true);
    }
    if (!m_apiGateway)
        co_return imageAnswer(call, u"Image generation failed: no API gateway"_s, true);

    // Spending caps first: an image is a paid call like any other.
    const std::optional<QUuid> charged = chargedConversation(conversationID);
    // admit refuses by throwing, and its text becomes the answer. It has to run before the
    // request, since a refusal afterwards could not undo the cost. The same charged value is used
    // for recordCharge, so check and charge fall on the same conversation.
    if (m_meter) {
        try {
            m_meter->admit(charged, ModelCallPurpose::auxiliary);
        } catch (const std::exception& refusal) {
            co_return imageAnswer(call, u"Image generation failed: "_s + QString::fromUtf8(refusal.what()), true);
        }
    }

    const QJsonObject body{{u"model"_s, model},  {u"prompt"_s, *prompt},
                           {u"n"_s, 1},          {u"size"_s, size},
                           {u"style"_s, style},  {u"response_format"_s, u"b64_json"_s}};
    const std::optional<QUrl> address =
        ProviderRequestBuilder::endpoint(found.base.toString(), u"/v1/images/generations"_s);
    // The address can be free text from the settings. Without a host there is no server to send
    // the key to, so the call ends before the credential is attached.
    if (!address || address->host().isEmpty())
        co_return imageAnswer(call, u"Image generation failed: the OpenAI address in Settings is not a web address"_s, true);
    HttpRequest request = HttpRequest::postJson(*address, QJsonDocument(body).toJson(QJsonDocument::Compact), m_generationTimeLimit);
    request.setCredential("Authorization", "Bearer " + found.key.toUtf8());
    // Base64 of a large image is several megabytes.
    request.sizeCap = qint64(64) << 20;
    // A model and size without a listed price are charged at kUnpricedImageUSD, and recordCharge
    // is told through has_value whether the price was a listed one.
    const std::optional<double> listed = PricingTable::imagePrice(model, size);
    const double price = listed.value_or(PricingTable::kUnpricedImageUSD);

    HttpResponse response;
    try {
        auto sending = m_apiGateway->request(kImageService, request, false, 0, cancel);
        response = co_await sending;
    } catch (const OperationCancelledError&) {
        throw;
    } catch (const std::exception& error) {
        co_return imageAnswer(call, u"Image generation failed: "_s + QString::fromUtf8(error.what()), true);
    }
    // The request may take minutes; the meter and the saving below belong to the app and must not
    // be reached once it has gone.
    if (!self)
        co_return imageAnswer(call, u"Image generation failed: the app has closed"_s, true);
    // These codes are read as a server that does not offer the endpoint, for example a compatible
    // server without images, so the answer names the host instead of showing the server's raw
    // error.
    if (response.statusCode == 404 || response.statusCode == 405 || response.statusCode == 501) {
        co_return imageAnswer(call, u"Image generation is not available: the OpenAI server at "_s + address->host()
                                        + u" has no image endpoint (HTTP "_s + QString::number(response.statusCode)
                                        + u"). Your OpenAI key is sent only to the server it was saved for."_s,
                              true);
    }
    if (!response.isSuccess()) {
        // The error body is shown only if it is valid UTF-8, cut to 300 characters by
        // RedactedPreview. hasError is meaningful only after decode has run, hence the two steps.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(response.body);
        co_return imageAnswer(call, u"DALL-E API error: "_s + (decoder.hasError() ? u"Unknown error"_s : RedactedPreview::left(text, 300)), true);
    }
    // A made image is paid for whether or not it can be saved.
    if (m_meter)
        m_meter->recordCharge(toString(ModelProvider::openAI), model, price, listed.has_value(), charged);

    // A body that is not JSON yields an empty object, then an empty array, then a null value, so
    // every malformed answer arrives at the one check below without a test at each level.
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    const QJsonArray data = answer.value(u"data"_s).toArray();
    const QJsonValue encoded = data.isEmpty() ? QJsonValue() : data.first().toObject().value(u"b64_json"_s);
    // Strict decoding stops at the first bad character instead of skipping it, so damaged data is
    // reported rather than saved as a broken image.
    const auto decoded = QByteArray::fromBase64Encoding(encoded.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Empty text decodes without an error, which is why the emptiness of the result is tested as
    // well.
    if (!encoded.isString() || !decoded || decoded.decoded.isEmpty())
        co_return imageAnswer(call, u"Failed to parse DALL-E response"_s, true);
    const QByteArray bytes = decoded.decoded;

    // Noted before the wait because the setting may be switched during the save; it only chooses
    // the wording of a failure.
    const bool organizerRoad = organizingInForce();
    auto saving = saveImage(u"generated"_s, bytes);
    const SavedImage saved = co_await saving;
    if (!self)
        co_return imageAnswer(call, u"Failed to save generated image: the app has closed"_s, true);
    if (!saved.error.isEmpty()) {
        co_return imageAnswer(call, (organizerRoad ? u"Failed to save generated image: "_s : u"Image generation failed: "_s) + saved.error,
                              true);
    }
    announceSaved(u"Generated image"_s, saved.path);
    co_return imageAnswer(call, u"Image saved to "_s + saved.path + u" ("_s + kilobytes(bytes.size()) + u"KB)"_s);
}

// MARK: image_list and image_describe

QCoro::Task<ToolResultPayload> VMImageApp::listImages(ToolCall call)
{
    // A stopped VM is reported as an error here. listGallery would return an empty list for it,
    // which would read as a gallery without images.
    if (!bridge())
        co_return imageAnswer(call, u"Linux VM not available"_s, true);
    // Used only in the message for an empty result, though listGallery also looked into kImagesDir
    // when that is a different folder.
    const QString folder = galleryDirectory();
    auto listing = listGallery();
    const GalleryListing found = co_await listing;
    if (found.entries.isEmpty())
        co_return imageAnswer(call, u"No images found in "_s + folder + u"/ directory."_s);
    QStringList lines;
    for (qsizetype i = 0; i < found.entries.size(); ++i) {
        // value gives an empty optional for a missing index instead of failing. An unknown size is
        // shown as a question mark, and a 3500-byte file as 3KB.
        const std::optional<qint64> size = found.sizes.value(i);
        lines.append(u"- "_s + found.entries.at(i).path + u" ("_s + (size ? kilobytes(*size) + u"KB"_s : u"?"_s) + u")"_s);
    }
    co_return imageAnswer(call, u"Images ("_s + QString::number(found.entries.size()) + u"):\n"_s + lines.join(u'\n'));
}

QCoro::Task<ToolResultPayload> VMImageApp::describeImage(ToolCall call)
{
    const std::optional<QString> path = textMember(call.arguments, u"path"_s);
    if (!path)
        co_return imageAnswer(call, u"Missing 'path' argument"_s, true);
    LinuxBridge* linux = bridge();
    if (!linux)
        co_return imageAnswer(call, u"Linux VM not available"_s, true);

    // A file in the shared folder is the guest's to plant: the host side is
    // reached one component at a time without following a link, and only a
    // regular file there is read at all.
    const QString resolved = linux->resolvePath(*path);
    // The trailing slash limits the match to what lies below the shared folder; a sibling whose
    // name merely begins the same way is not caught.
    const QString shared = SharedFolder::guestDirectory() + u'/';
    if (resolved.startsWith(shared)) {
        // For a/b.png below the shared folder, name becomes b.png and below keeps a. Doubled
        // slashes vanish with the empty parts, and a path that names only the folder itself leaves
        // name empty and is refused.
        QStringList below = resolved.mid(shared.size()).split(u'/', Qt::SkipEmptyParts);
        const QString name = below.isEmpty() ? QString() : below.takeLast();
        bool plain = !name.isEmpty() && SharedFolder::isPlainName(name);
        // Every folder on the way has to be a plain name too, since the rest is joined again into
        // the path SharedFolder is opened with.
        for (const QString& part : std::as_const(below))
            plain = plain && SharedFolder::isPlainName(part);
        const SharedFolder folder(linux->sharedDirectory(), below.join(u'/'));
        if (!plain || !folder.isRegularFile(name)) {
            co_return imageAnswer(call, u"Failed to read image: "_s + resolved
                                          + u" is not a regular file of the shared folder (links there are never followed)"_s,
                                  true);
        }
    }

    QString copy;
    try {
        auto downloading = linux->downloadFile(*path);
        copy = co_await downloading;
    } catch (const std::exception& error) {
        co_return imageAnswer(call, u"Failed to read image: "_s + QString::fromUtf8(error.what()), true);
    }
    // The private copy is read off the main thread and removed at once.
    QFuture<ImageFacts> reading = QtConcurrent::run(QThreadPool::globalInstance(), readImageFacts, copy);
    const ImageFacts facts = co_await reading;
    // Must follow the wait, as the pool thread opens the copy by its path. Only locals are used
    // from here, so it runs even if the app has closed.
    QFile::remove(copy);
    // An unreadable copy also ends here and reports 0KB, since its size was never filled in.
    if (!facts.readable || facts.width <= 0 || facts.height <= 0) {
        co_return imageAnswer(call, u"File at "_s + *path + u" ("_s + kilobytes(facts.size)
                                        + u"KB) could not be parsed as an image."_s,
                              true);
    }
    // Taken from the ending of the path, not from the bytes: a file ending in .webp is reported as
    // Unknown even though its dimensions were read.
    QString format = u"Unknown"_s;
    if (path->endsWith(u".png"_s))
        format = u"PNG"_s;
    else if (path->endsWith(u".jpg"_s) || path->endsWith(u".jpeg"_s))
        format = u"JPEG"_s;
    co_return imageAnswer(call, u"Image: "_s + *path + u"\nDimensions: "_s + QString::number(facts.width) + u'x'
                                    + QString::number(facts.height) + u"\nSize: "_s + kilobytes(facts.size)
                                    + u"KB\nFormat: "_s + format
                                    + u"\n\nNote: Full vision analysis requires a vision-capable model."_s);
}
