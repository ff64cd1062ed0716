#pragma once

#include "settingswindow/CustomToolPreview.h"
#include "tools/custom/CustomToolManifest.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

class CustomToolManager;
class ImportToolViewModel;
class CreateToolViewModel;

// The "Custom Tools" block of the settings window: the installed tools in
// name order with their running state, uninstall, a key for a tool that
// needs one, and the import and create sheets. Everything it shows comes
// from the manager. Main thread.
class CustomToolsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    // Per tool: id, name, description, version, metaLine ("v1.0.0",
    // "3 actions", the source host), sourceHost, actionCountText,
    // isRunning, needsKey.
    Q_PROPERTY(QVariantList tools READ tools NOTIFY toolsChanged)

public:
    // `manager` outlives this (the app's does).
    explicit CustomToolsViewModel(CustomToolManager& manager, QObject* parent = nullptr);

    QVariantList tools() const;

    Q_INVOKABLE void uninstall(const QString& id);
    // Keeps a new key for an installed tool; "" or the reason it failed.
    Q_INVOKABLE QString setKey(const QString& id, const QString& secret);
    // The state of one presentation of a sheet, owned by `owner` (the sheet).
    Q_INVOKABLE ImportToolViewModel* newImportSheet(QObject* owner);
    Q_INVOKABLE CreateToolViewModel* newCreateSheet(QObject* owner);

signals:
    void toolsChanged();

private:
    CustomToolManager& m_manager;
};

// One presentation of the import sheet: the URL, the download, the review
// of the downloaded manifest and its install with a key.
class ImportToolViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by CustomToolsViewModel")
    Q_PROPERTY(QString url READ url WRITE setURL NOTIFY urlChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool canDownload READ canDownload NOTIFY stateChanged)
    // The review sheet is up while this holds a manifest.
    Q_PROPERTY(bool hasPreview READ hasPreview NOTIFY stateChanged)
    // ManifestPreviewWrapper::toVariantMap of the pending manifest.
    Q_PROPERTY(QVariantMap preview READ preview NOTIFY stateChanged)
    Q_PROPERTY(QString officialToolsHost READ officialToolsHost CONSTANT)

public:
    ImportToolViewModel(CustomToolManager& manager, QObject* parent = nullptr);

    QString url() const { return m_url; }
    void setURL(const QString& url);
    bool isDownloading() const { return m_downloading; }
    QString errorText() const { return m_errorText; }
    bool canDownload() const { return !m_url.trimmed().isEmpty() && !m_downloading; }
    bool hasPreview() const { return m_pending.has_value(); }
    QVariantMap preview() const;
    static QString officialToolsHost() { return QString::fromLatin1(CustomToolPreview::kOfficialToolsHost); }
    const std::optional<ManifestPreviewWrapper>& pending() const { return m_pending; }

    // Downloads and checks the manifest at the URL as typed.
    Q_INVOKABLE void download();
    // Installs the manifest under review and keeps its key. True when the
    // sheet may close; false with the reason in errorText (the review
    // closes either way).
    Q_INVOKABLE bool confirmInstall(const QString& secret);
    Q_INVOKABLE void cancelPreview();

signals:
    void urlChanged();
    void stateChanged();
    // A download ended (with a preview or an error).
    void downloadFinished();

private:
    QCoro::Task<> runDownload(QString url);

    QPointer<QObject> m_self;
    CustomToolManager& m_manager;
    QString m_url;
    bool m_downloading = false;
    QString m_errorText;
    std::optional<ManifestPreviewWrapper> m_pending;
};

// One presentation of the create sheet: the form, its parameter rows and
// the save that installs the tool and keeps its key.
class CreateToolViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by CustomToolsViewModel")
    Q_PROPERTY(QString name MEMBER m_name NOTIFY formChanged)
    Q_PROPERTY(QString description MEMBER m_description NOTIFY formChanged)
    Q_PROPERTY(QString endpoint MEMBER m_endpoint NOTIFY formChanged)
    // "none", "apiKey", "bearer"
    Q_PROPERTY(QString authType MEMBER m_authType NOTIFY formChanged)
    Q_PROPERTY(QString authHeader MEMBER m_authHeader NOTIFY formChanged)
    Q_PROPERTY(QString authSecret MEMBER m_authSecret NOTIFY formChanged)
    Q_PROPERTY(bool advancedExpanded MEMBER m_advancedExpanded NOTIFY formChanged)
    Q_PROPERTY(QString actionName MEMBER m_actionName NOTIFY formChanged)
    Q_PROPERTY(QString actionDescription MEMBER m_actionDescription NOTIFY formChanged)
    // "GET", …
    Q_PROPERTY(QString method MEMBER m_method NOTIFY formChanged)
    Q_PROPERTY(QString pathTemplate MEMBER m_pathTemplate NOTIFY formChanged)
    // {id, name, type, description, required} per row, in order.
    Q_PROPERTY(QVariantList parameters READ parameters NOTIFY parametersChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY stateChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)
    // {value, label} per scheme, method and type, in their order.
    Q_PROPERTY(QVariantList authTypes READ authTypes CONSTANT)
    Q_PROPERTY(QStringList methods READ methods CONSTANT)
    Q_PROPERTY(QStringList parameterTypes READ parameterTypes CONSTANT)

public:
    CreateToolViewModel(CustomToolManager& manager, QObject* parent = nullptr);

    QVariantList parameters() const;
    QString errorText() const { return m_errorText; }
    bool isSaving() const { return m_saving; }
    bool canSave() const;
    static QVariantList authTypes();
    static QStringList methods();
    static QStringList parameterTypes();

    Q_INVOKABLE void addParameter();
    Q_INVOKABLE void removeParameter(const QString& id);
    // field: "name", "type", "description" or "required".
    Q_INVOKABLE void setParameterField(const QString& id, const QString& field, const QVariant& value);
    // Installs the tool and keeps its key. True when the sheet may close;
    // false with the reason in errorText.
    Q_INVOKABLE bool save();

    // The id a name gives: lower case, spaces as "-", only ASCII letters,
    // number characters, "-" and "_" kept.
    static QString toolID(const QString& name);
    // The manifest the form describes, with `id` and `createdAt`.
    CustomToolManifest manifest(const QString& id, const QDateTime& createdAt) const;

signals:
    void formChanged();
    void parametersChanged();
    void stateChanged();

private:
    CustomToolManager& m_manager;
    QString m_name;
    QString m_description;
    QString m_endpoint = QStringLiteral("https://");
    QString m_authType = QStringLiteral("none");
    QString m_authHeader = QStringLiteral("X-API-Key");
    QString m_authSecret;
    bool m_advancedExpanded = false;
    QString m_actionName;
    QString m_actionDescription;
    QString m_method = QStringLiteral("GET");
    QString m_pathTemplate;
    QList<CustomToolParameter> m_parameters;
    QString m_errorText;
    bool m_saving = false;
};
