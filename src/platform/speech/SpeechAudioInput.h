#pragma once

#include <QAudioFormat>
#include <QIODevice>

#include <memory>
#include <vector>

class QAudioSource;

// Collects captured sound as the 16 kHz mono 16-bit samples the recognizer
// reads, whatever PCM format the sound arrives in: channels are averaged
// and other rates resampled linearly. The microphone writes into it, and so
// do the tests, with generated speech.
class SpeechSampleSink : public QIODevice {
    Q_OBJECT

public:
    explicit SpeechSampleSink(QObject* parent = nullptr);

    // Drops what was collected and opens for writing sound in `format`.
    void begin(const QAudioFormat& format);
    // Closes and hands over the samples collected since begin().
    std::vector<qint16> take();
    qsizetype sampleCount() const { return qsizetype(m_samples.size()); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void appendFrame(float value);

    QAudioFormat m_format;
    QByteArray m_partialFrame;
    std::vector<qint16> m_samples;
    // Resampling: the input frame count so far, the position (in input
    // frames) of the next output sample, and the last input frame.
    qint64 m_inputFrames = 0;
    double m_nextOutput = 0;
    float m_previous = 0;
};

// Where a recording's sound comes from.
class SpeechAudioInput {
public:
    virtual ~SpeechAudioInput() = default;
    // Begins `sink` in its format and starts writing sound into it; throws
    // std::exception with a readable reason when it cannot.
    virtual void start(SpeechSampleSink& sink) = 0;
    virtual void stop() = 0;
};

// The system's default microphone, through QAudioSource: 16 kHz mono
// 16-bit when the device offers it, else its preferred format.
class MicrophoneInput : public SpeechAudioInput {
public:
    MicrophoneInput();
    ~MicrophoneInput() override;
    void start(SpeechSampleSink& sink) override;
    void stop() override;

private:
    std::unique_ptr<QAudioSource> m_source;
};
