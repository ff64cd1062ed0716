#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The few pieces of MIME that plain-text mail needs, both ways.
namespace MimeText {

// A header value as it may stand in a header: CR, LF and NUL removed (a
// value can never start a header of its own); non-ASCII text as RFC 2047
// "=?UTF-8?B?…?=" words of at most 75 characters, folded onto
// continuation lines. `nameLength` is the length of "Name: " in front.
QByteArray encodeHeaderValue(const QString& value, int nameLength);
// A header value with its line breaks taken out, nothing else changed.
QString headerSafe(const QString& value);

// The body as quoted-printable UTF-8 with CR LF line ends: no line longer
// than 76 characters, "=" and non-ASCII bytes escaped, trailing blanks kept
// safe, and a line that starts with "." escaped as "=2E" so the SMTP
// end-of-data mark can never appear.
QByteArray encodeQuotedPrintable(const QString& body);
QByteArray decodeQuotedPrintable(const QByteArray& text);

// Header text with RFC 2047 words (B and Q, any charset Qt knows) decoded;
// white space between two adjacent words dropped.
QString decodeHeaderValue(const QByteArray& raw);

// Bytes in a named charset (UTF-8 when unknown or empty).
QString decodeCharset(const QByteArray& bytes, const QByteArray& charset);

// An IMAP mailbox name in modified UTF-7 (RFC 3501 5.1.3) as text.
QString decodeMailboxName(const QByteArray& name);

// A parsed message: headers (unfolded, decoded) and the best plain text.
struct Message {
    QList<QPair<QString, QString>> headers;
    QString text;  // the first text/plain part (or text/html stripped of tags)

    QString header(const QString& name) const;  // first of that name, any case
};
Message parseMessage(const QByteArray& raw);

}  // namespace MimeText
