#include "memory/MemoryTextSanitizer.h"

#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"

namespace MemoryTextSanitizer {

bool containsCredential(const QString& text)
{
    return SecretRedaction::containsCredential(text);
}

QString sanitizedEntry(const QString& text)
{
    // Redacted again once on one line, as it is stored: the join makes one
    // of what a break kept apart ("api\nkey: …"). The lines' own reading
    // comes first, for what only their layout shows (a credential file's
    // block).
    QString flat = SecretRedaction::redacted(SecretRedaction::redacted(text).simplified());
    if (characterCount(flat) > kEntryLimit)
        flat = RedactedPreview::prefixOfRedacted(flat, kEntryLimit) + u'…';
    return flat;
}

} // namespace MemoryTextSanitizer
