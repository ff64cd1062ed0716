/*
 * Turns the discovery service's listing state into values QML can bind to, and starts listings
 * when the view appears, the local provider changes or a refresh is asked for. The getters keep no
 * copies: they read the service afresh, and its change signals are passed on as listsChanged so
 * that bindings read again. Choices from the menu, the file panel or typing meet in choose(),
 * which stores the name and then reports it. Without a service the lists are empty and the state
 * is idle.
 */
#include "providers/views/ModelPickerModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "providers/ModelDiscoveryService.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace {

std::optional<ModelProvider> providerOf(const QString& text)
{
    return modelProviderFromString(text);
}

}  // namespace

ModelPickerModel::ModelPickerModel(QObject* parent)
    : QObject(parent)
{
}

void ModelPickerModel::setDiscoveryService(ModelDiscoveryService* service)
{
    if (m_discovery == service)
        return;
    // Without this, a replaced service that lives on would keep raising listsChanged here.
    if (m_discovery)
        disconnect(m_discovery, nullptr, this, nullptr);
    m_discovery = service;
    if (m_discovery) {
        connect(m_discovery, &ModelDiscoveryService::apiModelsChanged, this, &ModelPickerModel::listsChanged);
        connect(m_discovery, &ModelDiscoveryService::localFilesChanged, this, &ModelPickerModel::listsChanged);
    }
    emit discoveryServiceChanged();
    emit listsChanged();
}

void ModelPickerModel::setProvider(const QString& provider)
{
    if (m_provider == provider)
        return;
    // Read before m_provider changes, because isLocal() looks at it, and before the signals, whose
    // handlers may call appear() and set m_appeared.
    const bool wasShownLocal = m_appeared && isLocal();
    m_provider = provider;
    emit providerChanged();
    // effectiveBaseURL falls back to the provider's default address, so it can change although
    // m_baseURL did not.
    emit baseURLChanged();
    // Moving to a cloud provider forgets the appearance, so a later return to a local one waits
    // for appear() before it lists.
    if (!isLocal())
        m_appeared = false;
    else if (wasShownLocal)
        refresh();  // a new server: list it at once, without the hold-back
}

void ModelPickerModel::setBaseURL(const QString& baseURL)
{
    if (m_baseURL == baseURL)
        return;
    m_baseURL = baseURL;
    emit baseURLChanged();
}

void ModelPickerModel::setModelName(const QString& name)
{
    if (m_modelName == name)
        return;
    m_modelName = name;
    emit modelNameChanged();
    // isChosen in apiModels is worked out from the name, so the entries have to be read again.
    emit listsChanged();
}

bool ModelPickerModel::isLocal() const
{
    const std::optional<ModelProvider> provider = providerOf(m_provider);
    return provider && ::isLocal(*provider);
}

QString ModelPickerModel::effectiveBaseURL() const
{
    const QString trimmed = m_baseURL.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    const std::optional<ModelProvider> provider = providerOf(m_provider);
    return provider ? defaultBaseURL(*provider) : QString();
}

QString ModelPickerModel::menuTitle() const
{
    const std::optional<ModelProvider> provider = providerOf(m_provider);
    return (provider ? displayName(*provider) : m_provider) + u" Models"_s;
}

QString ModelPickerModel::apiState() const
{
    if (!m_discovery)
        return u"idle"_s;
    switch (m_discovery->apiModels().kind) {
    case ModelDiscoveryState::Kind::idle: return u"idle"_s;
    case ModelDiscoveryState::Kind::loading: return u"loading"_s;
    case ModelDiscoveryState::Kind::loaded: return u"loaded"_s;
    case ModelDiscoveryState::Kind::error: return u"error"_s;
    }
    return u"idle"_s;
}

QString ModelPickerModel::apiMessage() const
{
    return m_discovery ? m_discovery->apiModels().message : QString();
}

std::pair<QString, QString> ModelPickerModel::status() const
{
    const QString state = apiState();
    if (state == u"loaded") {
        // A server that answered with no models still counts as loaded, but gets the warning
        // symbol. apiState() says loaded only when m_discovery is set, so the pointer needs no
        // check.
        return m_discovery->apiModels().models.isEmpty() ? std::pair{u"exclamationmark.circle"_s, u"orange"_s}
                                                         : std::pair{u"checkmark.circle.fill"_s, u"green"_s};
    }
    if (state == u"error")
        return {u"exclamationmark.triangle.fill"_s, u"orange"_s};
    if (state == u"loading")
        return {u"circle.dotted"_s, u"blue"_s};
    return {u"circle"_s, u"secondary"_s};
}

