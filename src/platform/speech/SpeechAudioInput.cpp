/*
 * Captures sound from the default microphone and converts it to the recognizer's sample format as
 * it arrives. MicrophoneInput opens the sink in the device's format and lets QAudioSource write
 * into it; writeData() cuts the bytes into frames and averages their channels, and appendFrame()
 * resamples and stores them. Position and previous frame carry over between writes, so the size of
 * the chunks does not affect the result.
 */
#include "platform/speech/SpeechAudioInput.h"

#include "platform/speech/SpeechRecognizer.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QMediaDevices>

#include <algorithm>
#include <cmath>
#include <stdexcept>

SpeechSampleSink::SpeechSampleSink(QObject* parent) : QIODevice(parent) {}

void SpeechSampleSink::begin(const QAudioFormat& format)
{
    if (isOpen())
        close();
    m_format = format;
    m_partialFrame.clear();
    m_samples.clear();
    m_inputFrames = 0;
    m_nextOutput = 0;
    m_previous = 0;
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

std::vector<qint16> SpeechSampleSink::take()
{
    if (isOpen())
        close();
    m_partialFrame.clear();
    return std::exchange(m_samples, {});
}

qint64 SpeechSampleSink::readData(char*, qint64)
{
    // The sink is write-only, so reading reports an error.
    return -1;
}

qint64 SpeechSampleSink::writeData(const char* data, qint64 size)
{
    const int frameBytes = m_format.bytesPerFrame();
    const int channels = m_format.channelCount();
    if (frameBytes <= 0 || channels <= 0 || m_format.sampleRate() <= 0)
        return size;  // a format without frames: nothing to keep
    m_partialFrame.append(data, size);
    const int sampleBytes = m_format.bytesPerSample();
    // A write may end inside a frame. With 4-byte frames and 10 bytes waiting, 8 are used and 2
    // stay for the next write.
    const qsizetype whole = m_partialFrame.size() / frameBytes * frameBytes;
    for (qsizetype at = 0; at < whole; at += frameBytes) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += m_format.normalizedSampleValue(m_partialFrame.constData() + at + c * sampleBytes);
        appendFrame(sum / float(channels));
    }
    m_partialFrame.remove(0, whole);
    return size;
}

void SpeechSampleSink::appendFrame(float value)
{
    auto store = [this](float v) {
        // Clamping keeps louder input from overflowing 16 bits; full scale becomes 32767 or
        // -32767.
        const float scaled = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
        m_samples.push_back(qint16(std::lround(scaled)));
    };
    const int rate = m_format.sampleRate();
    if (rate == SpeechRecognizer::kSampleRate) {
        store(value);
        return;
    }
    // Output sample k sits at input position k * rate / 16000; each lies
    // between the previous frame (index n - 1) and this one (index n).
    const qint64 n = m_inputFrames++;
    const double step = double(rate) / SpeechRecognizer::kSampleRate;
    // One input frame may give no output or several. At 48000 Hz the step is 3, so frames 0, 3 and
    // 6 each give one sample; at 8000 Hz it is 0.5, so frame 1 gives those at 0.5 and 1.
    while (m_nextOutput <= double(n)) {
        // Frame 0 has no predecessor, so its own value is taken whole.
        const double fraction = n == 0 ? 1.0 : m_nextOutput - double(n - 1);
        store(float(m_previous + (value - m_previous) * fraction));
        m_nextOutput += step;
    }
    m_previous = value;
}

MicrophoneInput::MicrophoneInput() = default;
MicrophoneInput::~MicrophoneInput() = default;

void MicrophoneInput::start(SpeechSampleSink& sink)
{
    stop();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        throw std::runtime_error("no microphone is connected to this computer");
    QAudioFormat format;
    format.setSampleRate(SpeechRecognizer::kSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format))
        format = device.preferredFormat();
    auto source = std::make_unique<QAudioSource>(device, format);
    // The sink must be open, and know the format, before the source writes to it.
    sink.begin(format);
    source->start(&sink);
    if (source->error() != QAudio::NoError) {
        source->stop();
        // Closes the sink again and drops whatever had arrived; m_source stays empty, so a later
        // stop() does nothing.
        sink.take();
        throw std::runtime_error(("the microphone \"" + device.description() + "\" could not be opened")
                                     .toStdString());
    }
    m_source = std::move(source);
}

void MicrophoneInput::stop()
{
    if (m_source) {
        m_source->stop();
        m_source.reset();
    }
}
