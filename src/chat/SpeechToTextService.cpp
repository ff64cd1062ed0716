#include "chat/SpeechToTextService.h"

bool SpeechToTextService::isSupportedLanguage(const QString& language)
{
    const auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = language.size();
    while (begin < end && isBlank(language.at(begin)))
        ++begin;
    while (end > begin && isBlank(language.at(end - 1)))
        --end;
    const QString code = language.mid(begin, end - begin).toLower();
    return code.isEmpty() || code == QLatin1String("en") || code == QLatin1String("zh");
}
