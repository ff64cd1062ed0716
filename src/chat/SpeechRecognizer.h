#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// The on-device speech engine behind dictation. The voice-input work
// provides one; without it dictation says so.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;

    // Loads the named model; throws std::exception with a readable message.
    virtual QCoro::Task<void> loadModel(QString modelName) = 0;
    // Starts recording from the microphone; throws when it cannot.
    virtual QCoro::Task<void> startRecording() = 0;
    // Stops and transcribes in the language (none: detect it); the
    // transcript, empty when nothing was understood.
    virtual QCoro::Task<QString> stopAndTranscribe(std::optional<QString> language) = 0;
};
