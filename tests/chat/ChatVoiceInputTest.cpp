/*
 * Checks dictation from the microphone button to the composer's text, and the capsule and buttons
 * that show its progress. FakeRecognizer stands in for the speech engine behind
 * SpeechToTextService, and a LoadGate can hold its load or its transcription so that the states in
 * between can be seen. One press of toggleVoiceInput() loads the model if needed and starts
 * recording; the next stops, transcribes and appends. ChatVoiceInputTest works on the view model
 * and the service, while VoiceControlHUDViewTest looks at the same steps in ChatView.qml.
 */
#include "platform/speech/SpeechRecognizer.h"

#include "ChatTestSupport.h"
#include "LogCapture.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <qcoro/qcorosignal.h>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// Holds a load until it is opened.
class LoadGate : public QObject {
    Q_OBJECT
signals:
    // A signal is not remembered: a wait that begins after it was emitted would never end. The
    // tests therefore emit it only once they have seen that the recognizer is waiting.
    void opened();
};

// Records what it was asked to do and answers from its fields, which a test may change between
// presses. It touches no microphone and no model.
class FakeRecognizer : public SpeechRecognizer {
public:
    // Notes the name first, so even a load that fails or is cancelled is counted in loaded. With a
    // gate it reports progress once and then waits; the failure is looked at after the wait and
    // reaches the caller as the task's exception.
    QCoro::Task<void> loadModel(QString modelName, std::function<void(double)> progress) override
    {
        loaded.append(modelName);
        reportProgress = progress;
        if (gate) {
            progress(0.427);
            co_await qCoro(gate, &LoadGate::opened);
        }
        if (!loadFailure.isEmpty())
            throw std::runtime_error(loadFailure.toStdString());
    }
    bool supportsLanguage(const std::optional<QString>&) const override { return true; }
    void startRecording() override { ++recordings; }
    // The samples are silence, since only their number matters to the tests.
    std::vector<qint16> stopRecording() override { return std::vector<qint16>(sampleCount, 0); }
    // Length and language are recorded before the gate, so a test can read them while the
    // transcription is still held. The segments are read after it.
    QCoro::Task<QStringList> transcribe(std::vector<qint16> samples, std::optional<QString> language) override
    {
        transcribed.append(qsizetype(samples.size()));
        // No language means automatic detection, and it is recorded as "auto" to tell it from a
        // fixed one.
        languages.append(language.value_or(u"auto"_s));
        if (transcribeGate)
            co_await qCoro(transcribeGate, &LoadGate::opened);
        co_return segments;
    }

    QString loadFailure;
    // Neither gate is owned. The LoadGate belongs to the test and must live until the coroutine
    // waiting on it has gone on.
    LoadGate* gate = nullptr;
    LoadGate* transcribeGate = nullptr;
    // Kept after the load has ended, so a test can send a report that comes too late.
    std::function<void(double)> reportProgress;
    QStringList segments{u"world"_s};
    // One second of sound, twice the shortest length that is transcribed.
    size_t sampleCount = 16000;
    QStringList loaded;
    QStringList languages;
    QList<qsizetype> transcribed;
    int recordings = 0;
};

} // namespace

// The microphone button fills the composer by dictation, and dictation
// follows the language of the agent's replies.
class ChatVoiceInputTest : public QObject {
    Q_OBJECT

