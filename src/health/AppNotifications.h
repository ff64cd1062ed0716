#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <optional>

// An error as it travels in a notification: the text the person reads and
// the form a developer reads (its type and text).
struct NotifiedError {
    QString description;
    QString technical;
};
Q_DECLARE_METATYPE(NotifiedError)

// The app-wide notice board: views and services post a name with an
// optional object; whoever listens (the root view) acts on it. Posting
// never fails and nobody need listen. Main thread only.
class AppNotifications : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app coordinator")

public:
    // The object is an error (NotifiedError): the recovery sheet opens for it.
    static inline const QString kShowRecovery = QStringLiteral("ShowRecovery");
    // The settings open; an object is the title of the tab they open on.
    static inline const QString kOpenSettings = QStringLiteral("OpenSettings");
    // The object is a file path: the workspace opens.
    static inline const QString kOpenPreviewFile = QStringLiteral("OpenPreviewFile");

    using QObject::QObject;

    Q_INVOKABLE void post(const QString& name, const QVariant& object = {});
    // Posts the error as the notification's object.
    void postError(const QString& name, const std::exception& error);
    // The same once the event loop runs: a failure at start-up reaches the
    // window that is built after it.
    void postErrorLater(const QString& name, const std::exception& error);

    static QVariant errorObject(const std::exception& error);
    // The error a notification's object carries; nothing for any other object.
    static std::optional<NotifiedError> errorOf(const QVariant& object);

signals:
    void posted(const QString& name, const QVariant& object);
};
