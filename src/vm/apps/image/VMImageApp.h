#pragma once

#include "core/RowListModel.h"
#include "tools/VMAppToolProvider.h"
#include "vm/apps/image/HostScreenCapture.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

class APIGateway;
class GalleryThumbnailCache;
class KeychainHelper;
class LinuxBridge;
class ModelCallMeter;
class TovimbleSettingsStore;
class VMState;
class WorkspaceOrganizer;

// One image of the gallery: its guest path, its name and a version that
// changes with its size or time, so a changed file gets a new thumbnail.
struct GalleryEntry {
    QString path;
    QString name;
    QString version;
    bool operator==(const GalleryEntry&) const = default;
};

// The gallery as the Preview window's grid shows it, row by row.
class ImageGalleryModel : public RowListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Held by the image app")

public:
    enum Role { PathRole = Qt::UserRole + 1, NameRole, ThumbnailIDRole };

    using RowListModel::RowListModel;

    int count() const override { return int(m_entries.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    const QList<GalleryEntry>& entries() const { return m_entries; }
    void setEntries(const QList<GalleryEntry>& entries) { replaceRows(m_entries, entries); }

    // The image provider's id of an entry's thumbnail: the path in hex (no
    // character of it can be read as part of an address), "/", the version.
    static QString thumbnailID(const GalleryEntry& entry);
    // The guest path of a thumbnail id; empty when it is not one.
    static QString pathOfThumbnailID(const QString& id);

private:
    QList<GalleryEntry> m_entries;
};

// The Preview app: images made from a prompt by the image API, the
// workspace's images listed and described, and screenshots of the person's
// screen or of one window, each taken only after the person allowed it in
// the tool router. Every image it makes is saved into the guest (the
// workspace's Images folder while organising is on, else /root/images)
// under a name no other save takes. The gallery is the list of the images
// of those folders that the Preview window shows. Main thread.
class VMImageApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(QStringList galleryPaths READ galleryPaths NOTIFY galleryChanged)
    Q_PROPERTY(ImageGalleryModel* gallery READ gallery CONSTANT)
    Q_PROPERTY(VMState* vmState READ vmState CONSTANT)

public:
    static inline const QString kImagesDir = QStringLiteral("/root/images");
    static inline const QString kDefaultImageAPIBase = QStringLiteral("https://api.openai.com");
    // The gateway's service for image requests.
    static inline const QString kImageService = QStringLiteral("images");
    static constexpr std::chrono::seconds kGenerationTimeLimit{120};

    explicit VMImageApp(VMState* vmState, QObject* parent = nullptr);
    ~VMImageApp() override;

    // Set by the bootstrap and the coordinator; each may stay absent.
    void setAPIGateway(APIGateway* gateway) { m_apiGateway = gateway; }
    void setSettingsStore(TovimbleSettingsStore* store);
    void setWorkspaceOrganizer(std::shared_ptr<WorkspaceOrganizer> organizer) { m_organizer = std::move(organizer); }
    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }
    void setKeychain(const KeychainHelper* keychain) { m_keychain = keychain; }
    void setScreenCapture(std::shared_ptr<HostScreenCapture> capture) { m_screenCapture = std::move(capture); }
    // Where "/v1/images/generations" is sent with the keyring's OpenAI key,
    // and with the settings' key while they keep OpenAI's own address.
    void setImageAPIBase(QUrl base) { m_imageAPIBase = std::move(base); }
    void setGenerationTimeLimit(std::chrono::milliseconds limit) { m_generationTimeLimit = limit; }

    VMState* vmState() const;
    LinuxBridge* bridge() const;
    QStringList galleryPaths() const;
    ImageGalleryModel* gallery() { return &m_gallery; }
    // The gallery's thumbnails, which the Preview window's image provider
    // shares.
    const std::shared_ptr<GalleryThumbnailCache>& thumbnails() const { return m_thumbnails; }

    // The workspace's Images folder while organising is on, else
    // /root/images.
    QString galleryDirectory() const;
    // Lists the gallery's folders anew; never fails (a folder that cannot
    // be listed shows no images).
    QCoro::Task<void> refreshGallery();
    // The same, without waiting (the window calls it when it is shown).
    Q_INVOKABLE void scheduleGalleryRefresh();

    // Tool provider.
    QString appID() const override { return QStringLiteral("preview"); }
    // The screenshots capture this computer's screen, not the workspace's.
    bool staysInWorkspace(const QString& toolName) const override { return !toolName.contains(u"screenshot"); }
    std::optional<QString> reachPastWorkspace(const ToolCall& call) const override;
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid conversationID) override;
    QString displayLabel(const ToolCall& call) const override;
    std::optional<double> executionTimeLimit(const QString& toolName) const override;

    // "<prefix>_<seconds since 1970>_<8 random hex digits>.png": two saves in
    // one second never share a name.
    static QString uniqueImageName(const QString& prefix);
    // "pid:index" read as its two pieces (empty pieces dropped); nothing
    // when it is not two pieces or the first is not a process id.
    static std::optional<std::pair<qint32, QString>> parseWindowID(const QString& windowID);

