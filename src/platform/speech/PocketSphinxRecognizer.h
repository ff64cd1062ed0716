#pragma once

#include "platform/speech/SpeechAudioInput.h"
#include "platform/speech/SpeechRecognizer.h"

#include <memory>

// Dictation on this computer with CMU PocketSphinx and its US English
// model (Debian's pocketsphinx-en-us). Every configured model name is
// served by that one model; it understands English only. The model loads
// and decodes on a worker thread; capture runs on the caller's thread.
class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    // Where Debian installs the US English model.
    static QString defaultModelFolder();

    // `input` none: the default microphone.
    explicit PocketSphinxRecognizer(std::unique_ptr<SpeechAudioInput> input = nullptr,
                                    QString modelFolder = defaultModelFolder());
    ~PocketSphinxRecognizer() override;

    QCoro::Task<void> loadModel(QString modelName, std::function<void(double)> progress) override;
    bool supportsLanguage(const std::optional<QString>& language) const override;
    void startRecording() override;
    std::vector<qint16> stopRecording() override;
    QCoro::Task<QStringList> transcribe(std::vector<qint16> samples, std::optional<QString> language) override;

    // One loaded model (opaque outside the engine).
    struct Decoder;

private:

    std::unique_ptr<SpeechAudioInput> m_input;
    QString m_modelFolder;
    SpeechSampleSink m_sink;
    std::shared_ptr<Decoder> m_decoder;
    bool m_recording = false;
};