    static std::shared_ptr<FakeRecognizer> install(ChatFixture& chat)
    {
        // The test and the service share the recognizer, so changing its fields or reading its
        // counts later acts on the one in use.
        auto recognizer = std::make_shared<FakeRecognizer>();
        chat.vm->speechService().setRecognizer(recognizer);
        return recognizer;
    }

private slots:
    void withoutARecognizerTheComposerSaysWhy()
    {
        ChatFixture chat;
        // No recognizer was installed, so the press ends in the error state with the service's own
        // text instead of throwing.
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"error"_s);
        QCOMPARE(chat.vm->errorMessage(), QString::fromUtf8(SpeechToTextService::kNoRecognizerText));
    }

    void aModelThatFailsToLoadShowsItsMessage()
    {
        ChatFixture chat;
        auto recognizer = install(chat);
        recognizer->loadFailure = u"the speech model could not be read"_s;
        awaitTask(chat.vm->toggleVoiceInput());
        // The service puts its own words before the exception's message.
        QCOMPARE(chat.vm->errorMessage(), u"Failed to load speech model: the speech model could not be read"_s);
        QCOMPARE(recognizer->recordings, 0);
        // Error: recording refuses; the button recovers by loading again.
        awaitTask(chat.vm->speechService().startRecording());
        QCOMPARE(recognizer->recordings, 0);
        recognizer->loadFailure.clear();
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"recording"_s);
        // One load that failed and one that worked: after an error the button loads again before
        // it records.
        QCOMPARE(recognizer->loaded.size(), 2);
    }

    void dictationAppendsToTheComposer_data()
    {
        QTest::addColumn<QString>("composer");
        QTest::addColumn<QStringList>("segments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty composer") << QString() << QStringList{u"world"_s} << u"world"_s;
        QTest::newRow("after text") << u"Hello"_s << QStringList{u"world"_s} << u"Hello world"_s;
        // Each segment is trimmed, then they are joined with single spaces: " big \\n" and
        // "\\tworld\\n" give "big world", which follows "Hello" after one more space.
        QTest::newRow("segments trimmed and joined")
            << u"Hello"_s << QStringList{u" big \n"_s, u"\tworld\n"_s} << u"Hello big world"_s;
        QTest::newRow("nothing understood") << u"Hello"_s << QStringList{} << u"Hello"_s;
    }

    void dictationAppendsToTheComposer()
    {
        QFETCH(QString, composer);
        QFETCH(QStringList, segments);
        QFETCH(QString, expected);
        ChatFixture chat;
        auto recognizer = install(chat);
        recognizer->segments = segments;
        // Attached before the first press, so it also catches the loading state counted below.
        QSignalSpy states(chat.vm.get(), &ChatViewModel::speechStateChanged);

        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->speechState(), u"recording"_s);
        QCOMPARE(recognizer->loaded, QStringList{u"openai_whisper-small"_s});
        // Set while recording, so the dictated text must be added to what the composer holds at
        // the end, not to what it held when the recording began.
        chat.vm->setInputText(composer);
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->inputText(), expected);
        QCOMPARE(chat.vm->speechState(), u"ready"_s);
        QCOMPARE(recognizer->languages, QStringList{u"auto"_s});
        QCOMPARE(states.size(), 5);  // loading, ready, recording, transcribing, ready

        // Ready: the next press records again without loading.
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(recognizer->recordings, 2);
        QCOMPARE(recognizer->loaded.size(), 1);
    }

    // Half a second (8,000 samples) is the shortest recording transcribed.
    void aTooShortRecordingIsNotTranscribed_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<QString>("expected");
        QTest::newRow("7,999 samples") << 7999 << u"Hello"_s;
        QTest::newRow("8,000 samples") << 8000 << u"Hello world"_s;
    }

    void aTooShortRecordingIsNotTranscribed()
    {
        QFETCH(int, samples);
        QFETCH(QString, expected);
        ChatFixture chat;
        auto recognizer = install(chat);
        recognizer->sampleCount = size_t(samples);
        awaitTask(chat.vm->toggleVoiceInput());
        chat.vm->setInputText(u"Hello"_s);
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->inputText(), expected);
        QCOMPARE(chat.vm->speechState(), u"ready"_s);
        // At 7,999 samples the recognizer is not even called, which shows the recording was
        // dropped beforehand and not merely transcribed to nothing.
        QCOMPARE(recognizer->transcribed.size(), samples >= 8000 ? 1 : 0);
    }

    // What was said never reaches the log; its length does.
    void theTranscriptIsNotLogged()
    {
        ChatFixture chat;
        auto recognizer = install(chat);
        recognizer->segments = {u"my secret plan"_s};
        // Capturing starts before the first press, so the lines from loading and recording are
        // searched for the transcript as well.
        LogCapture log;
        awaitTask(chat.vm->toggleVoiceInput());
        awaitTask(chat.vm->toggleVoiceInput());
        QCOMPARE(chat.vm->inputText(), u"my secret plan"_s);
        const QString speech = u"com.tovimble.app.speech"_s;
        // "my secret plan" has 14 characters with its two spaces, and that number is what the log
        // may say.
        QCOMPARE(log.count(speech, u"Transcription complete: 14 characters"_s), 1);
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(!line.message.contains(u"secret"_s), qPrintable(line.message));
    }

    // The load can be cancelled while it runs; a progress report counts
    // only while it loads.
    void aLoadReportsProgressAndCanBeCancelled()
    {
        ChatFixture chat;
        auto recognizer = install(chat);
        LoadGate gate;
        recognizer->gate = &gate;
        SpeechToTextService& speech = chat.vm->speechService();
        LogCapture log;

        // The task is kept and not awaited, because it cannot finish before the gate opens;
        // awaiting it here would hang.
        QCoro::Task<void> loading = speech.loadModel();
        // Retried because the report is passed on through the event loop and does not arrive
        // within the call.
        QTRY_COMPARE(speech.loadProgressValue(), 0.427);
        QCOMPARE(speech.state(), SpeechToTextService::State::loading);
        // A second load while one runs returns at once.
        awaitTask(speech.loadModel());
        QCOMPARE(recognizer->loaded.size(), 1);
        // Cancelling does not wake the recognizer, which is still held at the gate. Once the gate
        // opens its load ends normally, and the service must then drop the result and go back to
        // idle.
        speech.cancelLoad();
        emit gate.opened();
        awaitTask(std::move(loading));
        QCOMPARE(speech.state(), SpeechToTextService::State::idle);
        QVERIFY(!speech.isModelLoaded());
        QCOMPARE(log.count(u"com.tovimble.app.speech"_s, u"Model load cancelled"_s), 1);

        // Loaded: a late report changes nothing.
        recognizer->gate = nullptr;
        awaitTask(speech.loadModel());
        QCOMPARE(speech.state(), SpeechToTextService::State::ready);
        recognizer->reportProgress(0.9);
        QCoreApplication::sendPostedEvents();  // the report, queued for this thread, arrives
        QCOMPARE(speech.state(), SpeechToTextService::State::ready);
        // Progress exists only while loading; the report of 0.9 must not bring it back.
        QCOMPARE(speech.loadProgress(), std::nullopt);
    }

    void dictationFollowsTheLanguageOfTheReply()
    {
        ChatFixture chat;
        QCOMPARE(chat.vm->speechService().language(), std::nullopt);
        // The question is in English and the reply in Chinese, so the "zh" below can only have
        // come from the reply.
        chat.server.enqueue(chat.answer({u"你好，我可以帮你安排行程。"_s}));
        chat.type(u"Plan my trip to Beijing"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->speechService().language(), u"zh"_s);

        chat.server.enqueue(chat.answer({u"Sure, here is the plan."_s}));
        chat.type(u"In English please"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->speechService().language(), u"en"_s);
    }

    // A language the settings fix stays fixed whatever the replies say.
    void aConfiguredLanguageStays()
    {
        ChatFixture chat;
        chat.settings.store.editSettings([](TovimbleSettings& s) { s.whisperLanguage = u"en"_s; });
        // Built again so the speech service starts with the language from the settings.
        chat.makeViewModel();
        QCOMPARE(chat.vm->speechService().language(), u"en"_s);
        chat.server.enqueue(chat.answer({u"你好，我可以帮你安排行程。"_s}));
        chat.type(u"Plan my trip to Beijing"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->speechService().language(), u"en"_s);
    }

    void languagesAreCheckedAndValidated()
    {
        // Case does not matter and blanks around the code are ignored, the wide U+3000 space
        // included. An empty code is accepted and means automatic.
        for (const QString& accepted : {u"en"_s, u"ZH"_s, u" zh\t"_s, u"\u3000en"_s, QString()})
            QVERIFY2(SpeechToTextService::isSupportedLanguage(accepted), qPrintable(accepted));
        // A region suffix is refused, and so is a line break, which is not counted among the
        // blanks that are trimmed.
        for (const QString& refused : {u"fr"_s, u"zh-CN"_s, u"en\n"_s})
            QVERIFY2(!SpeechToTextService::isSupportedLanguage(refused), qPrintable(refused));

        LogCapture log;
        SpeechToTextService refused(u"small"_s, u"fr"_s);
        // An unsupported language falls back to automatic instead of failing, while a supported
        // one is kept just as it was written, capitals included. Neither is logged.
        QCOMPARE(refused.language(), std::nullopt);
        SpeechToTextService kept(u"small"_s, u"EN"_s);
        QCOMPARE(kept.language(), u"EN"_s);
        QVERIFY(log.lines().isEmpty());
    }

    void modelNamesResolve_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("empty") << QString() << u"openai_whisper-small"_s;
        // Blanks alone count as no name and give the default model.
        QTest::newRow("blanks") << u" \t\u2003"_s << u"openai_whisper-small"_s;
        QTest::newRow("bare, blanks around") << u"  small\t"_s << u"openai_whisper-small"_s;
        QTest::newRow("bare with a dot") << u"tiny.en"_s << u"openai_whisper-tiny.en"_s;
        // A name that already carries a known prefix is left as it is, so no prefix is added
        // twice.
        QTest::newRow("already prefixed") << u"openai_whisper-large-v3"_s << u"openai_whisper-large-v3"_s;
        QTest::newRow("distilled") << u"distil-whisper_distil-large-v3"_s << u"distil-whisper_distil-large-v3"_s;
        // As with languages, a line break is not trimmed, so it stays in the resolved name.
        QTest::newRow("line breaks stay") << u"small\n"_s << u"openai_whisper-small\n"_s;
    }

    void modelNamesResolve()
    {
        QFETCH(QString, name);
        QFETCH(QString, resolved);
        QCOMPARE(SpeechToTextService::resolveModelName(name), resolved);
    }

    void textLanguageIsDetected_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        // Without letters to judge by, the answer is English.
        QTest::newRow("empty") << QString() << u"en-US"_s;
        QTest::newRow("digits and punctuation") << u"12, 34!"_s << u"en-US"_s;
        QTest::newRow("2 CJK of 7") << u"你好 hello"_s << u"zh-CN"_s;
        // Spaces are not counted: 3 Chinese characters and 17 letters make 20, and 3 / 20 is
        // exactly 15%. The share must be above that to count as Chinese, as 2 of 7, about 29%, is
        // in the row before.
        QTest::newRow("3 CJK of 20, exactly 15%") << u"你好吗 abcdefghijklmnopq"_s << u"en-US"_s;
        // Chinese punctuation counts as Chinese text, unlike the Latin punctuation two rows up.
        QTest::newRow("CJK punctuation only") << u"。，！"_s << u"zh-CN"_s;
        // This character takes two UTF-16 units, so it is recognised only if the pair is read as
        // one code point.
        QTest::newRow("beyond the basic plane") << u"\U00020000 abc"_s << u"zh-CN"_s;
    }

    void textLanguageIsDetected()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QCOMPARE(SpeechToTextService::detectTextLanguage(text), language);
    }
};

