#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class SpeechRecognizer;

// Dictation for the composer: loads the speech model on first use,
// records from the microphone and transcribes the whole recording when the
// user stops, through the on-device recognizer. Its state is published for
// the microphone button and the voice overlay. Main thread only.
class SpeechToTextService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat view model")
    Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    // The fraction of a model download, -1 while none is reported.
    Q_PROPERTY(double loadProgress READ loadProgressValue NOTIFY stateChanged)
    // "en", "zh" or another accepted spelling; empty: detected.
    Q_PROPERTY(QString language READ languageText NOTIFY languageChanged)

public:
    enum class State { idle, loading, ready, recording, transcribing, error };

    static constexpr const char* kNoRecognizerText = "Voice input is not available: no speech recognizer is installed.";
    // Half a second: shorter recordings are not transcribed.
    static constexpr qsizetype kMinimumSamples = 8000;

    // `language` none (or refused): detected, and then following the
    // language of the agent's replies; a fixed language stays fixed.
    SpeechToTextService(QString modelName, std::optional<QString> language,
                        std::shared_ptr<SpeechRecognizer> recognizer = nullptr, QObject* parent = nullptr);
    ~SpeechToTextService() override;

    // True for "en", "zh" or empty (automatic), after lowercasing and
    // stripping blanks (not line breaks) at both ends.
    static bool isSupportedLanguage(const QString& language);
    // The configured model name as the engine knows it: blank gives
    // "openai_whisper-small", a bare name gets the "openai_whisper-" prefix.
    static QString resolveModelName(const QString& modelName);
    // "zh-CN" when more than 15% of the letters are CJK, else "en-US".
    static QString detectTextLanguage(const QString& text);

    State state() const { return m_state; }
    QString stateText() const;
    // The message of the error state.
    const QString& errorText() const { return m_errorText; }
    const std::optional<double>& loadProgress() const { return m_loadProgress; }
    double loadProgressValue() const { return m_loadProgress.value_or(-1.0); }
    const QString& modelName() const { return m_modelName; }
    const std::optional<QString>& language() const { return m_language; }
    QString languageText() const { return m_language.value_or(QString()); }
    bool isModelLoaded() const { return m_modelLoaded; }
    // The engine, once one is installed.
    void setRecognizer(std::shared_ptr<SpeechRecognizer> recognizer);

    // From idle or error: afterwards the state is ready, idle (cancelled) or
    // error with the reason. Does nothing in the other states.
    QCoro::Task<void> loadModel();
    // From ready with a loaded model: recording, or error with the reason.
    QCoro::Task<void> startRecording();
    // From recording: the transcript; empty when nothing was understood,
    // the recording was too short, or on failure.
    QCoro::Task<QString> stopRecordingAndTranscribe();
    // Error becomes idle; nothing otherwise.
    Q_INVOKABLE void clearError();
    // A running load ends in idle once its current step is done.
    Q_INVOKABLE void cancelLoad();
    // With an automatic language, dictation follows the language of the
    // agent's reply: "zh" for a mostly Chinese text, else "en".
    void adaptLanguageToAgentOutput(const QString& replyText);
    // An unsupported language is dropped for detection.
    void validateLanguage();

signals:
    void stateChanged();
    void languageChanged();

private:
    void setState(State state, QString errorText = {}, std::optional<double> progress = std::nullopt);
    void fail(QString message);

    QString m_modelName;
    std::optional<QString> m_language;
    // Whether the language was left to detection when configured.
    bool m_followsReplies = true;
    std::shared_ptr<SpeechRecognizer> m_recognizer;
    bool m_modelLoaded = false;
    // Counts loads; a cancelled load's number is remembered here.
    quint64 m_loadNumber = 0;
    quint64 m_cancelledLoad = 0;
    State m_state = State::idle;
    QString m_errorText;
    std::optional<double> m_loadProgress;
};
