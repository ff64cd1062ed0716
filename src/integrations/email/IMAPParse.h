#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Reading the parts of IMAP answers the e-mail tools use: FETCH items
// (FLAGS, ENVELOPE, BODY[…] literals), SEARCH numbers, LIST names and the
// EXISTS count. Works on IMAPResponse::untagged entries, literals inline.
namespace IMAPParse {

struct Value {
    enum class Kind { atom, string, nil, list };
    Kind kind = Kind::nil;
    QByteArray text;     // atom or string bytes
    QList<Value> items;  // list members

    bool isNil() const { return kind == Kind::nil; }
    // String or atom as text (RFC 2047 words decoded); empty for NIL.
    QString decoded() const;
};

// The parenthesised values of one response after its leading words, e.g.
// "* 3 FETCH (FLAGS (\Seen) ENVELOPE (…))" gives the one list.
// Throws nothing: a malformed tail ends the list early.
QList<Value> parseValues(const QByteArray& text, qsizetype from = 0);

struct Address {
    QString name;
    QString email;  // mailbox@host; empty when the envelope has none

    QString display() const;  // "Ann <ann@x.org>", or the address alone
};

struct MessageSummary {
    qint64 seq = 0;
    qint64 uid = 0;  // when the FETCH asked for UID; stays valid across sessions
    QStringList flags;
    QString date;  // the envelope's date text, as sent
    QString subject;
    QList<Address> from;
    QList<Address> replyTo;
    QString messageID;
    QByteArray body;  // a BODY[…] item's bytes, when fetched

    bool seen() const;
};

// "* n FETCH (…)" entries, in the order given; other lines are skipped.
QList<MessageSummary> fetchSummaries(const QList<QByteArray>& untagged);
// The numbers of "* SEARCH …" lines.
QList<qint64> searchNumbers(const QList<QByteArray>& untagged);
// Mailbox names of "* LIST (…) "/" name" lines (modified UTF-7 decoded),
// leaving out those flagged \Noselect.
QStringList listNames(const QList<QByteArray>& untagged);
// The "* n EXISTS" count, when given.
std::optional<qint64> existsCount(const QList<QByteArray>& untagged);

}  // namespace IMAPParse
