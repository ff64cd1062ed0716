#pragma once

#include <QList>
#include <QString>
#include <QUuid>

#include <exception>
#include <optional>

// What the person may do about a failure, in display order.
enum class RecoveryAction {
    retry,
    editConfig,
    switchProvider,
    disablePlugin,
    restartVM,
    copyDebugReport,
    openSettings,
};

// A failure turned into advice: a kind, a headline, a sentence or two, the
// technical detail and the actions offered. Shown by the recovery sheet and
// the chat's error banner; never stored.
struct RecoveryError {
    enum class Kind {
        providerError,
        authError,
        modelError,
        toolError,
        vmError,
        networkError,
        pluginError,
        storageError,
        unknown,
    };

    QUuid id;
    Kind kind = Kind::unknown;
    QString title;
    QString message;
    std::optional<QString> rawDetail;
    QList<RecoveryAction> availableActions;

    // Sorts a failure by its user-facing description, through rules
    // ordered from specific (status codes, the providers' own error types)
    // to general (loose words); the first rule that hits decides. `technical` is the
    // error as a developer reads it (its type and code), kept in rawDetail
    // after the context. Pure; every call gets a new id.
    static RecoveryError classify(const QString& description, const QString& technical, const QString& context);
    static RecoveryError classify(const std::exception& error, const QString& context);

    static QString symbolName(Kind kind);
    // The error as a developer reads it: its type and its text.
    static QString technicalForm(const std::exception& error);
};

QString title(RecoveryAction action);
QString symbolName(RecoveryAction action);
// "retry", "editConfig", … as the views name the actions; nothing for any other text.
QString toString(RecoveryAction action);
std::optional<RecoveryAction> recoveryActionFromString(QStringView text);
