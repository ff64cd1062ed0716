#pragma once

#include <QByteArray>
#include <QFuture>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <optional>

// Taking credentials out of text that leaves the app's keeping: exported
// conversations, the workspace's copy of the chats, training examples,
// replays, the memories file, log lines and crash reports. One set of
// rules, so a key that one of them hides is hidden by all.
namespace SecretRedaction {

inline constexpr char kRedacted[] = "[redacted]";

// The text with credential-shaped words (well-known key shapes, private-key
// blocks, password hashes, bearer headers, long random-looking words), the
// values after a secret's label ("password: hunter2", "api_key=…"), the
// passwords of addresses and credential files (".pgpass", ".netrc",
// ".npmrc", Docker's "auth", msmtp's "password" line) and every value the
// app holds as a secret (rememberSecret, and `knownSecrets`), in any letter
// case but one that reads as a word only as written (see rememberSecret),
// replaced by "[redacted]". A known secret is sought as the text shows:
// any run of blanks stands for one of its blanks, a run that holds a line
// break for a blank or for nothing, and what rendering drops (a soft
// hyphen, a zero-width space) is passed over; the span taken holds them
// all. Everything else, line breaks included, stays. Its time grows with the text's length and no faster; a search the
// pattern engine gives up on (its match or stack limit) takes the rest of
// the text with it rather than leave it unread, and so does a text longer
// than kLongestReadText past that length.
QString redacted(const QString& text, const QStringList& knownSecrets = {});
inline constexpr qsizetype kLongestReadText = 16 * 1024 * 1024;

// The files that hold logins and keys, as their paths from a home
// (".pgpass", ".msmtprc", ".docker/config.json") or their names wherever
// they are ("rclone.conf"): those whose password lines redacted() reads,
// and the others of their kind. What a skill may not read either.
const QStringList& credentialFiles();

// Whether the text holds something credential-shaped or a remembered secret.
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
// unless they hold a well-known key shape or a known secret, so what links
// its parts (a tool call and its result) still does.
QJsonValue redactedRecord(const QJsonValue& value, const QStringList& knownSecrets = {});

// The app's own secrets (its keyring's items, the keys in its settings):
// redacted wherever they stand from then on, whatever they look like and in
// any letter case ("Correct-Horse" for "correct-horse"), except a value of
// letters alone shorter than a key (16 characters): "Sunshine" in another
// case is most likely the word, so it goes only as written. Kept
// in this process's memory only, never written anywhere. A value is taken
// trimmed, and only from kMinimumKnownSecretLength characters: a shorter
// one (a PIN, "admin") is an ordinary word or number, and taking out each
// of its occurrences would wreck ordinary text, while every key and token a
// service issues, and any password a service accepts, is at least that long.
// One that reads shorter once shown (most of it what rendering drops, a run
// of blanks that reads as one) is sought only as given, unit for unit: as it
// reads it would be such a short word. A lone surrogate in a value reads as
// U+FFFD, as it does in the text.
inline constexpr qsizetype kMinimumKnownSecretLength = 8;
void rememberSecret(const QString& value);
// A keyring item as stored: UTF-8 text is one secret; a JSON object (an
// OAuth token record) gives the texts of its members whose names name a
// secret. Bytes that are no text (a binary key) give none.
void rememberStoredSecret(const QByteArray& data);
// What is remembered, longest first.
QStringList rememberedSecrets();

// Every log line of the process through `redacted` before the handler
// that was installed before it (Qt's own by default), which is returned.
// While the known secrets load (beginLoadingKnownSecrets) lines are held,
// up to kHeldLogLines of them, and written once they are known; what is
// held past that, or still held when the process ends, is left out and
// counted.
QtMessageHandler redactLogLines();
inline constexpr qsizetype kHeldLogLines = 4096;

// The gate of every way out. A process that reads its stored secrets (the
// keyring's items) says so before it starts, and when it is done: in
// between the redaction does not know them yet, so nothing may leave. Log
// lines are held; every other exit (a model request, an export, a copy
// into the guest, a message to a phone or a chat platform) awaits
// whenKnownSecretsLoaded first. A process that never reads them (a tool,
// a test) has nothing to wait for.
void beginLoadingKnownSecrets();
// The reading ended: in full, or short of it (`shortfall` says why: the
// keyring locked, failed or out of time), when what is known is all there
// is to redact with. Held lines are written, the waiting exits go on.
void knownSecretsLoaded(const QString& shortfall = {});
bool knownSecretsAreLoaded();
// The reading under way; nothing when none is.
std::optional<QFuture<void>> knownSecretsPending();

// Resumes once the known secrets are loaded (at once when no reading is
// under way), on the awaiting thread.
QCoro::Task<void> whenKnownSecretsLoaded();

// For tests: the pass as it goes when the longest text it reads is
// `longest` characters.
QString redactedReadingAtMost(const QString& text, qsizetype longest);

// For tests: the pass as it goes when the pattern engine gives up on its
// search number `failingSearch` (counted from 0) and every one after it.
QString redactedGivingUpAt(const QString& text, int failingSearch);

} // namespace SecretRedaction
