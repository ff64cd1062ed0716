#include "chat/SpeechToTextService.h"

#include "chat/SpeechRecognizer.h"
#include "core/Logging.h"
#include "settings/SettingsEnumerations.h"

#include <QPointer>

using namespace Qt::StringLiterals;

SpeechToTextService::SpeechToTextService(QString modelName, std::optional<QString> language,
                                         std::shared_ptr<SpeechRecognizer> recognizer, QObject* parent)
    : QObject(parent),
      m_modelName(std::move(modelName)),
      m_language(std::move(language)),
      m_recognizer(std::move(recognizer))
{
}

SpeechToTextService::~SpeechToTextService() = default;

bool SpeechToTextService::isSupportedLanguage(const QString& language)
{
    return isSupportedSpeechLanguage(language);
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

void SpeechToTextService::setState(State state, QString errorText)
{
    if (m_state == state && m_errorText == errorText)
        return;
    m_state = state;
    m_errorText = std::move(errorText);
    emit stateChanged();
}

QCoro::Task<void> SpeechToTextService::loadModel()
{
    const std::shared_ptr<SpeechRecognizer> recognizer = m_recognizer;
    if (!recognizer) {
        setState(State::error, QString::fromUtf8(kNoRecognizerText));
        co_return;
    }
    QPointer<SpeechToTextService> self(this);
    setState(State::loading);
    QString failure;
    try {
        QCoro::Task<void> loading = recognizer->loadModel(m_modelName);
        co_await loading;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (failure.isEmpty())
        setState(State::ready);
    else
        setState(State::error, failure);
}

QCoro::Task<void> SpeechToTextService::startRecording()
{
    const std::shared_ptr<SpeechRecognizer> recognizer = m_recognizer;
    if (!recognizer || m_state != State::ready)
        co_return;
    QPointer<SpeechToTextService> self(this);
    QString failure;
    try {
        QCoro::Task<void> starting = recognizer->startRecording();
        co_await starting;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (failure.isEmpty())
        setState(State::recording);
    else
        setState(State::error, failure);
}

QCoro::Task<QString> SpeechToTextService::stopAndTranscribe()
{
    const std::shared_ptr<SpeechRecognizer> recognizer = m_recognizer;
    if (!recognizer || m_state != State::recording)
        co_return QString();
    QPointer<SpeechToTextService> self(this);
    setState(State::transcribing);
    QString transcript;
    QString failure;
    try {
        QCoro::Task<QString> transcribing = recognizer->stopAndTranscribe(m_language);
        transcript = co_await transcribing;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return QString();
    if (failure.isEmpty()) {
        setState(State::ready);
    } else {
        setState(State::error, failure);
        transcript.clear();
    }
    co_return transcript.trimmed();
}

void SpeechToTextService::adaptLanguage(const QString& replyText)
{
    qsizetype chinese = 0;
    qsizetype letters = 0;
    for (const QChar c : replyText) {
        if (c.script() == QChar::Script_Han)
            ++chinese;
        if (c.isLetter())
            ++letters;
    }
    const QString language = letters > 0 && chinese * 2 >= letters ? u"zh"_s : u"en"_s;
    if (m_language == language)
        return;
    m_language = language;
    qCInfo(lcSpeech, "SpeechToTextService: dictation language follows the reply: %s", qPrintable(language));
}
