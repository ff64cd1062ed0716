/*
 * Fills two independent lists for the model picker: what a local server offers, fetched over HTTP
 * in a coroutine, and the GGUF files on disk, found by a walk that runs to its end before it
 * returns. Both go through the loading state first, and that state also turns away a second run.
 * The parsers turn a server's JSON into sorted models and give an empty list for a body of the
 * wrong shape, while failures of the request arrive as exceptions that refreshAPIModels turns into
 * an error state.
 */
#include "providers/ModelDiscoveryService.h"

#include "core/EnumNames.h"
#include "core/HttpRequest.h"
#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "providers/ProviderRequestBuilder.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// A listing that came back with a status outside 200 to 299.
class BadServerResponse : public std::exception {
public:
    // Status 0 stands for no HTTP answer at all, as fetchListing passes it when the response is
    // missing.
    explicit BadServerResponse(int status)
        : m_text(status ? u"The server answered with status %1."_s.arg(status).toUtf8()
                        : QByteArray("The server's answer was not HTTP."))
    {
    }
    const char* what() const noexcept override { return m_text.constData(); }

private:
    // Kept as a member because what() hands out a pointer into it, which has to stay valid as long
    // as the exception does.
    QByteArray m_text;
};

// Ascending, without letter case, in the user's locale; equal keys keep
// the order they were found in.
void sortBy(QList<DiscoveredModel>& models, QString DiscoveredModel::*key)
{
    // The key is a pointer to a member, so one function sorts servers' models by id and files by
    // displayName.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(models.begin(), models.end(), [&](const DiscoveredModel& a, const DiscoveredModel& b) {
        return collator.compare(a.*key, b.*key) < 0;
    });
}

// The array under `key` when every element is an object; nothing otherwise.
std::optional<QJsonArray> objectList(const QByteArray& body, QLatin1StringView key)
{
    // A body that is not JSON gives a null document, which is no object either, so it ends here
    // too.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue list = document.object().value(key);
    if (!list.isArray())
        return std::nullopt;
    const QJsonArray array = list.toArray();
    // One element of another type rejects the whole list, not just that element; the parsers then
    // return no models.
    if (!std::all_of(array.begin(), array.end(), [](const QJsonValue& element) { return element.isObject(); }))
        return std::nullopt;
    return array;
}

constexpr std::array<EnumName<DiscoveredModel::Source>, 3> kSourceNames{{
    {DiscoveredModel::Source::lmStudioAPI, "lmStudioAPI"},
    {DiscoveredModel::Source::ollamaAPI, "ollamaAPI"},
    {DiscoveredModel::Source::localFile, "localFile"},
}};

} // namespace

std::optional<QString> DiscoveredModel::formattedSize() const
{
    if (!sizeBytes)
        return std::nullopt;
    const double bytes = double(*sizeBytes);
    // 4,617,089,844 bytes read "4.3 GB". One byte short of 1 GiB still takes the MB branch and is
    // rounded to "1024 MB".
    if (bytes / 1073741824.0 >= 1)
        return QString::asprintf("%.1f GB", bytes / 1073741824.0);
    return QString::asprintf("%.0f MB", bytes / 1048576.0);
}

TOVIMBLE_ENUM_NAME_FUNCTIONS(DiscoveredModel::Source, kSourceNames, discoveredModelSourceFromString,
                             allDiscoveredModelSources)

ModelDiscoveryService::ModelDiscoveryService(QNetworkAccessManager& session, QString homeFolder, QObject* parent)
    : QObject(parent), m_session(session), m_homeFolder(homeFolder.isEmpty() ? QDir::homePath() : std::move(homeFolder))
{
}

