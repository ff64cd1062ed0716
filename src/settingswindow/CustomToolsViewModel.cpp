/*
 * Connects the custom tool list and its import and create sheets to one shared CustomToolManager,
 * which does the fetching, installing and key saving. An import goes from URL to download to a
 * pending preview, and installs only on confirmation; a create builds a manifest from the form
 * fields and installs it directly. Both paths then hand the key to keepKey, using the manifest
 * that install returned. Manager failures caught as CustomToolError become text for the user. The
 * sheets' derived properties hang on stateChanged, so it must follow each change to the fields
 * they read.
 */
#include "settingswindow/CustomToolsViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "tools/custom/CustomToolManager.h"

#include <QQmlEngine>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// Empty for a manifest that records no source, which tools() takes as the sign to leave the host
// out of the meta line.
QString customToolSourceHost(const CustomToolManifest& manifest)
{
    return manifest.sourceURL ? CustomToolPreview::hostOf(*manifest.sourceURL) : QString();
}

// After an install: the key goes to the keyring. A refusal is told, for
// the tool is installed all the same and would fail its calls.
bool keepKey(CustomToolManager& manager, const QString& secret, const CustomToolManifest& installed, QString& errorText)
{
    // Without authentication there is nothing to keep, so whatever secret was typed is ignored and
    // the install counts as complete.
    if (installed.auth.type == CustomToolAuthType::none)
        return true;
    try {
        manager.saveSecret(secret, installed);
        return true;
    } catch (const CustomToolError& error) {
        errorText = error.message() + u" The tool is installed; set its key from its row in the list."_s;
        return false;
    }
}

// The QML engine may claim an object that an invokable returns and collect it as garbage. Setting
// C++ ownership rules that out, so the parent given at creation decides how long the object lives.
template <class T>
T* ownedByQml(T* object)
{
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    return object;
}

} // namespace

CustomToolsViewModel::CustomToolsViewModel(CustomToolManager& manager, QObject* parent)
    : QObject(parent), m_manager(manager)
{
    // Each row mixes manifest data with the running state, so a change in either one has to
    // refresh the whole list.
    connect(&m_manager, &CustomToolManager::manifestsChanged, this, &CustomToolsViewModel::toolsChanged);
    connect(&m_manager, &CustomToolManager::bridgesChanged, this, &CustomToolsViewModel::toolsChanged);
}

QVariantList CustomToolsViewModel::tools() const
{
    QVariantList list;
    for (const CustomToolManifest& manifest : m_manager.manifests()) {
        const QString sourceHost = customToolSourceHost(manifest);
        // The parts are joined with bullets further down, for example "v1.0.0  •  3 actions  •
        // example.com", or just the first two when no source host is known.
        QStringList meta{u"v"_s + manifest.version, CustomToolPreview::actionCountText(manifest.tools.size())};
        if (!sourceHost.isEmpty())
            meta.append(sourceHost);
        list.append(QVariantMap{{u"id"_s, manifest.id},
                                {u"name"_s, manifest.name},
                                {u"description"_s, manifest.description},
                                {u"version"_s, manifest.version},
                                {u"actionCountText"_s, CustomToolPreview::actionCountText(manifest.tools.size())},
                                {u"sourceHost"_s, sourceHost},
                                {u"metaLine"_s, meta.join(u"  \u2022  "_s)},
                                {u"isRunning"_s, m_manager.isRunning(manifest.id)},
                                {u"needsKey"_s, manifest.auth.type != CustomToolAuthType::none}});
    }
    return list;
}

void CustomToolsViewModel::uninstall(const QString& id)
{
    // No signal is sent from here: the list refreshes when the manager reports a change through
    // the connections made in the constructor.
    m_manager.uninstall(id);
}

QString CustomToolsViewModel::setKey(const QString& id, const QString& secret)
{
    // The id is looked up before the key is looked at, so an unknown id gives the "no longer
    // installed" text even with a blank key.
    for (const CustomToolManifest& manifest : m_manager.manifests()) {
        if (manifest.id != id)
            continue;
        // Trimming serves this test alone; the secret is passed on exactly as typed.
        if (secret.trimmed().isEmpty())
            return u"Enter the key first."_s;
        try {
            m_manager.saveSecret(secret, manifest);
            return QString();
        } catch (const CustomToolError& error) {
            return error.message();
        }
    }
    return u"That tool is no longer installed."_s;
}

