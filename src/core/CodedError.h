#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <utility>

// The common shape of a component's error: an enum code and the
// user-readable text. A component derives its own type:
//   enum class KeychainErrorCode { unavailable, timedOut };
//   class KeychainError : public CodedError<KeychainErrorCode> { … };
template <class CodeType>
class CodedError : public std::exception {
public:
    using Code = CodeType;

    CodedError(Code code, QString message) : m_code(code), m_message(std::move(message)), m_what(m_message.toUtf8()) {}

    Code code() const { return m_code; }
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    Code m_code;
    QString m_message;
    QByteArray m_what;
};
