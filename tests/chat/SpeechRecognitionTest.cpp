/*
 * Runs PocketSphinxRecognizer behind the chat's voice button, with a recorded input in place of
 * the microphone, and checks the resulting state, error text and composer text. One press of
 * toggleVoiceInput() starts a recording and the next one ends it and adds the words. The
 * recognizer has to be set on the view model's speech service before the first press. The other
 * tests cover the ways a start fails: no microphone, no model, and a language without one.
 */
#include "platform/speech/PocketSphinxRecognizer.h"

#include "ChatTestSupport.h"
#include "SpeechAudioFixture.h"
#include "TestRegistry.h"

#include <QAudioDevice>
#include <QMediaDevices>

using namespace Qt::StringLiterals;

// Dictation with the real recognizer: generated speech goes in where the
// microphone's sound goes and comes out as words in the composer.
class SpeechRecognitionTest : public QObject {
    Q_OBJECT

    static std::shared_ptr<PocketSphinxRecognizer> speaking(const SpeechAudio::Recording& recording,
                                                            RecordedSpeechInput** input = nullptr)
    {
        // The recognizer takes ownership of the input. The plain pointer is taken before the move
        // and stays good only while the recognizer lives, which the speech service sees to in
        // these tests.
        auto owned = std::make_unique<RecordedSpeechInput>(recording);
        if (input)
            *input = owned.get();
        return std::make_shared<PocketSphinxRecognizer>(std::move(owned));
    }

private slots:
    // Whatever format the sound card delivers arrives as 16 kHz mono.
    void aSpokenSentenceBecomesItsWords_data()
    {
        QTest::addColumn<QStringList>("soxOptions");
        // Each row is what sox is told to produce: rate, channels and bits per sample, with float
        // samples asked for by name in the last one.
        QTest::newRow("16 kHz mono") << QStringList{u"-r"_s, u"16000"_s, u"-c"_s, u"1"_s, u"-b"_s, u"16"_s};
        QTest::newRow("48 kHz stereo") << QStringList{u"-r"_s, u"48000"_s, u"-c"_s, u"2"_s, u"-b"_s, u"16"_s};
        QTest::newRow("44.1 kHz float") << QStringList{u"-r"_s, u"44100"_s, u"-c"_s, u"1"_s, u"-e"_s,
                                                       u"floating-point"_s, u"-b"_s, u"32"_s};
    }

    void aSpokenSentenceBecomesItsWords()
    {
        QFETCH(QStringList, soxOptions);
        QTemporaryDir folder;
        const auto recording = SpeechAudio::spoken(folder.path(), u"good morning everyone"_s, soxOptions);
        // A missing tool fails the test instead of skipping it, so a machine without them cannot
        // pass unnoticed.
        if (!recording)
            QFAIL("espeak-ng and sox make the spoken sentence (scripts/install-deps installs them)");
        ChatFixture chat;
        RecordedSpeechInput* input = nullptr;
        chat.vm->speechService().setRecognizer(speaking(*recording, &input));

        // RecordedSpeechInput writes its whole recording inside start(), so no waiting for sound
        // is needed between the two presses.
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"recording"_s);
        // Text entered while recording has to survive: the words are added after "Note:" with one
        // space between.
        chat.vm->setInputText(u"Note:"_s);
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"ready"_s);
        // The recogniser is not sure of espeak's first word in every format
        // ("good" or "oh"); the rest it always hears.
        const QString text = chat.vm->inputText();
        // Both "Note: good morning everyone" and "Note: oh morning everyone" pass.
        QVERIFY2(text.startsWith(u"Note: "_s) && text.endsWith(u" morning everyone"_s), qPrintable(text));
        QCOMPARE(input->stops, 1);
    }

    void withoutAMicrophoneTheButtonSaysSo()
    {
        // scripts/test leaves no sound server reachable.
        QVERIFY2(QMediaDevices::audioInputs().isEmpty(), "the tests run without a sound server");
        ChatFixture chat;
        chat.vm->speechService().setRecognizer(std::make_shared<PocketSphinxRecognizer>());
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"error"_s);
        QCOMPARE(chat.vm->speechService().errorText(),
                 u"Failed to start recording: no microphone is connected to this computer"_s);
        // The next press loads again and ends the same way: nothing waits.
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"error"_s);
    }

    void aMissingModelIsAnError()
    {
        QTemporaryDir folder;
        ChatFixture chat;
        // The temporary folder is empty, so the "en-us" path inside it does not exist. The
        // recording can be empty too, as the failure comes from loading the model.
        chat.vm->speechService().setRecognizer(
            std::make_shared<PocketSphinxRecognizer>(std::make_unique<RecordedSpeechInput>(SpeechAudio::Recording{}),
                                                     folder.filePath(u"en-us"_s)));
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"error"_s);
        const QString message = chat.vm->errorMessage().value_or(QString());
        // Only the start is compared; what follows the bracket is left open.
        QVERIFY2(message.startsWith(u"Failed to load speech model: the US English speech model is not installed ("_s),
                 qPrintable(message));
    }

    // Only the US English model exists here: Chinese says so before the
    // microphone opens.
    void chineseIsNotAvailable()
    {
        ChatFixture chat;
        chat.settings.store.editSettings([](TovimbleSettings& s) { s.whisperLanguage = u"zh"_s; });
        // Made anew after the language is changed, so the recognizer must be set after this, on
        // the new view model's service.
        chat.makeViewModel();
        RecordedSpeechInput* input = nullptr;
        chat.vm->speechService().setRecognizer(speaking(SpeechAudio::Recording{}, &input));
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"error"_s);
        QCOMPARE(chat.vm->speechService().errorText(),
                 u"Chinese speech recognition is not available on this computer: only the US English speech model "
                 u"is installed. Set the speech language to English in Settings."_s);
        // The input counts its starts, so zero shows that the refusal came before any sound was
        // asked for.
        QCOMPARE(input->starts, 0);
    }
};

TOVIMBLE_TEST(SpeechRecognitionTest)
#include "SpeechRecognitionTest.moc"
