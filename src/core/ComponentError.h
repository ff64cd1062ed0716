#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <utility>

// The shape of every component's error: an enum code and the user-readable
// text. A component declares its codes and derives its own class:
//   enum class StoreErrorCode { notFound, … };
//   class StoreError : public ComponentError<StoreErrorCode> {
//   public:
//       using ComponentError::ComponentError;
//   };
template <class CodeEnum>
class ComponentError : public std::exception {
public:
    using Code = CodeEnum;

    ComponentError(Code code, QString message)
        : m_code(code), m_message(std::move(message)), m_what(m_message.toUtf8())
    {
    }

    Code code() const { return m_code; }
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    Code m_code;
    QString m_message;
    QByteArray m_what;
};
