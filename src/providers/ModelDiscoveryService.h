#pragma once

#include "settings/ModelProvider.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <optional>

class QNetworkAccessManager;

// One model found on a local model server or on disk.
struct DiscoveredModel {
    enum class Source { lmStudioAPI, ollamaAPI, localFile };

    QString id;           // server: the model's name; file: "file:" + absolute path
    QString displayName;  // server: the id; file: the file name without extension
    Source source = Source::ollamaAPI;
    std::optional<quint64> sizeBytes;
    std::optional<QString> parameterSize;  // Ollama's "parameter_size"
    std::optional<QString> filePath;       // files only

    // "4.3 GB" from 1 GiB on, else "500 MB" (powers of 1024); none without a size.
    std::optional<QString> formattedSize() const;

    bool operator==(const DiscoveredModel&) const = default;
};

QString toString(DiscoveredModel::Source source);
std::optional<DiscoveredModel::Source> discoveredModelSourceFromString(QStringView text);
const std::array<DiscoveredModel::Source, 3>& allDiscoveredModelSources();

// The state of one list of the discovery service.
struct ModelDiscoveryState {
    enum class Kind { idle, loading, loaded, error };

    Kind kind = Kind::idle;
    QList<DiscoveredModel> models;  // when loaded (possibly empty)
    QString message;                // when error: the text shown to the user

    static ModelDiscoveryState loaded(QList<DiscoveredModel> models) { return {Kind::loaded, std::move(models), {}}; }
    static ModelDiscoveryState error(QString message) { return {Kind::error, {}, std::move(message)}; }

    bool operator==(const ModelDiscoveryState&) const = default;
};

// Lists the models a local server (Ollama, LM Studio) serves and the GGUF
// files in the usual model folders of the user's home folder, each list
// with its own state, for the model picker. It only reads: one GET per
// listing (5-second limit), a bounded walk of the folders. Main thread only;
// every outcome lands in the published states, nothing is thrown.
class ModelDiscoveryService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the screen that shows the model picker")

public:
    static constexpr std::chrono::milliseconds kListingTimeLimit{5000};
    // A local server lists a few dozen models in a few kilobytes.
    static constexpr qint64 kListingSizeCap = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kRefreshInterval{30};
    static constexpr int kFileLimit = 500;

    // `homeFolder` holds the model folders (the user's home by default).
    explicit ModelDiscoveryService(QNetworkAccessManager& session, QString homeFolder = {}, QObject* parent = nullptr);

    const ModelDiscoveryState& apiModels() const { return m_apiModels; }
    const ModelDiscoveryState& localFiles() const { return m_localFiles; }
    std::optional<QDateTime> lastAPIRefresh() const { return m_lastAPIRefresh; }
    std::optional<QDateTime> lastFileRefresh() const { return m_lastFileRefresh; }

    // Lists the server of a local provider at `baseURL`; ignored for other
    // providers and while a listing runs.
    QCoro::Task<void> refreshAPIModels(ModelProvider provider, QString baseURL);
    // The same, unless a listing got an answer less than 30 seconds ago.
    QCoro::Task<void> refreshAPIModelsIfNeeded(ModelProvider provider, QString baseURL);
    // Walks the model folders for GGUF files (at most 500), in one go.
    void scanLocalFiles();

    // The model folders under the home folder, in scan order.
    QStringList modelFolders() const;

    // The sorted models of Ollama's "/api/tags" answer; empty for anything else.
    static QList<DiscoveredModel> parseOllamaTags(const QByteArray& body);
    static std::optional<DiscoveredModel> parseOllamaModel(const QJsonObject& entry);
    // The sorted models of an OpenAI-style "/v1/models" answer.
    static QList<DiscoveredModel> parseLMStudioModels(const QByteArray& body, DiscoveredModel::Source source);

signals:
    void apiModelsChanged();
    void localFilesChanged();

private:
    QCoro::Task<QList<DiscoveredModel>> refreshOllama(QString baseURL);
    QCoro::Task<QList<DiscoveredModel>> refreshLMStudio(QString baseURL, DiscoveredModel::Source source);
    QCoro::Task<QByteArray> fetchListing(QString baseURL, QString path);
    void setAPIModels(ModelDiscoveryState state);
    void setLocalFiles(ModelDiscoveryState state);

    QNetworkAccessManager& m_session;
    QString m_homeFolder;
    ModelDiscoveryState m_apiModels;
    ModelDiscoveryState m_localFiles;
    std::optional<QDateTime> m_lastAPIRefresh;
    std::optional<QDateTime> m_lastFileRefresh;
};