ImportToolViewModel* CustomToolsViewModel::newImportSheet(QObject* owner)
{
    return ownedByQml(new ImportToolViewModel(m_manager, owner));
}

CreateToolViewModel* CustomToolsViewModel::newCreateSheet(QObject* owner)
{
    return ownedByQml(new CreateToolViewModel(m_manager, owner));
}

// Import sheet.

ImportToolViewModel::ImportToolViewModel(CustomToolManager& manager, QObject* parent)
    : QObject(parent), m_self(this), m_manager(manager)
{
}

void ImportToolViewModel::setURL(const QString& url)
{
    if (url == m_url)
        return;
    m_url = url;
    emit urlChanged();
    // canDownload depends on the URL but notifies through stateChanged, so both signals are needed
    // for the button to follow the typing.
    emit stateChanged();
}

QVariantMap ImportToolViewModel::preview() const
{
    return m_pending ? m_pending->toVariantMap() : QVariantMap();
}

void ImportToolViewModel::download()
{
    if (!canDownload())
        return;
    m_errorText.clear();
    // Set before the task starts, because a QCoro task runs at once up to its first suspension. A
    // fetch that ended without suspending would clear the flag inside the call below, and setting
    // it afterwards would leave it stuck. It also makes canDownload refuse a second download
    // meanwhile.
    m_downloading = true;
    emit stateChanged();
    runDetached(runDownload(m_url), lcPlugin, u"ImportToolViewModel: download"_s);
}

// Takes the URL by value so that the coroutine frame holds its own copy across the suspension,
// whatever happens to the caller's string.
QCoro::Task<> ImportToolViewModel::runDownload(QString url)
{
    // Copied into the coroutine frame, because m_self dies with the object. After the co_await
    // this local is the one thing that can tell whether `this` still exists, so no member may be
    // touched before it is tested.
    const QPointer<QObject> self = m_self;
    std::optional<CustomToolManifest> manifest;
    QString error;
    try {
        auto fetching = m_manager.fetchManifest(url);
        manifest = co_await fetching;
    } catch (const CustomToolError& failure) {
        error = failure.message();
    }
    // The sheet may have closed while the download ran.
    if (!self)
        co_return;
    // Exactly one of the two is set: the manifest stays empty when the fetch threw, and then the
    // message caught above is shown.
    if (manifest)
        m_pending = ManifestPreviewWrapper{QUuid::createUuid(), *manifest, m_url};
    else
        m_errorText = error;
    // The flag falls before the signals, so a binding that rereads canDownload sees the final
    // state. downloadFinished comes last, when the preview or the error is already in place.
    m_downloading = false;
    emit stateChanged();
    emit downloadFinished();
}

bool ImportToolViewModel::confirmInstall(const QString& secret)
{
    if (!m_pending)
        return false;
    // A copy is needed, since the reset on the next line destroys the pending one. Resetting
    // before the install is what closes the review on failure as well as on success.
    const CustomToolManifest manifest = m_pending->manifest;
    m_pending.reset();
    m_errorText.clear();
    bool done = true;
    try {
        // If this throws, keepKey is not reached, so no key is saved for a tool that was not
        // installed.
        const CustomToolManifest installed = m_manager.install(manifest);
        done = keepKey(m_manager, secret, installed, m_errorText);
    } catch (const CustomToolError& error) {
        m_errorText = error.message();
        done = false;
    }
    emit stateChanged();
    return done;
}

void ImportToolViewModel::cancelPreview()
{
    // The URL and any error text are left alone, so the same address can be downloaded again.
    m_pending.reset();
    emit stateChanged();
}

// Create sheet.

CreateToolViewModel::CreateToolViewModel(CustomToolManager& manager, QObject* parent)
    : QObject(parent), m_manager(manager)
{
    // The form fields are MEMBER properties that emit only formChanged, while canSave, computed
    // from them, notifies through stateChanged. Without this link the save button would not follow
    // the typing.
    connect(this, &CreateToolViewModel::formChanged, this, &CreateToolViewModel::stateChanged);
}

