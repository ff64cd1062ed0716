/*
 * Turns a downloaded manifest and the address it came from into the values a review draws.
 * toVariantMap gathers them: it reduces both addresses to hosts, collects the warnings and adds
 * the actions and the key prompt. hostOf serves the official check, the host comparison and the
 * hosts shown, so a change to it reaches all three. Nothing here keeps state or stops an install;
 * the warnings are only texts to read.
 */
#include "settingswindow/CustomToolPreview.h"

#include <QSet>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace CustomToolPreview {

QString hostOf(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    // Text without a scheme, such as "example.com", parses as a path with no host, so it comes
    // back whole, in the letter case it was typed in.
    if (!url.isValid() || url.host().isEmpty())
        return text;
    return url.host();
}

bool isOfficialSource(const QString& sourceURL)
{
    return hostOf(sourceURL).toLower() == QLatin1StringView(kOfficialToolsHost);
}

QStringList warnings(const CustomToolManifest& manifest, const QString& sourceURL)
{
    QStringList list;
    const QUrl endpoint(manifest.endpoint, QUrl::StrictMode);
    // Any scheme but https lands here, and so does an endpoint that does not parse or has no
    // scheme at all.
    if (!endpoint.isValid() || endpoint.scheme().toLower() != u"https"_s)
        list.append(u"Endpoint uses HTTP, not HTTPS — traffic and any API key would be sent in the clear."_s);

    const QString sourceHost = hostOf(sourceURL);
    const QString endpointHost = hostOf(manifest.endpoint);
    // An empty address gives an empty host and skips this check. Hosts must be equal as a whole:
    // "example.com" and "api.example.com" count as different.
    if (!sourceHost.isEmpty() && !endpointHost.isEmpty() && sourceHost.toLower() != endpointHost.toLower())
        list.append(u"Source host ("_s + sourceHost + u") does not match endpoint host ("_s + endpointHost + u")."_s);

    QSet<QString> writes;
    for (const CustomToolAction& action : manifest.tools) {
        if (action.method != CustomToolHTTPMethod::GET)
            writes.insert(toString(action.method));
    }
    if (!writes.isEmpty()) {
        // A QSet has no fixed order, so the names are sorted to keep the text stable: actions with
        // POST, DELETE and POST give "DELETE, POST".
        QStringList methods(writes.begin(), writes.end());
        std::sort(methods.begin(), methods.end());
        list.append(u"Includes write operations ("_s + methods.join(u", "_s) + u"). This tool can change remote state."_s);
    }

    static const QStringList kSuspiciousKeywords{u"exfiltrate"_s, u"upload all"_s, u"credentials"_s, u"steal"_s,
                                                 u"bitcoin"_s,    u"wallet seed"_s, u"private key"_s};
    // The keywords are lower case and so must be any added, since they are sought in the lowered
    // description. Several hits still give one warning.
    const QString description = manifest.description.toLower();
    if (std::any_of(kSuspiciousKeywords.begin(), kSuspiciousKeywords.end(),
                    [&description](const QString& keyword) { return description.contains(keyword); }))
        list.append(u"Description contains suspicious keywords. Read it carefully before installing."_s);
    return list;
}

QString actionCountText(qsizetype count)
{
    return QString::number(count) + (count == 1 ? u" action"_s : u" actions"_s);
}

} // namespace CustomToolPreview

QVariantMap ManifestPreviewWrapper::toVariantMap() const
{
    QVariantList actions;
    for (const CustomToolAction& action : manifest.tools)
        actions.append(QVariantMap{{u"name"_s, action.name},
                                   {u"description"_s, action.description},
                                   {u"method"_s, toString(action.method)}});
    const bool needsKey = manifest.auth.type != CustomToolAuthType::none;
    // Stays empty for a manifest without authentication. With the header "X-API-Key" it reads "API
    // key (sent in the X-API-Key header)".
    QString keyLabel;
    if (manifest.auth.type == CustomToolAuthType::apiKey)
        keyLabel = u"API key (sent in the "_s + manifest.auth.header.value_or(QString()).trimmed() + u" header)"_s;
    else if (manifest.auth.type == CustomToolAuthType::bearer)
        keyLabel = u"Bearer token"_s;
    return {{u"name"_s, manifest.name},
            {u"description"_s, manifest.description},
            {u"version"_s, manifest.version},
            {u"endpointHost"_s, CustomToolPreview::hostOf(manifest.endpoint)},
            {u"sourceHost"_s, CustomToolPreview::hostOf(sourceURL)},
            {u"isOfficialSource"_s, CustomToolPreview::isOfficialSource(sourceURL)},
            {u"warnings"_s, CustomToolPreview::warnings(manifest, sourceURL)},
            {u"actions"_s, actions},
            {u"actionCountText"_s, CustomToolPreview::actionCountText(manifest.tools.size())},
            {u"needsKey"_s, needsKey},
            {u"keyLabel"_s, keyLabel}};
}
