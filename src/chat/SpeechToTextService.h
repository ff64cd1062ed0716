#pragma once

#include <QString>

// On-device speech-to-text. For now only its language check, which the
// settings normalisation shares; the service itself comes with voice input.
class SpeechToTextService {
public:
    // True for "en", "zh" or empty (automatic), after lowercasing and
    // stripping spaces and tabs (not line breaks) at both ends.
    static bool isSupportedLanguage(const QString& language);
};