QVariantList CreateToolViewModel::authTypes()
{
    // Each value must be a text that customToolAuthTypeFromString knows, since manifest() turns
    // any other into no authentication.
    return {QVariantMap{{u"value"_s, u"none"_s}, {u"label"_s, u"None"_s}},
            QVariantMap{{u"value"_s, u"apiKey"_s}, {u"label"_s, u"API Key Header"_s}},
            QVariantMap{{u"value"_s, u"bearer"_s}, {u"label"_s, u"Bearer Token"_s}}};
}

QStringList CreateToolViewModel::methods()
{
    QStringList names;
    for (CustomToolHTTPMethod method : allCustomToolHTTPMethods())
        names.append(toString(method));
    return names;
}

QStringList CreateToolViewModel::parameterTypes()
{
    QStringList names;
    for (CustomToolParamType type : allCustomToolParamTypes())
        names.append(toString(type));
    return names;
}

QVariantList CreateToolViewModel::parameters() const
{
    QVariantList rows;
    // The id is what ties a row to its parameter: QML passes it back to setParameterField and
    // removeParameter, where QUuid parses it without braces too.
    for (const CustomToolParameter& parameter : m_parameters)
        rows.append(QVariantMap{{u"id"_s, parameter.id.toString(QUuid::WithoutBraces)},
                                {u"name"_s, parameter.name},
                                {u"type"_s, toString(parameter.type)},
                                {u"description"_s, parameter.description},
                                {u"required"_s, parameter.required}});
    return rows;
}

bool CreateToolViewModel::canSave() const
{
    return !m_name.trimmed().isEmpty() && !m_description.trimmed().isEmpty() && !m_endpoint.trimmed().isEmpty()
        && !m_saving;
}

void CreateToolViewModel::addParameter()
{
    // A new row starts as an optional string with no name. Until it gets a name, manifest() leaves
    // it out.
    m_parameters.append(CustomToolParameter{QUuid::createUuid(), QString(), CustomToolParamType::string, QString(), false});
    emit parametersChanged();
}

void CreateToolViewModel::removeParameter(const QString& id)
{
    const QUuid uuid(id);
    // An id that matches no row removes nothing, though the signal is still sent.
    m_parameters.removeIf([&uuid](const CustomToolParameter& parameter) { return parameter.id == uuid; });
    emit parametersChanged();
}

void CreateToolViewModel::setParameterField(const QString& id, const QString& field, const QVariant& value)
{
    const QUuid uuid(id);
    for (CustomToolParameter& parameter : m_parameters) {
        if (parameter.id != uuid)
            continue;
        // A field name other than these four is ignored, and a type text that is not recognised
        // keeps the row's current type.
        if (field == u"name"_s)
            parameter.name = value.toString();
        else if (field == u"description"_s)
            parameter.description = value.toString();
        else if (field == u"required"_s)
            parameter.required = value.toBool();
        else if (field == u"type"_s)
            parameter.type = customToolParamTypeFromString(value.toString()).value_or(parameter.type);
    }
    emit parametersChanged();
}

QString CreateToolViewModel::toolID(const QString& name)
{
    // "My Tool (v2)!" becomes "my-tool-(v2)!" after these two steps and "my-tool-v2" after the
    // filter. Different names can meet in one id, as "My Tool" and "my-tool" do, which is why
    // save() checks for an installed one.
    QString spaced = name.toLower();
    spaced.replace(u' ', u'-');
    QString id;
    for (const QChar c : std::as_const(spaced)) {
        const bool asciiLetter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        // Letters outside ASCII are dropped, so "Café" gives "caf", but isNumber also lets through
        // number characters of other scripts. A name made of punctuation alone gives an empty id,
        // which save() refuses.
        if (asciiLetter || c.isNumber() || c == u'-' || c == u'_')
            id.append(c);
    }
    return id;
}

