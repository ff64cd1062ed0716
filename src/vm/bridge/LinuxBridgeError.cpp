/*
 * Builds an error's text once, at construction: the detail is bounded first, then prefixed
 * according to its code, then kept as UTF-8 for what().
 */
#include "vm/bridge/LinuxBridgeError.h"

#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"

namespace {

// A detail often holds guest output: a failed listing of a huge folder
// would otherwise become an error of megabytes.
constexpr qsizetype kDetailLimit = 2000;

QString bounded(QString detail)
{
    if (detail.size() <= kDetailLimit)
        return detail;
    // Redacts before cutting, since a secret split at the limit might no longer be recognised.
    const QString redacted = SecretRedaction::redacted(detail);
    const QString kept = RedactedPreview::leftOfRedacted(redacted, kDetailLimit);
    if (kept.size() == redacted.size())
        return kept;
    // The count refers to the redacted text: 2,000 kept of 5,000 reports 3,000.
    return kept + QStringLiteral("\u2026 [%1 more characters left out]").arg(redacted.size() - kept.size());
}

QString describe(LinuxBridgeError::Code code, const QString& detail)
{
    switch (code) {
    case LinuxBridgeError::Code::vmNotReady:
        return QStringLiteral("Linux VM not ready: ") + detail;
    case LinuxBridgeError::Code::commandFailed:
        return detail;
    case LinuxBridgeError::Code::fileNotFound:
        return QStringLiteral("File not found: ") + detail;
    case LinuxBridgeError::Code::pathEmpty:
        return QStringLiteral("Empty path");
    }
    return detail;
}

} // namespace

// Initialisers run in the members' declaration order, which must stay: m_description reads
// m_detail, and m_what reads m_description.
LinuxBridgeError::LinuxBridgeError(Code code, QString detail)
    : m_code(code), m_detail(bounded(std::move(detail))), m_description(describe(code, m_detail)),
      m_what(m_description.toUtf8())
{
}
