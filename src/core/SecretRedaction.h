#pragma once

#include <QString>

// Taking credentials out of text that leaves the app's keeping: the
// memories file, the goal tree's text, exported conversations. One set of
// rules, so a key that one of them hides is hidden by all.
namespace SecretRedaction {

inline constexpr char kRedacted[] = "[redacted]";

// The text with credential-shaped words (well-known key shapes, private-key
// blocks, bearer headers, long random-looking words) and the values after
// a secret's label ("password: hunter2", "api_key=…") replaced by
// "[redacted]". Everything else, line breaks included, stays.
QString redacted(const QString& text);

// Whether the text holds something credential-shaped.
bool containsCredential(const QString& text);

// Whether a field or argument name names a secret ("password", "api_key",
// "github_token", "Authorization", …): its whole value is one.
bool isSecretName(const QString& name);

} // namespace SecretRedaction
