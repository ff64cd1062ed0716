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
    QString flat = SecretRedaction::redacted(text).simplified();
    if (characterCount(flat) > kEntryLimit)
        flat = RedactedPreview::prefixOfRedacted(flat, kEntryLimit) + u'…';
    return flat;
}

} // namespace MemoryTextSanitizer