QCoro::Task<void> ModelDiscoveryService::refreshAPIModels(ModelProvider provider, QString baseURL)
{
    // While a listing waits in its co_await, the event loop can call in here again; the loading
    // state makes that call return at once. Each way out below must therefore set another state,
    // or no later refresh would start.
    if (!isLocal(provider) || m_apiModels.kind == ModelDiscoveryState::Kind::loading)
        co_return;
    setAPIModels({ModelDiscoveryState::Kind::loading, {}, {}});
    const QString name = displayName(provider);
    try {
        QList<DiscoveredModel> models;
        if (provider == ModelProvider::ollama)
            models = co_await refreshOllama(baseURL);
        else
            models = co_await refreshLMStudio(baseURL, DiscoveredModel::Source::lmStudioAPI);
        // Set once an answer was parsed, even into an empty list. A failed request leaves the old
        // time, so that refreshAPIModelsIfNeeded is not held back by it.
        m_lastAPIRefresh = QDateTime::currentDateTimeUtc();
        if (models.isEmpty())
            setAPIModels(ModelDiscoveryState::error(u"No models loaded — start %1 and load a model"_s.arg(name)));
        else
            setAPIModels(ModelDiscoveryState::loaded(models));
    } catch (const HttpTransportError& error) {
        // A refused connection or a timeout usually means that the server is not running, so the
        // text names the address to check rather than the transport's own message.
        if (error.code() == QNetworkReply::ConnectionRefusedError || error.isTimeout()) {
            setAPIModels(ModelDiscoveryState::error(u"Cannot connect to %1 at %2"_s.arg(name, baseURL)));
            qCCritical(lcModels, "Model discovery failed: %s not reachable at %s", qUtf8Printable(name),
                       qUtf8Printable(baseURL));
        } else {
            setAPIModels(ModelDiscoveryState::error(u"Failed to fetch models: "_s + error.message()));
            qCCritical(lcModels, "Model discovery error: %s", qUtf8Printable(error.message()));
        }
    } catch (const std::exception& error) {
        const QString description = QString::fromUtf8(error.what());
        setAPIModels(ModelDiscoveryState::error(u"Failed to fetch models: "_s + description));
        qCCritical(lcModels, "Model discovery error: %s", qUtf8Printable(description));
    }
}

QCoro::Task<void> ModelDiscoveryService::refreshAPIModelsIfNeeded(ModelProvider provider, QString baseURL)
{
    // At 29 seconds since the last answer nothing is fetched, at 30 a new listing starts. Without
    // any answer so far the listing runs at once.
    if (m_lastAPIRefresh && m_lastAPIRefresh->secsTo(QDateTime::currentDateTimeUtc()) < kRefreshInterval.count())
        co_return;
    co_await refreshAPIModels(provider, baseURL);
}

QCoro::Task<QList<DiscoveredModel>> ModelDiscoveryService::refreshOllama(QString baseURL)
{
    // The base address is taken by value along the whole chain of coroutines, so it lives in their
    // frames while the request is under way.
    co_return parseOllamaTags(co_await fetchListing(baseURL, u"/api/tags"_s));
}

QCoro::Task<QList<DiscoveredModel>> ModelDiscoveryService::refreshLMStudio(QString baseURL, DiscoveredModel::Source source)
{
    co_return parseLMStudioModels(co_await fetchListing(baseURL, u"/v1/models"_s), source);
}

QCoro::Task<QByteArray> ModelDiscoveryService::fetchListing(QString baseURL, QString path)
{
    const std::optional<QUrl> url = ProviderRequestBuilder::endpoint(baseURL, path);
    if (!url)
        throw HttpTransportError::badURL();
    HttpRequest request = HttpRequest::get(*url, kListingTimeLimit);
    request.sizeCap = kListingSizeCap;
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, request);
    // An answer outside the success range is thrown here, so the parsers see the body of a
    // successful answer and an error page cannot pass for an empty list.
    if (!response || !response->isSuccess())
        throw BadServerResponse(response ? response->statusCode : 0);
    co_return response->body;
}

void ModelDiscoveryService::scanLocalFiles()
{
    // The scan never yields, so this can hold back just a slot of localFilesChanged that asks for
    // a scan while the loading state is being announced.
    if (m_localFiles.kind == ModelDiscoveryState::Kind::loading)
        return;
    setLocalFiles({ModelDiscoveryState::Kind::loading, {}, {}});
    QList<DiscoveredModel> models;
    for (const QString& folder : modelFolders()) {
        if (!QFileInfo(folder).isDir())
            continue;
        // Depth first, in name order. Hidden entries below the start are
        // skipped, hidden folders not entered; symbolic links are neither
        // followed nor counted. Unreadable folders list as empty.
        QStringList pending{folder};
        // A stack of folders still to visit. With subfolders a and b, b is pushed before a, so
        // takeLast() gives a and everything below it before b. The limit counts the models of all
        // start folders together.
        while (!pending.isEmpty() && models.size() < kFileLimit) {
            const QDir directory(pending.takeLast());
            // DirsLast puts the files of a folder before its subfolders. The order decides which
            // files are kept when the limit is reached.
            const QFileInfoList entries = directory.entryInfoList(
                QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name | QDir::DirsLast);
            QStringList subfolders;
            for (const QFileInfo& entry : entries) {
                if (entry.isDir()) {
                    subfolders.append(entry.absoluteFilePath());
                    continue;
                }
                if (models.size() >= kFileLimit)
                    break;
                // The suffix is what follows the last dot, in any letter case: "x.Q4.GGUF" passes
                // and gets the display name "x.Q4".
                if (entry.suffix().toLower() != u"gguf"_s || !entry.isFile() || entry.isSymLink())
                    continue;
                DiscoveredModel model;
                // The prefix keeps the ids of files apart from the plain names that servers use as
                // ids.
                model.id = u"file:"_s + entry.absoluteFilePath();
                model.displayName = entry.completeBaseName();
                model.source = DiscoveredModel::Source::localFile;
                model.sizeBytes = quint64(entry.size());
                model.filePath = entry.absoluteFilePath();
                models.append(model);
            }
            // Reversed, so the first subfolder is walked next.
            for (auto subfolder = subfolders.crbegin(); subfolder != subfolders.crend(); ++subfolder)
                pending.append(*subfolder);
        }
    }
    sortBy(models, &DiscoveredModel::displayName);
    // Taken before the list is moved into the state below, since its size can't be relied on after
    // that.
    const qsizetype count = models.size();
    m_lastFileRefresh = QDateTime::currentDateTimeUtc();
    setLocalFiles(ModelDiscoveryState::loaded(std::move(models)));
    qCInfo(lcModels, "Local file scan found %ld GGUF file(s)", long(count));
}

