#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class SpeechRecognizer;

// Dictation for the composer: loads the speech model, records, and
// transcribes, through the on-device recognizer. Its state is published
// for the microphone button. Main thread only.
class SpeechToTextService : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)

public:
    enum class State { idle, loading, ready, recording, transcribing, error };

    static constexpr const char* kNoRecognizerText = "Voice input is not available: no speech recognizer is installed.";

    // `language` none: detect the spoken language.
    SpeechToTextService(QString modelName, std::optional<QString> language,
                        std::shared_ptr<SpeechRecognizer> recognizer = nullptr, QObject* parent = nullptr);
    ~SpeechToTextService() override;

    // True for "en", "zh" or empty (automatic), after lowercasing and
    // stripping spaces and tabs (not line breaks) at both ends.
    static bool isSupportedLanguage(const QString& language);

    State state() const { return m_state; }
    QString stateText() const;
    // The message of the error state.
    const QString& errorText() const { return m_errorText; }
    const QString& modelName() const { return m_modelName; }
    const std::optional<QString>& language() const { return m_language; }
    // The engine, once one is installed.
    void setRecognizer(std::shared_ptr<SpeechRecognizer> recognizer) { m_recognizer = std::move(recognizer); }

    // Afterwards the state is ready, or error with the reason.
    QCoro::Task<void> loadModel();
    // Problems show only in the state.
    QCoro::Task<void> startRecording();
    // The transcript; empty when nothing was understood or on failure.
    QCoro::Task<QString> stopAndTranscribe();
    // Dictation follows the language of the agent's reply: "zh" for a
    // mostly Chinese text, else "en".
    void adaptLanguage(const QString& replyText);

signals:
    void stateChanged();

private:
    void setState(State state, QString errorText = {});

    QString m_modelName;
    std::optional<QString> m_language;
    std::shared_ptr<SpeechRecognizer> m_recognizer;
    State m_state = State::idle;
    QString m_errorText;
};