QVariantList ModelPickerModel::apiModels() const
{
    QVariantList entries;
    if (!m_discovery || m_discovery->apiModels().kind != ModelDiscoveryState::Kind::loaded)
        return entries;
    for (const DiscoveredModel& model : m_discovery->apiModels().models) {
        entries.append(QVariantMap{
            {u"id"_s, model.id},
            {u"sizeText"_s, model.formattedSize().value_or(QString())},
            {u"parameterSize"_s, model.parameterSize.value_or(QString())},
            {u"isChosen"_s, model.id == m_modelName},
        });
    }
    return entries;
}

QVariantList ModelPickerModel::localFiles() const
{
    QVariantList entries;
    if (!m_discovery || m_discovery->localFiles().kind != ModelDiscoveryState::Kind::loaded)
        return entries;
    for (const DiscoveredModel& file : m_discovery->localFiles().models) {
        if (entries.size() == kFilesShown)
            break;
        entries.append(QVariantMap{
            {u"displayName"_s, file.displayName},
            {u"sizeText"_s, file.formattedSize().value_or(QString())},
        });
    }
    return entries;
}

QString ModelPickerModel::moreFilesText() const
{
    if (!m_discovery || m_discovery->localFiles().kind != ModelDiscoveryState::Kind::loaded)
        return {};
    // Matches the cut in localFiles(): 23 files give 3 here, while 20 or fewer give no text.
    const qsizetype beyond = m_discovery->localFiles().models.size() - kFilesShown;
    return beyond > 0 ? u"… and %1 more"_s.arg(beyond) : QString();
}

void ModelPickerModel::appear()
{
    m_appeared = true;
    const std::optional<ModelProvider> provider = providerOf(m_provider);
    if (!m_discovery || !provider || !::isLocal(*provider))
        return;
    QPointer<ModelDiscoveryService> discovery = m_discovery;
    // The lambda captures nothing and takes its values as parameters, which the coroutine keeps
    // itself; captures would be gone once this function returns.
    auto listThenScan = [](QPointer<ModelDiscoveryService> discovery, ModelProvider provider,
                           QString baseURL) -> QCoro::Task<void> {
        auto listing = discovery->refreshAPIModelsIfNeeded(provider, baseURL);
        co_await listing;
        // The service may be destroyed while the listing is awaited, which clears this pointer.
        if (discovery)
            discovery->scanLocalFiles();
    };
    runDetached(listThenScan(discovery, *provider, effectiveBaseURL()), lcModels, u"ModelPicker: listing"_s);
}

// Unlike appear(), this asks for a listing unconditionally and does not scan the files.
void ModelPickerModel::refresh()
{
    const std::optional<ModelProvider> provider = providerOf(m_provider);
    if (!m_discovery || !provider || !::isLocal(*provider))
        return;
    runDetached(m_discovery->refreshAPIModels(*provider, effectiveBaseURL()), lcModels, u"ModelPicker: listing"_s);
}

void ModelPickerModel::choose(const QString& name)
{
    // The name is stored before the signal, so a handler that writes the same name back through
    // setModelName changes nothing.
    setModelName(name);
    emit modelChosen(name);
}

void ModelPickerModel::chooseFile(const QUrl& location)
{
    if (location.isEmpty())
        return;
    // Only the last extension is dropped: /models/tiny.q4.gguf gives tiny.q4.
    choose(QFileInfo(location.toLocalFile()).completeBaseName());
}

void ModelPickerModel::browse()
{
    // QFileDialog is a widget and needs a QApplication; under a plain QGuiApplication nothing
    // opens.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // Opened without a nested event loop: the answer arrives as a signal.
    auto* panel = new QFileDialog(nullptr, u"Select Model File"_s);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::ApplicationModal);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setNameFilters({u"GGUF model (*.gguf)"_s, u"All files (*)"_s});
    panel->setLabelText(QFileDialog::Accept, u"Select Model"_s);
    QPointer<ModelPickerModel> self = this;
    // The panel has no parent and may outlive this model, hence the guarded pointer. The panel
    // itself is the context, so the connection ends with it.
    connect(panel, &QFileDialog::urlSelected, panel, [self](const QUrl& location) {
        if (self)
            self->chooseFile(location);
    });
    panel->open();
}
