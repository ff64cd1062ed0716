/*
 * Builds a webhook body of text messages and computes an HMAC-SHA256 signature header for any
 * body. The two functions share no state: a test makes the body first, then signs those bytes. The
 * digest comes from a separate openssl process, so it does not depend on the HMAC code of the
 * program or Qt.
 */
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <array>

// The "sha256=<hex>" header value for `body` under `secret`, made by the
// openssl command line, as WhatsApp signs its deliveries.
inline QString opensslSignature(const QByteArray& secret, const QByteArray& body)
{
    QProcess openssl;
    // The secret is passed as an argument without a shell, so spaces or quotes in it need no
    // escaping; it must be valid UTF-8 to arrive unchanged.
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-hmac"),
                                               QString::fromUtf8(secret)});
    openssl.write(body);
    // openssl reads stdin to its end before it prints the digest; left open, the wait below would
    // run out.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(10000))
        return {};
    // "SHA2-256(stdin)= 3f…" (older versions say "(stdin)= 3f…").
    const QByteArray out = openssl.readAllStandardOutput().trimmed();
    // Keeps what follows the last space: "(stdin)= 3f" gives "sha256=3f".
    return QStringLiteral("sha256=") + QString::fromLatin1(out.mid(out.lastIndexOf(' ') + 1));
}

// One WhatsApp delivery of text messages, each (id, from, text).
inline QByteArray whatsAppDelivery(const QList<std::array<QString, 3>>& messages)
{
    QJsonArray list;
    // An empty list still gives a whole delivery, with an empty "messages" array.
    for (const auto& [id, from, text] : messages)
        list << QJsonObject{{QStringLiteral("from"), from},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("timestamp"), QStringLiteral("1700000000")},
                            {QStringLiteral("type"), QStringLiteral("text")},
                            {QStringLiteral("text"), QJsonObject{{QStringLiteral("body"), text}}}};
    const QJsonObject value{
        {QStringLiteral("messaging_product"), QStringLiteral("whatsapp")},
        {QStringLiteral("contacts"),
         QJsonArray{QJsonObject{{QStringLiteral("profile"), QJsonObject{{QStringLiteral("name"), QStringLiteral("Ada")}}}}}},
        {QStringLiteral("messages"), list}};
    const QJsonObject delivery{
        {QStringLiteral("object"), QStringLiteral("whatsapp_business_account")},
        {QStringLiteral("entry"),
         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("1")},
                                {QStringLiteral("changes"), QJsonArray{QJsonObject{{QStringLiteral("field"), QStringLiteral("messages")},
                                                                                   {QStringLiteral("value"), value}}}}}}}};
    return QJsonDocument(delivery).toJson(QJsonDocument::Compact);
}
