#pragma once

#include "platform/speech/SpeechAudioInput.h"

#include <QAudioFormat>
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <optional>

// Sound for the speech tests: a sentence spoken by espeak-ng and converted
// by sox, fed to the recognizer through the sink the microphone writes to.
namespace SpeechAudio {

struct Recording {
    QAudioFormat format;
    QByteArray pcm;
};

inline bool run(const QString& program, const QStringList& arguments)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return false;
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The PCM data and format of a canonical WAV file (sox's output).
inline std::optional<Recording> readWav(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return std::nullopt;
    Recording recording;
    bool haveFormat = false;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        const char* body = bytes.constData() + at + 8;
        if (id == "fmt ") {
            const quint16 tag = qFromLittleEndian<quint16>(body);
            const quint16 bits = qFromLittleEndian<quint16>(body + 14);
            recording.format.setChannelCount(qFromLittleEndian<quint16>(body + 2));
            recording.format.setSampleRate(int(qFromLittleEndian<quint32>(body + 4)));
            recording.format.setSampleFormat(tag == 3 ? QAudioFormat::Float
                                             : bits == 8 ? QAudioFormat::UInt8
                                             : bits == 32 ? QAudioFormat::Int32
                                                          : QAudioFormat::Int16);
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            recording.pcm = bytes.mid(at + 8, size);
            return recording;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// `sentence` spoken, then converted by sox with `soxOptions` (say
// "-r 16000 -c 1 -b 16"); none when either tool is missing.
inline std::optional<Recording> spoken(const QString& folder, const QString& sentence, const QStringList& soxOptions)
{
    const QString voice = folder + QStringLiteral("/voice.wav");
    const QString converted = folder + QStringLiteral("/converted.wav");
    QFile::remove(converted);
    if (!run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                                           QStringLiteral("150"), QStringLiteral("-w"), voice, sentence}))
        return std::nullopt;
    // A little silence around the words, as a person leaves.
    if (!run(QStringLiteral("sox"), QStringList{voice} + soxOptions
                                        + QStringList{converted, QStringLiteral("pad"), QStringLiteral("0.3"),
                                                      QStringLiteral("0.3")}))
        return std::nullopt;
    return readWav(converted);
}

} // namespace SpeechAudio

// Plays a recording into the sink when started, in the small blocks a
// sound card delivers, as the microphone would; or refuses to start.
class RecordedSpeechInput : public SpeechAudioInput {
public:
    explicit RecordedSpeechInput(SpeechAudio::Recording recording) : m_recording(std::move(recording)) {}

    void start(SpeechSampleSink& sink) override
    {
        ++starts;
        sink.begin(m_recording.format);
        const qsizetype block = qsizetype(m_recording.format.bytesForDuration(20000)) + 1;  // 20 ms, uneven
        for (qsizetype at = 0; at < m_recording.pcm.size(); at += block)
            sink.write(m_recording.pcm.mid(at, block));
    }
    void stop() override { ++stops; }

    int starts = 0;
    int stops = 0;

private:
    SpeechAudio::Recording m_recording;
};
