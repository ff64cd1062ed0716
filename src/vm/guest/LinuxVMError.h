#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Errors of the guest itself. `start` raises missingBootImages and
// launchFailed (QEMU missing, refused to start, died or never became
// ready); the others complete the type for callers.
class LinuxVMError : public std::exception {
public:
    enum class Code { commandFailed, missingBootImages, vmNotRunning, timeout, launchFailed };

    explicit LinuxVMError(Code code, QString message = {});

    Code code() const { return m_code; }
    // The user-readable text, e.g. "Linux boot images not found."
    QString description() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    Code m_code;
    QString m_description;
    QByteArray m_what;
};
