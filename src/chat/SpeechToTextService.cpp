/*
 * Runs dictation as a state machine over a swappable speech engine: idle, loading, ready,
 * recording, transcribing and back to ready, with error as the way out of a failed step. The
 * caller must load a model before it can record, and each coroutine returns without effect when
 * called in the wrong state. State changes go through setState, which also owns the error text and
 * load progress. The language is either fixed by the constructor or follows the agent's replies.
 */
#include "chat/SpeechToTextService.h"

#include "core/Logging.h"
#include "core/Text.h"
#include "platform/speech/SpeechRecognizer.h"
#include "settings/SettingsEnumerations.h"

#include <QPointer>

#include <exception>

using namespace Qt::StringLiterals;

namespace {

QString unavailableLanguageText(const QString& language)
{
    // Only the lookup uses the cleaned code, so " ZH " reads as Chinese; any other language is
    // quoted exactly as it was given.
    const QString code = trimmedBlanks(language).toString().toLower();
    const QString name = code == u"zh"_s ? u"Chinese"_s : u"'"_s + language + u"'"_s;
    return name + u" speech recognition is not available on this computer: only the US English speech model is "
                  u"installed. Set the speech language to English in Settings."_s;
}

} // namespace

SpeechToTextService::SpeechToTextService(QString modelName, std::optional<QString> language,
                                         std::shared_ptr<SpeechRecognizer> recognizer, QObject* parent)
    : QObject(parent),
      m_modelName(std::move(modelName)),
      m_recognizer(std::move(recognizer))
{
    // A refused or blank language leaves m_language empty. An accepted one is stored as given, not
    // lowercased or trimmed.
    if (language && isSupportedLanguage(*language) && !trimmedBlanks(*language).isEmpty())
        m_language = std::move(language);
    // Decided once, here: adaptLanguageToAgentOutput later fills m_language, so its being set no
    // longer tells whether the user chose it.
    m_followsReplies = !m_language;
}

SpeechToTextService::~SpeechToTextService() = default;

bool SpeechToTextService::isSupportedLanguage(const QString& language)
{
    return isSupportedSpeechLanguage(language);
}

QString SpeechToTextService::resolveModelName(const QString& modelName)
{
    const QString name = trimmedBlanks(modelName).toString();
    if (name.isEmpty())
        return u"openai_whisper-small"_s;
    // Full names of either family pass unchanged; otherwise "base" becomes "openai_whisper-base".
    if (name.startsWith(u"openai_whisper-"_s) || name.startsWith(u"distil-whisper"_s))
        return name;
    return u"openai_whisper-"_s + name;
}

QString SpeechToTextService::detectTextLanguage(const QString& text)
{
    // Whole code points are counted, so a character outside the 16-bit range counts once. Digits,
    // spaces and ordinary punctuation count in neither total. With 20 letters, 3 CJK ones compare
    // 300 > 300 and give English, while 4 compare 400 > 300 and give Chinese. Text without letters
    // is English.
    qsizetype letters = 0;
    qsizetype cjk = 0;
    for (const char32_t c : text.toUcs4()) {
        // Besides ideographs, this takes in CJK punctuation and full-width forms, which are
        // therefore counted as letters too.
        const bool isCjk = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)
                           || (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x3000 && c <= 0x303F)
                           || (c >= 0xFF00 && c <= 0xFFEF);
        if (isCjk) {
            ++cjk;
            ++letters;
        } else if (QChar::isLetter(c) || QChar::isMark(c) || QChar::category(c) == QChar::Number_Letter) {
            ++letters;
        }
    }
    // More than 15%, compared in whole numbers: exactly 15% stays English.
    return letters > 0 && cjk * 100 > letters * 15 ? u"zh-CN"_s : u"en-US"_s;
}

QString SpeechToTextService::stateText() const
{
    switch (m_state) {
    case State::idle: return u"idle"_s;
    case State::loading: return u"loading"_s;
    case State::ready: return u"ready"_s;
    case State::recording: return u"recording"_s;
    case State::transcribing: return u"transcribing"_s;
    case State::error: return u"error"_s;
    }
    return u"idle"_s;
}

void SpeechToTextService::setRecognizer(std::shared_ptr<SpeechRecognizer> recognizer)
{
    // Being loaded belongs to the engine, not the service: after a swap, recording and
    // transcribing do nothing until a load succeeds on the new one.
    m_recognizer = std::move(recognizer);
    m_modelLoaded = false;
}

void SpeechToTextService::setState(State state, QString errorText, std::optional<double> progress)
{
    // Repeating the same state, text and progress emits nothing. Since the text and progress
    // default to empty, a plain change of state also clears an old error and the load fraction.
    if (m_state == state && m_errorText == errorText && m_loadProgress == progress)
        return;
    m_state = state;
    m_errorText = std::move(errorText);
    m_loadProgress = progress;
    emit stateChanged();
}

void SpeechToTextService::fail(QString message)
{
    qCCritical(lcSpeech, "%s", qPrintable(message));
    setState(State::error, std::move(message));
}

