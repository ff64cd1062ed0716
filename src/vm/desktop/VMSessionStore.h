#pragma once

#include "vm/desktop/VMSession.h"

#include <QString>
#include <QUuid>

#include <optional>

// Saves desktop sessions, one JSON file each named by the session's id
// ("<UUID>.json"), in one folder ("v2/VMSessions"). Only the newest few
// files are kept: every launch starts a session of its own, and without a
// limit the folder would grow by one file per launch for ever. The
// clipboard's text is never written: it holds whatever was copied on the
// host, passwords included. Main thread.
class VMSessionStore {
public:
    static constexpr int kKeptSessions = 3;

    // `folder` empty: "v2/VMSessions" of the data folder. Created on demand.
    explicit VMSessionStore(QString folder = {});

    QString folder() const { return m_folder; }
    QString filePath(const QUuid& id) const;

    // Writes the session atomically over its earlier file, then removes the
    // older sessions beyond kKeptSessions. False, with the reason in `error`,
    // when the write failed.
    bool save(const VMSession& session, QString* error = nullptr);
    // The session with this id; none when its file is missing or does not
    // decode whole.
    std::optional<VMSession> load(const QUuid& id) const;
    // The most recently saved session that decodes.
    std::optional<VMSession> loadNewest() const;
    // Session files, newest first.
    QStringList sessionFiles() const;
    // Rewrites every session file that holds activity lines of the
    // conversation without them, each keeping its time (and so its place
    // among the newest). False when one could not be rewritten.
    bool forgetConversation(const QUuid& conversationID) const;

private:
    void removeOlderSessions(const QString& keep) const;

    QString m_folder;
};
