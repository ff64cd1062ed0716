#include "vm/bridge/LinuxBridgeError.h"

namespace {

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

LinuxBridgeError::LinuxBridgeError(Code code, QString detail)
    : m_code(code), m_detail(std::move(detail)), m_description(describe(code, m_detail)),
      m_what(m_description.toUtf8())
{
}
