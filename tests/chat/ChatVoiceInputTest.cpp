#include "chat/SpeechRecognizer.h"

#include "ChatTestSupport.h"
#include "TestRegistry.h"

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

class FakeRecognizer : public SpeechRecognizer {
public:
    QCoro::Task<void> loadModel(QString modelName) override
    {
        loaded.append(modelName);
        if (!loadFailure.isEmpty())
            throw std::runtime_error(loadFailure.toStdString());
        co_return;
    }
    QCoro::Task<void> startRecording() override
    {
        ++recordings;
        co_return;
    }
    QCoro::Task<QString> stopAndTranscribe(std::optional<QString> language) override
    {
        languages.append(language.value_or(u"auto"_s));
        co_return transcript;
    }

    QString loadFailure;
    QString transcript = u"world"_s;
    QStringList loaded;
    QStringList languages;
    int recordings = 0;
};

} // namespace

// The microphone button fills the composer by dictation, and dictation
// follows the language of the agent's replies.
class ChatVoiceInputTest : public QObject {
    Q_OBJECT

private slots:
    void withoutARecognizerTheComposerSaysWhy()
    {
        ChatFixture chat;
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"error"_s);
        QCOMPARE(chat.vm->errorMessage(), QString::fromUtf8(SpeechToTextService::kNoRecognizerText));
    }

    void aModelThatFailsToLoadShowsItsMessage()
    {
        ChatFixture chat;
        auto recognizer = std::make_shared<FakeRecognizer>();
        recognizer->loadFailure = u"The speech model could not be read"_s;
        chat.vm->speechService().setRecognizer(recognizer);
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->errorMessage(), u"The speech model could not be read"_s);
        QCOMPARE(recognizer->recordings, 0);
    }

    void dictationAppendsToTheComposer_data()
    {
        QTest::addColumn<QString>("composer");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty composer") << QString() << u"world"_s << u"world"_s;
        QTest::newRow("after text") << u"Hello"_s << u"world"_s << u"Hello world"_s;
        QTest::newRow("nothing understood") << u"Hello"_s << QString() << u"Hello"_s;
    }

    void dictationAppendsToTheComposer()
    {
        QFETCH(QString, composer);
        QFETCH(QString, transcript);
        QFETCH(QString, expected);
        ChatFixture chat;
        auto recognizer = std::make_shared<FakeRecognizer>();
        recognizer->transcript = transcript;
        chat.vm->speechService().setRecognizer(recognizer);
        QSignalSpy states(chat.vm.get(), &ChatViewModel::speechStateChanged);

        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"recording"_s);
        QCOMPARE(recognizer->loaded, QStringList{u"small"_s});
        chat.vm->setInputText(composer);
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->inputText(), expected);
        QCOMPARE(chat.vm->speechState(), u"ready"_s);
        QCOMPARE(recognizer->languages, QStringList{u"auto"_s});
        QVERIFY(states.size() >= 4);  // loading, ready, recording, transcribing, ready

        // Ready: the next press records again without loading.
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(recognizer->recordings, 2);
        QCOMPARE(recognizer->loaded.size(), 1);
    }

    void dictationFollowsTheLanguageOfTheReply()
    {
        ChatFixture chat;
        QCOMPARE(chat.vm->speechService().language(), std::nullopt);
        chat.server.enqueue(chat.answer({u"你好，我可以帮你安排行程。"_s}));
        chat.type(u"Plan my trip to Beijing"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->speechService().language(), u"zh"_s);

        chat.server.enqueue(chat.answer({u"Sure, here is the plan."_s}));
        chat.type(u"In English please"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->speechService().language(), u"en"_s);
    }

    void aConfiguredLanguageIsPassedUnchanged()
    {
        ChatFixture chat;
        chat.settings.store.editSettings([](TovimbleSettings& s) { s.whisperLanguage = u"zh"_s; });
        chat.makeViewModel();
        QCOMPARE(chat.vm->speechService().language(), u"zh"_s);
    }
};

TOVIMBLE_TEST(ChatVoiceInputTest)
#include "ChatVoiceInputTest.moc"
