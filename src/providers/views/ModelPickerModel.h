#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <utility>
#include <QtQml/qqmlregistration.h>

class ModelDiscoveryService;
Q_MOC_INCLUDE("providers/ModelDiscoveryService.h")

// The model picker's logic: for a local provider, the models its server
// serves and the GGUF files found on disk (both from the discovery service
// the embedding screen owns), the status symbol, and the listing
// triggers; for a cloud provider nothing but the name. The picker writes
// only the model name: `modelName` is bound by the screen, and a choice
// is reported through modelChosen. Main thread only.
class ModelPickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ModelDiscoveryService* discoveryService READ discoveryService WRITE setDiscoveryService NOTIFY discoveryServiceChanged)
    // ModelProvider's raw value.
    Q_PROPERTY(QString provider READ provider WRITE setProvider NOTIFY providerChanged)
    Q_PROPERTY(QString baseURL READ baseURL WRITE setBaseURL NOTIFY baseURLChanged)
    Q_PROPERTY(QString modelName READ modelName WRITE setModelName NOTIFY modelNameChanged)
    Q_PROPERTY(bool isLocal READ isLocal NOTIFY providerChanged)
    Q_PROPERTY(QString effectiveBaseURL READ effectiveBaseURL NOTIFY baseURLChanged)
    Q_PROPERTY(QString menuTitle READ menuTitle NOTIFY providerChanged)
    // "idle", "loading", "loaded" or "error".
    Q_PROPERTY(QString apiState READ apiState NOTIFY listsChanged)
    Q_PROPERTY(QString apiMessage READ apiMessage NOTIFY listsChanged)
    Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY listsChanged)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY listsChanged)
    // One map per served model: id, sizeText, parameterSize, isChosen.
    Q_PROPERTY(QVariantList apiModels READ apiModels NOTIFY listsChanged)
    // The first 20 files: displayName, sizeText.
    Q_PROPERTY(QVariantList localFiles READ localFiles NOTIFY listsChanged)
    // "… and 5 more" past 20 files, else empty.
    Q_PROPERTY(QString moreFilesText READ moreFilesText NOTIFY listsChanged)

public:
    static constexpr int kFilesShown = 20;

    explicit ModelPickerModel(QObject* parent = nullptr);

    ModelDiscoveryService* discoveryService() const { return m_discovery; }
    void setDiscoveryService(ModelDiscoveryService* service);
    const QString& provider() const { return m_provider; }
    void setProvider(const QString& provider);
    const QString& baseURL() const { return m_baseURL; }
    void setBaseURL(const QString& baseURL);
    const QString& modelName() const { return m_modelName; }
    void setModelName(const QString& name);

    bool isLocal() const;
    QString effectiveBaseURL() const;
    QString menuTitle() const;
    QString apiState() const;
    QString apiMessage() const;
    QString statusSymbol() const { return status().first; }
    QString statusColor() const { return status().second; }
    QVariantList apiModels() const;
    QVariantList localFiles() const;
    QString moreFilesText() const;

    // The local layout came into view: a listing unless one was answered
    // lately, then the file scan.
    Q_INVOKABLE void appear();
    // The refresh button and "Retry".
    Q_INVOKABLE void refresh();
    // A server model or a found file chosen in the menu.
    Q_INVOKABLE void choose(const QString& name);
    // A file picked in the file browser: its name without the extension;
    // an empty location changes nothing.
    Q_INVOKABLE void chooseFile(const QUrl& location);
    // Opens the file panel (modal, one GGUF file); a confirmed file is
    // chosen as by chooseFile, a cancel changes nothing.
    Q_INVOKABLE void browse();
    // A name typed by hand.
    Q_INVOKABLE void type(const QString& name) { choose(name); }

signals:
    void discoveryServiceChanged();
    void providerChanged();
    void baseURLChanged();
    void modelNameChanged();
    void listsChanged();
    // The name the person picked; the screen stores it.
    void modelChosen(const QString& name);

private:
    // The status symbol and its colour, from the listing's state.
    std::pair<QString, QString> status() const;

    QPointer<ModelDiscoveryService> m_discovery;
    QString m_provider;
    QString m_baseURL;
    QString m_modelName;
    bool m_appeared = false;
};