QCoro::Task<void> SpeechToTextService::loadModel()
{
    if (m_state != State::idle && m_state != State::error)
        co_return;
    // A copy of its own keeps this engine alive across the await, even if setRecognizer replaces
    // the member meanwhile.
    const std::shared_ptr<SpeechRecognizer> recognizer = m_recognizer;
    if (!recognizer) {
        fail(QString::fromUtf8(kNoRecognizerText));
        co_return;
    }
    QPointer<SpeechToTextService> self(this);
    // The first load is number 1, so the initial m_cancelledLoad of 0 matches no load.
    const quint64 load = ++m_loadNumber;
    setState(State::loading);
    const QString resolved = resolveModelName(m_modelName);
    qCInfo(lcSpeech, "Loading speech model %s", qPrintable(resolved));

    // Reports may come from any thread; each reaches the state on ours, and
    // only while this load is still running.
    auto progress = [self, load](double fraction) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, load, fraction] {
                // Checked when the queued call runs, not when it was posted: a late report must
                // not turn ready back into loading, nor show its fraction on a newer or cancelled
                // load.
                if (self && self->m_state == State::loading && self->m_loadNumber == load
                    && self->m_cancelledLoad != load)
                    self->setState(State::loading, {}, fraction);
            },
            Qt::QueuedConnection);
    };
    QString failure;
    try {
        QCoro::Task<void> loading = recognizer->loadModel(resolved, progress);
        co_await loading;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // The service may have been destroyed during the await, so this comes before any member is
    // touched.
    if (!self)
        co_return;
    // Tested before the failure, so a cancelled load that also threw ends in idle rather than
    // error.
    if (m_cancelledLoad == load) {
        // A cancelled load leaves the engine as it was before.
        if (m_state == State::loading)
            setState(State::idle);
        qCInfo(lcSpeech, "Model load cancelled");
        co_return;
    }
    if (!failure.isEmpty()) {
        fail(u"Failed to load speech model: "_s + failure);
        co_return;
    }
    // Set before the state, so a listener that reacts to ready by recording finds the model
    // loaded.
    m_modelLoaded = true;
    setState(State::ready);
    qCInfo(lcSpeech, "Speech model %s loaded successfully", qPrintable(resolved));
}

void SpeechToTextService::cancelLoad()
{
    // Only notes the number; the engine is not interrupted. The state stays loading until
    // loadModel resumes and sees the match, and a later load has a different number.
    if (m_state == State::loading)
        m_cancelledLoad = m_loadNumber;
}

QCoro::Task<void> SpeechToTextService::startRecording()
{
    const std::shared_ptr<SpeechRecognizer> recognizer = m_recognizer;
    if (!recognizer || !m_modelLoaded || m_state != State::ready)
        co_return;
    if (!recognizer->supportsLanguage(m_language)) {
        fail(unavailableLanguageText(*m_language));
        co_return;
    }
    try {
        recognizer->startRecording();
    } catch (const std::exception& error) {
        // Recording starts only from ready, so after this error loadModel has to run again before
        // another attempt.
        fail(u"Failed to start recording: "_s + QString::fromUtf8(error.what()));
        co_return;
    }
    setState(State::recording);
    qCInfo(lcSpeech, "Recording started");
}

QCoro::Task<QString> SpeechToTextService::stopRecordingAndTranscribe()
{
    const std::shared_ptr<SpeechRecognizer> recognizer = m_recognizer;
    if (!recognizer || !m_modelLoaded || m_state != State::recording)
        co_return QString();
    std::vector<qint16> samples = recognizer->stopRecording();
    qCInfo(lcSpeech, "Recording stopped");
    // 7999 samples are dropped and 8000 are transcribed. A short recording is no error: the
    // service is ready for the next one.
    if (qsizetype(samples.size()) < kMinimumSamples) {
        qCCritical(lcSpeech, "Recording too short (%lld samples), skipping transcription",
                   static_cast<long long>(samples.size()));
        setState(State::ready);
        co_return QString();
    }
    QPointer<SpeechToTextService> self(this);
    // Set before the await, so a second stop during transcription returns an empty text at once.
    setState(State::transcribing);
    QStringList segments;
    QString failure;
    try {
        QCoro::Task<QStringList> transcribing = recognizer->transcribe(std::move(samples), m_language);
        segments = co_await transcribing;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return QString();
    if (!failure.isEmpty()) {
        fail(u"Transcription failed: "_s + failure);
        co_return QString();
    }
    // Blank segments are dropped so they leave no double spaces: " Hello ", "" and "world" become
    // "Hello world".
    QStringList words;
    for (const QString& segment : segments) {
        if (const QString trimmed = segment.trimmed(); !trimmed.isEmpty())
            words.append(trimmed);
    }
    const QString text = words.join(u' ');
    // The length only: what was said stays out of the log (incognito
    // chats included).
    qCInfo(lcSpeech, "Transcription complete: %lld characters", static_cast<long long>(text.size()));
    setState(State::ready);
    co_return text;
}

void SpeechToTextService::clearError()
{
    // The loaded flag is kept, but recording still needs a new loadModel to reach ready.
    if (m_state == State::error)
        setState(State::idle);
}

void SpeechToTextService::adaptLanguageToAgentOutput(const QString& replyText)
{
    // A language the user chose stays chosen.
    if (!m_followsReplies)
        return;
    // Only the prefix of the detected "zh-CN" or "en-US" matters; the short code is what gets
    // stored. A reply without letters selects "en".
    const bool chinese = detectTextLanguage(replyText).startsWith(u"zh"_s);
    const std::optional<QString> before = m_language;
    m_language = chinese ? u"zh"_s : u"en"_s;
    validateLanguage();
    qCInfo(lcSpeech, chinese ? "STT language switched to Chinese based on agent output"
                             : "STT language switched to English based on agent output");
    // Compared with the value before, so a run of replies in one language signals once.
    if (m_language != before)
        emit languageChanged();
}

void SpeechToTextService::validateLanguage()
{
    // No language means detection, which needs no check.
    if (!m_language || isSupportedLanguage(*m_language))
        return;
    qCCritical(lcSpeech, "Unsupported STT language '%s' — resetting to auto-detect (EN/ZH only)",
               qPrintable(*m_language));
    m_language.reset();
    emit languageChanged();
}