// The floating capsule over the chat pane while voice input is busy.
class VoiceControlHUDViewTest : public QObject {
    Q_OBJECT

    struct Pane {
        // The chat view in a window of 800 by 600, with its capsule looked up once. The item
        // belongs to the view, so hud is good only as long as the fixture.
        QuickViewFixture fixture;
        QQuickItem* hud;
        explicit Pane(ChatViewModel* vm) : fixture(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(vm)}})
        {
            // Makes the root item follow the window, so that a later resize really narrows the
            // pane.
            fixture.view.setResizeMode(QQuickView::SizeRootObjectToView);
            fixture.view.resize(800, 600);
            hud = fixture.item("voiceHud");
        }
        QString text(const char* name) const { return hud->property(name).toString(); }
        // Gives the clock a chosen moment instead of waiting for it: the tick takes an absolute
        // time, so the wanted milliseconds are added to the recording's start.
        QString clockAfter(double milliseconds) const
        {
            QMetaObject::invokeMethod(hud, "timerTick",
                                      Q_ARG(QVariant, hud->property("recordingStart").toDouble() + milliseconds));
            return text("statusTitle");
        }
    };

private slots:
    void itShowsWhileRecordingAndHidesAfter()
    {
        ChatFixture chat;
        auto recognizer = std::make_shared<FakeRecognizer>();
        recognizer->segments = {u"hello there"_s};
        chat.vm->speechService().setRecognizer(recognizer);
        Pane pane(chat.vm.get());
        QVERIFY(pane.hud);
        QVERIFY(!pane.hud->isVisible());

        awaitTask(chat.vm->toggleVoiceInput());
        QTRY_VERIFY(pane.hud->isVisible());
        QCOMPARE(pane.text("statusSubtitle"), u"Tap mic to stop & transcribe"_s);
        QCOMPARE(pane.text("languageBadge"), u"AUTO"_s);
        QCOMPARE(pane.text("statusTitle"), u"Recording  0:00"_s);
        // Seconds are cut, not rounded: 59.9 s still reads 0:59. Seconds have two digits and
        // minutes as many as they need, so 65 s is 1:05 and 600 s is 10:00.
        QCOMPARE(pane.clockAfter(59900), u"Recording  0:59"_s);
        QCOMPARE(pane.clockAfter(60000), u"Recording  1:00"_s);
        QCOMPARE(pane.clockAfter(65000), u"Recording  1:05"_s);
        QCOMPARE(pane.clockAfter(600000), u"Recording  10:00"_s);

        // The capsule's button stops and transcribes; then it goes away.
        QVERIFY(clickItem(pane.fixture.item("voiceHudMicButton")));
        QTRY_COMPARE(chat.vm->inputText(), u"hello there"_s);
        QTRY_VERIFY(!pane.hud->isVisible());

        // The next recording's clock starts again at 0:00, whatever the
        // last tick said.
        awaitTask(chat.vm->toggleVoiceInput());
        QTRY_VERIFY(pane.hud->isVisible());
        // The last tick was at ten minutes, so a clock that kept its old time would show 10:00
        // here.
        QCOMPARE(pane.text("statusTitle"), u"Recording  0:00"_s);
    }

    // While dictating, the composer's action slot stops and transcribes (the
    // microphone is disabled then), then shows the transcribing orb, then the
    // send button again.
    void theComposerSlotStopsAndTranscribes()
    {
        ChatFixture chat;
        auto recognizer = std::make_shared<FakeRecognizer>();
        recognizer->segments = {u"hello there"_s};
        LoadGate transcribing;
        // Holds the transcription, which would otherwise be over before the orb could be looked
        // at.
        recognizer->transcribeGate = &transcribing;
        chat.vm->speechService().setRecognizer(recognizer);
        Pane pane(chat.vm.get());
        QQuickItem* stop = pane.fixture.item("stopTranscribeButton");
        QQuickItem* orb = pane.fixture.item("transcribingOrb");
        QQuickItem* send = pane.fixture.item("sendButton");
        QVERIFY(stop && orb && send);
        // The three items share one slot, so exactly one of them may be visible at each step
        // below.
        QVERIFY(send->isVisible() && !stop->isVisible() && !orb->isVisible());

        awaitTask(chat.vm->toggleVoiceInput());
        QTRY_VERIFY(stop->isVisible());
        QVERIFY(!send->isVisible());
        QVERIFY(!pane.fixture.item("micButton")->isEnabled());

        QVERIFY(clickItem(stop));
        QTRY_VERIFY(orb->isVisible());
        QVERIFY(!stop->isVisible() && !send->isVisible());
        QCOMPARE(chat.vm->speechState(), u"transcribing"_s);

        // Emitted only after the orb and the state have shown that the transcription is under way;
        // earlier there would be no one waiting for it.
        emit transcribing.opened();
        QTRY_COMPARE(chat.vm->inputText(), u"hello there"_s);
        QTRY_VERIFY(send->isVisible());
        QVERIFY(!orb->isVisible());
        QVERIFY(pane.fixture.item("micButton")->isEnabled());
    }

    void anErrorShowsItsMessageAndRetries()
    {
        ChatFixture chat;
        auto recognizer = std::make_shared<FakeRecognizer>();
        recognizer->loadFailure = u"no model"_s;
        chat.vm->speechService().setRecognizer(recognizer);
        Pane pane(chat.vm.get());
        awaitTask(chat.vm->toggleVoiceInput());
        QTRY_VERIFY(pane.hud->isVisible());
        QCOMPARE(pane.text("statusTitle"), u"Speech error"_s);
        QCOMPARE(pane.text("statusSubtitle"), u"Failed to load speech model: no model"_s);
        QCOMPARE(pane.text("micHelpText"), u"Speech error — tap to retry"_s);
        // The composer says it too, and its button stays ready to retry.
        QQuickItem* mic = pane.fixture.item("micButton");
        QVERIFY(mic->isEnabled());
        QCOMPARE(pane.fixture.item("speechStatusText")->property("text").toString(),
                 u"Failed to load speech model: no model"_s);

        // The same recognizer now succeeds, so a single press takes the service from the error
        // through a new load into recording.
        recognizer->loadFailure.clear();
        QVERIFY(clickItem(pane.fixture.item("voiceHudMicButton")));
        QTRY_COMPARE(chat.vm->speechState(), u"recording"_s);
    }

    // The capsule's texts are never cut: not the recording's line, not a
    // long error's message; all of it inside the capsule, and the capsule
    // inside the pane. The composer's status line shows the error whole too,
    // in the narrowest pane.
    void theCapsuleShowsItsWholeText_data()
    {
        QTest::addColumn<QString>("loadFailure");
        QTest::addColumn<QString>("title");
        QTest::newRow("recording") << QString() << u"Recording  0:00"_s;
        QTest::newRow("a long error")
            << u"the model file ggml-base.bin is missing from the speech models folder of this computer"_s
            << u"Speech error"_s;
    }

    void theCapsuleShowsItsWholeText()
    {
        QFETCH(QString, loadFailure);
        QFETCH(QString, title);
        ChatFixture chat;
        auto recognizer = std::make_shared<FakeRecognizer>();
        recognizer->loadFailure = loadFailure;
        chat.vm->speechService().setRecognizer(recognizer);
        Pane pane(chat.vm.get());
        awaitTask(chat.vm->toggleVoiceInput());
        QTRY_VERIFY(pane.hud->isVisible());
        QTRY_COMPARE(pane.text("statusTitle"), title);
        // The service's prefix comes before the message, so only the end is compared. In the
        // recording row the message is empty and this check holds by itself.
        QVERIFY(pane.text("statusSubtitle").endsWith(loadFailure));

        QQuickItem* capsule = pane.fixture.item("voiceHudCapsule");
        // The capsule fades in; it is measured once it is fully shown.
        QTRY_COMPARE(pane.hud->opacity(), 1.0);
        // Two rectangles can be compared only in the same coordinates, so the capsule's is first
        // mapped into the pane's.
        const QRectF inPane = capsule->mapRectToItem(pane.fixture.root, capsule->boundingRect());
        QVERIFY(pane.fixture.root->boundingRect().contains(inPane));
        for (const char* name : {"voiceHudTitle", "voiceHudSubtitle", "voiceHudLanguage"}) {
            QQuickItem* label = pane.fixture.item(name);
            QVERIFY2(!label->property("truncated").toBool(), name);
            // Text widths are fractions of a pixel, so half a pixel of difference is allowed
            // before a label counts as too narrow.
            QVERIFY2(label->width() >= label->property("contentWidth").toReal() - 0.5, name);
            const QRectF area = label->mapRectToItem(capsule, label->boundingRect());
            QVERIFY2(capsule->boundingRect().contains(area), name);
        }
        // As narrow as the pane gets beside the activity panel.
        pane.fixture.view.resize(480, 600);
        // The resize reaches the root item through the event loop; measuring before that would
        // test the old width.
        QTRY_COMPARE(pane.fixture.root->width(), 480.0);
        QQuickItem* composer = pane.fixture.item("composer");
        QTRY_VERIFY2(textsNotShownWhole(composer).isEmpty(), qPrintable(textsNotShownWhole(composer).join(u'\n')));
    }

    void theBadgeNamesTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("badge");
        QTest::newRow("en") << u"en"_s << u"EN"_s;
        QTest::newRow("zh") << u"zh"_s << u"中文"_s;
        // The service accepts "EN", but the badge compares the code exactly, so capitals show as
        // AUTO.
        QTest::newRow("capitals") << u"EN"_s << u"AUTO"_s;
        QTest::newRow("automatic") << QString() << u"AUTO"_s;
    }

    void theBadgeNamesTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, badge);
        ChatFixture chat;
        chat.settings.store.editSettings([&](TovimbleSettings& s) { s.whisperLanguage = language; });
        chat.makeViewModel();
        Pane pane(chat.vm.get());
        QCOMPARE(pane.text("languageBadge"), badge);
    }

    void theTitleShowsLoadProgress()
    {
        ChatFixture chat;
        auto recognizer = std::make_shared<FakeRecognizer>();
        LoadGate gate;
        recognizer->gate = &gate;
        chat.vm->speechService().setRecognizer(recognizer);
        Pane pane(chat.vm.get());
        // The press is left pending at the gate, which keeps the loading title on the capsule long
        // enough to be read.
        QCoro::Task<void> pressing = chat.vm->toggleVoiceInput();
        // The reported 0.427 is 42.7%, and the title cuts the fraction instead of rounding up to
        // 43.
        QTRY_COMPARE(pane.text("statusTitle"), u"Loading model 42%"_s);
        QCOMPARE(pane.text("statusSubtitle"), u"First run only"_s);
        // Pressing while it loads changes nothing.
        QVERIFY(clickItem(pane.fixture.item("voiceHudMicButton")));
        QCOMPARE(recognizer->loaded.size(), 1);
        // The first press was waiting for the load; once the gate opens it goes on to record
        // without another press.
        emit gate.opened();
        awaitTask(std::move(pressing));
        QCOMPARE(chat.vm->speechState(), u"recording"_s);
    }
};

// Both test classes are registered by name, and the one .moc include serves them and LoadGate,
// since all three are Q_OBJECT classes defined in this source file.
TOVIMBLE_TEST(VoiceControlHUDViewTest)
TOVIMBLE_TEST(ChatVoiceInputTest)
#include "ChatVoiceInputTest.moc"
