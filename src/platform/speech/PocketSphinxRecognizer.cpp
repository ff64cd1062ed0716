/*
 * Records speech through an audio input and turns it into text with a PocketSphinx decoder.
 * loadModel() must have succeeded before transcribe(); recording needs no model. Loading and
 * decoding run on worker threads that report failures as strings, which the awaiting coroutines
 * turn into exceptions. The decoder is shared between the recognizer and the decodes under way,
 * and its mutex lets them through one at a time.
 */
#include "platform/speech/PocketSphinxRecognizer.h"

#include "core/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <pocketsphinx.h>

#include <mutex>
#include <stdexcept>

using namespace Qt::StringLiterals;

// One loaded model. A decoder takes one utterance at a time.
struct PocketSphinxRecognizer::Decoder {
    ps_decoder_t* ps = nullptr;
    std::mutex lock;

    ~Decoder()
    {
        // Still null when ps_init failed.
        if (ps)
            ps_free(ps);
    }
};

namespace {

struct SphinxLoadResult {
    std::shared_ptr<PocketSphinxRecognizer::Decoder> decoder;
    QString failure;
};

struct SphinxDecodeResult {
    QString text;
    QString failure;
};

} // namespace

QString PocketSphinxRecognizer::defaultModelFolder()
{
    return u"/usr/share/pocketsphinx/model/en-us"_s;
}

PocketSphinxRecognizer::PocketSphinxRecognizer(std::unique_ptr<SpeechAudioInput> input, QString modelFolder)
    : m_input(input ? std::move(input) : std::make_unique<MicrophoneInput>()),
      m_modelFolder(std::move(modelFolder))
{
}

PocketSphinxRecognizer::~PocketSphinxRecognizer()
{
    // m_sink is declared after m_input and so destroyed before it; capture must end here, or the
    // input could write into a destroyed sink.
    if (m_recording)
        m_input->stop();
}

QCoro::Task<void> PocketSphinxRecognizer::loadModel(QString modelName, std::function<void(double)>)
{
    // The model's parts are checked before any work starts, so that a missing package gives a
    // message naming the folder. modelName is only logged and does not choose a model.
    const QDir folder(m_modelFolder);
    const QString acoustic = folder.filePath(u"en-us"_s);
    const QString language = folder.filePath(u"en-us.lm.bin"_s);
    const QString dictionary = folder.filePath(u"cmudict-en-us.dict"_s);
    if (!QFileInfo(acoustic).isDir() || !QFileInfo(language).isFile() || !QFileInfo(dictionary).isFile())
        throw std::runtime_error(("the US English speech model is not installed (" + m_modelFolder
                                  + " is missing or incomplete; Debian package pocketsphinx-en-us)")
                                     .toStdString());
    qCInfo(lcSpeech, "Speech model %s is served by the US English PocketSphinx model in %s", qPrintable(modelName),
           qPrintable(m_modelFolder));

    // The worker gets copies of the paths and touches no member of the recognizer.
    QFuture<SphinxLoadResult> loading = QtConcurrent::run([acoustic, language, dictionary] {
        const QByteArray a = QFile::encodeName(acoustic);
        const QByteArray l = QFile::encodeName(language);
        const QByteArray d = QFile::encodeName(dictionary);
        // The engine's own log goes nowhere: it is long and names nothing
        // the user said, but it is noise on the console.
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", a.constData(), "-lm", l.constData(),
                                       "-dict", d.constData(), "-logfn", "/dev/null", nullptr);
        if (!config)
            return SphinxLoadResult{nullptr, u"the speech model's settings were refused"_s};
        auto decoder = std::make_shared<Decoder>();
        decoder->ps = ps_init(config);
        cmd_ln_free_r(config);  // the decoder keeps its own reference
        if (!decoder->ps)
            return SphinxLoadResult{nullptr, u"the speech model in "_s + QFileInfo(acoustic).path() + u" could not be read"_s};
        return SphinxLoadResult{decoder, {}};
    });
    SphinxLoadResult result = co_await loading;
    if (!result.decoder)
        throw std::runtime_error(result.failure.toStdString());
    // Replaced only after a successful load, so a failed one leaves the earlier model usable. A
    // decode still running keeps the old decoder alive through its own pointer.
    m_decoder = std::move(result.decoder);
}

bool PocketSphinxRecognizer::supportsLanguage(const std::optional<QString>& language) const
{
    // No language counts as English here. Case and outer spaces are ignored, so " EN " passes, but
    // "en-US" does not.
    return !language || language->trimmed().compare(u"en"_s, Qt::CaseInsensitive) == 0;
}

void PocketSphinxRecognizer::startRecording()
{
    if (m_recording)
        m_input->stop();
    // Cleared before start(), which may throw; the flag must not claim a recording that never
    // began.
    m_recording = false;
    m_input->start(m_sink);
    m_recording = true;
}

std::vector<qint16> PocketSphinxRecognizer::stopRecording()
{
    if (m_recording)
        m_input->stop();
    m_recording = false;
    // The sink is emptied by this, so a second call without a new recording returns no samples.
    return m_sink.take();
}

QCoro::Task<QStringList> PocketSphinxRecognizer::transcribe(std::vector<qint16> samples,
                                                           std::optional<QString> language)
{
    if (!supportsLanguage(language))
        throw std::runtime_error("only English speech can be recognised on this computer");
    // This copy keeps the decoder alive on the worker even if loadModel() replaces m_decoder
    // meanwhile.
    const std::shared_ptr<Decoder> decoder = m_decoder;
    if (!decoder)
        throw std::runtime_error("no speech model is loaded");
    QFuture<SphinxDecodeResult> decoding = QtConcurrent::run([decoder, samples = std::move(samples)] {
        // Held for the whole utterance, including the reading of the result; a second
        // transcription waits on its worker thread.
        const std::lock_guard guard(decoder->lock);
        if (ps_start_utt(decoder->ps) < 0)
            return SphinxDecodeResult{{}, u"the recogniser could not start"_s};
        // The whole recording in one call, as one utterance.
        if (ps_process_raw(decoder->ps, samples.data(), samples.size(), FALSE, TRUE) < 0) {
            // The utterance is closed on failure too, since the decoder must leave it before
            // ps_start_utt can begin another.
            ps_end_utt(decoder->ps);
            return SphinxDecodeResult{{}, u"the recording could not be decoded"_s};
        }
        ps_end_utt(decoder->ps);
        int32 score = 0;
        const char* hypothesis = ps_get_hyp(decoder->ps, &score);
        // The text belongs to the decoder, so it is copied while the lock is held. A null
        // hypothesis becomes empty text, not a failure.
        return SphinxDecodeResult{hypothesis ? QString::fromUtf8(hypothesis) : QString(), {}};
    });
    SphinxDecodeResult result = co_await decoding;
    if (!result.failure.isEmpty())
        throw std::runtime_error(result.failure.toStdString());
    // One recording gives at most one segment; when nothing was recognised the list is empty
    // rather than holding an empty string.
    co_return result.text.isEmpty() ? QStringList() : QStringList{result.text};
}
