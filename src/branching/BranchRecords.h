#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// The records of workspace branching: a session is the set of changes to the
// person's shared folders ("/mnt/workspace/…") made for one conversation, kept
// on branch copies under "/root/.branches/<session id>/"; a file record is the
// latest change of one shared path within a session.

struct BranchSession {
    enum class Status { active, merged, discarded };

    QUuid id;
    QDateTime createdAt;
    Status status = Status::active;
    std::optional<QUuid> conversationID;
    std::optional<QString> description;

    bool operator==(const BranchSession&) const = default;
    // Keys are the field names; absent optionals are left out.
    QJsonObject toJson() const;
    static BranchSession fromJson(const QJsonValue& value);  // throws JsonDecodeError
};

struct BranchFile {
    enum class Operation { created, modified, deleted, moved };
    enum class ReviewStatus { pending, accepted, rejected };

    QUuid id;
    QUuid sessionID;
    QString originalPath;  // "/mnt/workspace/…"
    QString branchPath;    // "/root/.branches/<session>/…"
    Operation operation = Operation::modified;
    std::optional<QString> contentBefore;
    std::optional<QString> contentAfter;
    ReviewStatus status = ReviewStatus::pending;
    QDateTime timestamp;
    std::optional<QString> movedToPath;

    bool operator==(const BranchFile&) const = default;
    QJsonObject toJson() const;
    static BranchFile fromJson(const QJsonValue& value);  // throws JsonDecodeError
};

QString toString(BranchSession::Status status);
QString toString(BranchFile::Operation operation);
QString toString(BranchFile::ReviewStatus status);
