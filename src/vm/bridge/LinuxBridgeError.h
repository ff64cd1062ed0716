#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Errors of the Linux bridge's file, listing and boot operations.
class LinuxBridgeError : public std::exception {
public:
    enum class Code { vmNotReady, commandFailed, fileNotFound, pathEmpty };

    // A detail past 2,000 characters keeps its start and says how much
    // was left out.
    LinuxBridgeError(Code code, QString detail = {});

    Code code() const { return m_code; }
    const QString& detail() const { return m_detail; }
    // "Linux VM not ready: …", the detail itself, "File not found: …" or
    // "Empty path".
    QString description() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    Code m_code;
    QString m_detail;
    QString m_description;
    QByteArray m_what;
};