CustomToolManifest CreateToolViewModel::manifest(const QString& id, const QDateTime& createdAt) const
{
    const QString description = m_description.trimmed();
    const QString endpoint = m_endpoint.trimmed();
    CustomToolManifest manifest;
    manifest.id = id;
    manifest.name = m_name.trimmed();
    manifest.description = description;
    manifest.version = u"1.0.0"_s;
    manifest.endpoint = endpoint;
    manifest.auth.type = customToolAuthTypeFromString(m_authType).value_or(CustomToolAuthType::none);
    // The header is set for the API key scheme alone; a header text left in the form does not
    // reach the manifest under another scheme.
    if (manifest.auth.type == CustomToolAuthType::apiKey)
        manifest.auth.header = m_authHeader.trimmed();
    manifest.createdAt = createdAt;

    // The advanced fields count only while their section is open and the action has a name.
    // Otherwise they are ignored, even if filled in, and the general actions below are built
    // instead.
    if (m_advancedExpanded && !m_actionName.trimmed().isEmpty()) {
        CustomToolAction action;
        action.name = m_actionName.trimmed();
        // A blank action description falls back to the tool's own, and an unknown method text on
        // the next line falls back to GET.
        action.description = m_actionDescription.trimmed().isEmpty() ? description : m_actionDescription.trimmed();
        action.method = customToolHTTPMethodFromString(m_method).value_or(CustomToolHTTPMethod::GET);
        if (!m_pathTemplate.trimmed().isEmpty())
            action.pathTemplate = m_pathTemplate.trimmed();
        for (const CustomToolParameter& parameter : m_parameters) {
            if (!parameter.name.trimmed().isEmpty())
                action.parameters.append(parameter);
        }
        // The one described action replaces the general set; the two are not combined.
        manifest.tools = {action};
        return manifest;
    }
    // One action per method, each taking a path under the base URL and,
    // to write, a JSON body: with the description the agent works out the rest.
    for (CustomToolHTTPMethod method : allCustomToolHTTPMethods()) {
        const QString name = toString(method);
        // Decides only which hint the description carries. Every action lists the `body`
        // parameter, whose own text says when it is used.
        const bool writes = method == CustomToolHTTPMethod::POST || method == CustomToolHTTPMethod::PUT
            || method == CustomToolHTTPMethod::PATCH;
        const QString hint = writes
            ? u"Provide `path` (relative to the base URL) and optional `body` (JSON object as a string)."_s
            : u"Provide `path` (relative to the base URL, e.g. \"/users/42\")."_s;
        CustomToolAction action;
        action.name = name.toLower();
        action.description = description + u"\n\nMake a "_s + name + u" request to "_s + endpoint + u". "_s + hint;
        action.method = method;
        // The placeholder bears the name of the required `path` parameter below, so the two must
        // be renamed together.
        action.pathTemplate = u"{path}"_s;
        action.parameters = {
            CustomToolParameter{QUuid::createUuid(), u"path"_s, CustomToolParamType::string,
                                u"Relative path appended to the base URL"_s, true},
            CustomToolParameter{QUuid::createUuid(), u"body"_s, CustomToolParamType::string,
                                u"Optional JSON body as a string (only used for POST/PUT/PATCH)"_s, false},
        };
        manifest.tools.append(action);
    }
    return manifest;
}

bool CreateToolViewModel::save()
{
    // Returns without an error text, because canSave already tells the view that a field is blank
    // or a save is running.
    if (!canSave())
        return false;
    m_errorText.clear();
    const QString id = toolID(m_name);
    // canSave asks only for a name that is not blank, so "!!!" gets this far and is stopped here.
    if (id.isEmpty()) {
        m_errorText = u"Name must contain at least one alphanumeric character"_s;
        emit stateChanged();
        return false;
    }
    // Checked before the install, so a name that gives an id already in use ends with advice to
    // the user and leaves the installed tool as it is.
    if (m_manager.isInstalled(id)) {
        m_errorText = u"A tool with id '"_s + id
            + u"' is already installed. Choose a different name or uninstall it first."_s;
        emit stateChanged();
        return false;
    }
    // Whole seconds, as the file keeps them.
    QDateTime now = QDateTime::currentDateTimeUtc();
    // A QTime made of three parts has zero milliseconds: 12:30:45.678 becomes 12:30:45.000.
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    const CustomToolManifest built = manifest(id, now);

    // canSave is false while this is set, so a save() called again from a slot of the signal below
    // returns at once.
    m_saving = true;
    emit stateChanged();
    bool done = true;
    try {
        const CustomToolManifest installed = m_manager.install(built);
        // Its refusal makes save() return false with the reason, but the tool stays installed:
        // nothing here undoes the install.
        done = keepKey(m_manager, m_authSecret, installed, m_errorText);
    } catch (const CustomToolError& error) {
        m_errorText = error.message();
        done = false;
    }
    // Cleared on success and on a caught failure alike, and before the signal, so that views
    // reading canSave find it usable again.
    m_saving = false;
    emit stateChanged();
    return done;
}
