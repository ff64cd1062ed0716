#pragma once

#include "tools/custom/CustomToolManifest.h"

#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

// What the review of a downloaded manifest shows before it is installed:
// who published it, what it is, what it may call, and the safety checks.
// Pure functions of the manifest and the address it came from.
namespace CustomToolPreview {

// The maker's own host of verified tools.
inline constexpr char kOfficialToolsHost[] = "tools.tovimble.app";

// The host of the text read as a URL, or the whole text when it has none.
QString hostOf(const QString& text);
// True only when the source's host is exactly the official host, in any
// letter case: a longer look-alike ("tools.tovimble.app.example.com",
// "eviltools.tovimble.app") is not official.
bool isOfficialSource(const QString& sourceURL);
// At most four, in this order: transport, host, writes, keywords.
QStringList warnings(const CustomToolManifest& manifest, const QString& sourceURL);
// "1 action", "3 actions".
QString actionCountText(qsizetype count);

} // namespace CustomToolPreview

// The downloaded manifest under review and the address as typed.
struct ManifestPreviewWrapper {
    QUuid id;
    CustomToolManifest manifest;
    QString sourceURL;

    // Everything the review sheet draws: name, description, version,
    // endpointHost, sourceHost, isOfficialSource, warnings, actions
    // ({name, description, method}), actionCountText, and needsKey with
    // keyLabel for a manifest that authenticates.
    QVariantMap toVariantMap() const;
};