QStringList ModelDiscoveryService::modelFolders() const
{
    // LM Studio keeps its models in ~/.lmstudio/models on Linux (older
    // versions in ~/.cache/lm-studio/models).
    return {m_homeFolder + u"/.cache/lm-studio/models"_s, m_homeFolder + u"/.lmstudio/models"_s,
            m_homeFolder + u"/.ollama/models"_s, m_homeFolder + u"/.cache/huggingface/hub"_s};
}

QList<DiscoveredModel> ModelDiscoveryService::parseOllamaTags(const QByteArray& body)
{
    const std::optional<QJsonArray> entries = objectList(body, "models"_L1);
    if (!entries)
        return {};
    QList<DiscoveredModel> models;
    for (const QJsonValue& entry : *entries) {
        // An entry without a text name is dropped on its own; the others stay.
        if (std::optional<DiscoveredModel> model = parseOllamaModel(entry.toObject()))
            models.append(std::move(*model));
    }
    sortBy(models, &DiscoveredModel::id);
    return models;
}

std::optional<DiscoveredModel> ModelDiscoveryService::parseOllamaModel(const QJsonObject& entry)
{
    const QJsonValue name = entry.value("name"_L1);
    if (!name.isString())
        return std::nullopt;
    DiscoveredModel model;
    model.id = name.toString();
    model.displayName = model.id;
    model.source = DiscoveredModel::Source::ollamaAPI;
    // A negative size leaves sizeBytes empty, and the model is still listed, without a size. The
    // check must come before the cast, which would turn -1 into a huge number.
    if (const std::optional<qint64> size = wholeNumber(entry.value("size"_L1)); size && *size >= 0)
        model.sizeBytes = quint64(*size);
    // Missing "details" read as an empty object and a missing key as an undefined value, so the
    // chain needs no checks of its own.
    const QJsonValue parameters = entry.value("details"_L1).toObject().value("parameter_size"_L1);
    if (parameters.isString())
        model.parameterSize = parameters.toString();
    return model;
}

QList<DiscoveredModel> ModelDiscoveryService::parseLMStudioModels(const QByteArray& body, DiscoveredModel::Source source)
{
    const std::optional<QJsonArray> entries = objectList(body, "data"_L1);
    if (!entries)
        return {};
    QList<DiscoveredModel> models;
    for (const QJsonValue& entry : *entries) {
        const QJsonValue id = entry.toObject().value("id"_L1);
        if (!id.isString())
            continue;
        // The id doubles as the display name. Size, parameter size and path stay empty because
        // nothing but the id is read from this listing.
        models.append(DiscoveredModel{id.toString(), id.toString(), source, std::nullopt, std::nullopt, std::nullopt});
    }
    sortBy(models, &DiscoveredModel::id);
    return models;
}

void ModelDiscoveryService::setAPIModels(ModelDiscoveryState state)
{
    // The state is replaced before the signal, so a slot that reads apiModels() already sees the
    // new one. The list of files works the same way.
    m_apiModels = std::move(state);
    emit apiModelsChanged();
}

void ModelDiscoveryService::setLocalFiles(ModelDiscoveryState state)
{
    m_localFiles = std::move(state);
    emit localFilesChanged();
}
