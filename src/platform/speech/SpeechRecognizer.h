#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

// The on-device speech engine behind dictation: it loads a model, records
// from the microphone and turns a recording into text. The chat's speech
// service drives it and keeps the state; the engine keeps the samples.
class SpeechRecognizer {
public:
    // The rate of every recording the engine hands out: mono, 16-bit.
    static constexpr int kSampleRate = 16000;

    virtual ~SpeechRecognizer() = default;

    // Prepares the named model; throws std::exception with a readable
    // reason. `progress` gets fractions from 0 to 1 while the engine fetches
    // the model, when it does (it may be called on any thread).
    virtual QCoro::Task<void> loadModel(QString modelName, std::function<void(double)> progress) = 0;
    // Whether the loaded model understands `language` ("en", "zh"; none:
    // whatever it detects).
    virtual bool supportsLanguage(const std::optional<QString>& language) const = 0;
    // Starts recording from the default microphone, dropping the last
    // recording; throws std::exception with a readable reason.
    virtual void startRecording() = 0;
    // Ends the recording and hands over its samples.
    virtual std::vector<qint16> stopRecording() = 0;
    // The text of each recognised segment in order; throws std::exception
    // with a readable reason.
    virtual QCoro::Task<QStringList> transcribe(std::vector<qint16> samples, std::optional<QString> language) = 0;
};
