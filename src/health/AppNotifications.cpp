/*
 * Passes named notifications to listeners through the posted signal; errors travel as a
 * NotifiedError inside a QVariant, which errorOf() unpacks.
 */
#include "health/AppNotifications.h"

#include "health/RecoveryError.h"

void AppNotifications::post(const QString& name, const QVariant& object)
{
    emit posted(name, object);
}

void AppNotifications::postError(const QString& name, const std::exception& error)
{
    post(name, errorObject(error));
}

void AppNotifications::postErrorLater(const QString& name, const std::exception& error)
{
    // The error is converted now, because the reference may be gone when the queued call runs.
    // With this as context, the call is dropped if the object dies first.
    QMetaObject::invokeMethod(this, [this, name, object = errorObject(error)] { post(name, object); },
                              Qt::QueuedConnection);
}

QVariant AppNotifications::errorObject(const std::exception& error)
{
    return QVariant::fromValue(NotifiedError{QString::fromUtf8(error.what()), RecoveryError::technicalForm(error)});
}

std::optional<NotifiedError> AppNotifications::errorOf(const QVariant& object)
{
    if (object.metaType() != QMetaType::fromType<NotifiedError>())
        return std::nullopt;
    return object.value<NotifiedError>();
}