signals:
    void galleryChanged();

private:
    struct SavedImage {
        QString path;
        QString error;  // empty when saved
    };
    struct GalleryListing {
        QList<GalleryEntry> entries;
        QList<std::optional<qint64>> sizes;
    };

    QCoro::Task<ToolResultPayload> run(ToolCall call, CancelToken cancel, QUuid conversationID);
    QCoro::Task<ToolResultPayload> generateImage(ToolCall call, CancelToken cancel, QUuid conversationID);
    QCoro::Task<ToolResultPayload> listImages(ToolCall call);
    QCoro::Task<ToolResultPayload> describeImage(ToolCall call);
    QCoro::Task<ToolResultPayload> takeScreenshot(ToolCall call);
    QCoro::Task<ToolResultPayload> screenshotWindow(ToolCall call);
    QCoro::Task<ToolResultPayload> analyzeScreenshot(ToolCall call);

    // An OpenAI key and the address it was saved for, the only one it is
    // sent to: the settings' own key and address when OpenAI is the chat's
    // provider (a server of the person's own included), else the keyring's
    // OpenAI key, read off the main thread, with the address kept beside it
    // (KeychainHelper::readAPIKeyAddress). No key: an empty key; a key
    // whose address is not known: an empty base.
    struct ImageAPIAccess {
        QString key;
        QUrl base;
    };
    QCoro::Task<ImageAPIAccess> imageAPIAccess();
    bool organizingInForce() const;
    QCoro::Task<GalleryListing> listGallery();
    // Saves the bytes into the gallery folder under a unique name.
    QCoro::Task<SavedImage> saveImage(QString prefix, QByteArray bytes);
    void announceSaved(const QString& title, const QString& detail);

    struct WindowChoice {
        std::optional<HostCaptureWindow> window;
        QString error;
    };
    // The window a "pid:index" id names, counted among the process's
    // windows in the window list's order; the two texts are the answers for
    // an id of the wrong form and for one that names no window.
    WindowChoice windowByID(const QString& windowID, const QString& invalidFormat, const QString& notFound) const;
    // The first window of the first app whose name holds the text.
    WindowChoice windowByApp(const QString& appName) const;
    // Encodes, saves and answers for image_screenshot(_window).
    QCoro::Task<ToolResultPayload> saveScreenshot(ToolCall call, QImage capture, QString what);
    // Saves a capture's PNG and says on the desktop what was taken.
    QCoro::Task<SavedImage> saveCapture(QString prefix, QByteArray png, QImage capture, QString what);

    QPointer<VMState> m_vmState;
    APIGateway* m_apiGateway = nullptr;  // the coordinator's, which outlives the app
    QPointer<TovimbleSettingsStore> m_settingsStore;
    std::shared_ptr<WorkspaceOrganizer> m_organizer;
    std::shared_ptr<ModelCallMeter> m_meter;
    const KeychainHelper* m_keychain = nullptr;
    std::shared_ptr<HostScreenCapture> m_screenCapture;
    QUrl m_imageAPIBase{kDefaultImageAPIBase};
    std::chrono::milliseconds m_generationTimeLimit{kGenerationTimeLimit};
    ImageGalleryModel m_gallery;
    std::shared_ptr<GalleryThumbnailCache> m_thumbnails;
};
