/*
 * Builds the user-readable text from code and message once, at construction, and keeps it both as
 * a QString and as UTF-8 bytes.
 */
#include "vm/guest/LinuxVMError.h"

namespace {

QString describe(LinuxVMError::Code code, const QString& message)
{
    switch (code) {
    case LinuxVMError::Code::commandFailed:
        return QStringLiteral("Command failed: ") + message;
    case LinuxVMError::Code::missingBootImages:
        return QStringLiteral("Linux boot images not found.");
    case LinuxVMError::Code::vmNotRunning:
        return QStringLiteral("Linux VM is not running.");
    case LinuxVMError::Code::timeout:
        return QStringLiteral("Command timed out.");
    case LinuxVMError::Code::launchFailed:
        return message;
    }
    return message;
}

} // namespace

// m_what converts the finished m_description, so m_description must stay declared before it in the
// class.
LinuxVMError::LinuxVMError(Code code, QString message)
    : m_code(code), m_description(describe(code, message)), m_what(m_description.toUtf8())
{
}
