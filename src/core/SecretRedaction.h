#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

// Taking credentials out of text that leaves the app's keeping: exported
// conversations, the workspace's copy of the chats, training examples, the
// memories file, log lines. One set of rules, so a key that one of them
// hides is hidden by all.
namespace SecretRedaction {

inline constexpr char kRedacted[] = "[redacted]";

// The text with credential-shaped words (well-known key shapes, private-key
// blocks, bearer headers, long random-looking words) and the values after
// a secret's label ("password: hunter2", "api_key=…") replaced by
// "[redacted]". Everything else, line breaks included, stays. The
// `knownSecrets` (the app's own stored keys, which need not look like keys)
// go first, wherever they stand.
QString redacted(const QString& text, const QStringList& knownSecrets = {});

// Whether the text holds something credential-shaped.
bool containsCredential(const QString& text);

// Whether a field or argument name names a secret ("password", "api_key",
// "github_token", "clientSecret", "SecretAccessKey", "Authorization", …):
// its whole value is one.
bool isSecretName(const QString& name);

// A JSON value with every text redacted and the whole value of every member
// whose name names a secret (or of the value itself, when `secretName`)
// replaced by "[redacted]"; null, true, false and "" stay as they are.
QJsonValue redactedJson(const QJsonValue& value, const QStringList& knownSecrets = {}, bool secretName = false);

// redactedJson for a stored record (a replay, a conversation): the values of
// its identifier members ("id", "turnID", "toolCallId") stay as they are
// unless they hold a well-known key shape, so what links its parts (a tool
// call and its result) still does.
QJsonValue redactedRecord(const QJsonValue& value, const QStringList& knownSecrets = {});

} // namespace SecretRedaction
