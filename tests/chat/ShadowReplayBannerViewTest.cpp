#include "vm/desktop/VMState.h"

#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QQuickItem>

using namespace Qt::StringLiterals;

namespace {

// The chat pane over a chat whose tools the workspace state shadows, as the
// app wires them.
struct ShadowPane {
    ChatFixture chat;
    std::shared_ptr<FakeToolProvider> tools = chat.addTools();
    std::shared_ptr<VMState> state = std::make_shared<VMState>();
    QuickViewFixture pane{u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}}};

    ShadowPane()
    {
        chat.vm->setVMState(state);
        chat.vm->toolRouter().setShadowModeSource(state);
        // The pane fills its window, as it fills its place in the app.
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
    }

    // One turn in shadow mode: the model reads a file, which is only
    // described, and answers.
    void shadowTurn(const QString& prompt)
    {
        chat.server.enqueue(chat.answer({}, {{u"c1"_s, u"files_read"_s, R"({"path":"notes.md"})", 1}}));
        chat.server.enqueue(chat.answer({u"I would have read it."_s}));
        chat.type(prompt);
        chat.waitForIdle();
    }

    // The banner once it has slid in, so a click lands where it is drawn.
    QQuickItem* shownBanner() const
    {
        QQuickItem* loader = pane.item("shadowReplayBanner");
        if (!loader || !loader->isVisible())
            return nullptr;
        QQuickItem* banner = qvariant_cast<QQuickItem*>(loader->property("item"));
        return banner && qFuzzyCompare(banner->opacity(), 1.0) && qFuzzyIsNull(banner->y()) ? banner : nullptr;
    }
};

} // namespace

// The banner a shadow run leaves in the chat pane, driven as a person does:
// it says what was only simulated, "Replay for real" sends the prompts again
// with the tools running, and "Dismiss" forgets the run and nothing else.
class ShadowReplayBannerViewTest : public QObject {
    Q_OBJECT

private slots:
    void replayForRealRunsThePromptsInANewConversation()
    {
        ShadowPane shadow;
        ChatFixture& chat = shadow.chat;
        shadow.state->setShadowMode(true);
        shadow.shadowTurn(u"Read the notes"_s);
        shadow.shadowTurn(u"Sum them up"_s);
        QCOMPARE(shadow.tools->runs, 0);  // only described
        const QUuid shadowConversation = chat.vm->activeConversation()->id;
        // Not while shadow mode is on.
        QVERIFY(!shadow.pane.visible("shadowReplayBanner"));

        shadow.state->setShadowMode(false);
        QTRY_VERIFY(shadow.shownBanner());
        QQuickItem* banner = shadow.shownBanner();
        QCOMPARE(shownItem(banner, u"shadowRunSummary"_s)->property("text").toString(),
                 u"2 prompts \u00B7 2 simulated calls"_s);
        // Padded 4 under the top of the pane, 12 from both sides.
        const QPointF corner = banner->mapToScene({0, 0});
        QCOMPARE(corner.x(), 12.0);
        QCOMPARE(banner->width(), shadow.pane.view.width() - 24.0);

        for (const QString& reply : {u"Notes read."_s, u"The sum is 12."_s}) {
            chat.server.enqueue(chat.answer({}, {{u"r1"_s, u"files_read"_s, R"({"path":"notes.md"})", 1}}));
            chat.server.enqueue(chat.answer({reply}));
        }
        QVERIFY(clickItem(shownItem(banner, u"replayShadowRunButton"_s)));
        QTRY_VERIFY(!shadow.pane.visible("shadowReplayBanner"));
        QVERIFY(!shadow.state->lastShadowRun());
        QVERIFY(!shadow.state->shadowMode());
        QVERIFY(chat.vm->activeConversation()->id != shadowConversation);
        QTRY_COMPARE_WITH_TIMEOUT(chat.vm->activeConversation()->messages.size(), 8, 15000);
        chat.waitForIdle();
        QCOMPARE(shadow.tools->runs, 2);  // for real this time
        const QStringList lines = ChatFixture::lines(*chat.vm->activeConversation());
        QCOMPARE(lines.first(), u"user: Read the notes"_s);
        QCOMPARE(lines.at(4), u"user: Sum them up"_s);
        QCOMPARE(lines.last(), u"assistant: The sum is 12."_s);
    }

    void dismissForgetsTheRunOnly()
    {
        ShadowPane shadow;
        ChatFixture& chat = shadow.chat;
        shadow.state->setShadowMode(true);
        shadow.shadowTurn(u"Clean up the folder"_s);
        const QUuid open = chat.vm->activeConversation()->id;
        const qsizetype asked = chat.server.requests().size();
        shadow.state->setShadowMode(false);
        QTRY_VERIFY(shadow.shownBanner());
        QCOMPARE(shownItem(shadow.shownBanner(), u"shadowRunSummary"_s)->property("text").toString(),
                 u"1 prompt \u00B7 1 simulated call"_s);

        // Narrow, the summary stays on one line, within the banner, and ends
        // in an ellipsis.
        shadow.pane.view.resize(140, 700);
        QQuickItem* summary = shownItem(shadow.shownBanner(), u"shadowRunSummary"_s);
        QTRY_VERIFY(summary->property("truncated").toBool());
        QCOMPARE(summary->property("lineCount").toInt(), 1);
        QVERIFY(summary->mapToScene({summary->width(), 0}).x() <= 140 - 12 - 14);
        shadow.pane.view.resize(900, 700);

        QTRY_VERIFY(shadow.shownBanner());
        QVERIFY(clickItem(shownItem(shadow.shownBanner(), u"dismissShadowRunButton"_s)));
        QTRY_VERIFY(!shadow.pane.visible("shadowReplayBanner"));
        QVERIFY(!shadow.state->lastShadowRun());
        QCOMPARE(chat.vm->activeConversation()->id, open);
        // Nothing is replayed: a replay's turn would begin at the click.
        QVERIFY(!chat.vm->hasTurnInFlight());
        QCOMPARE(chat.server.requests().size(), asked);
        QVERIFY(!chat.vm->isProcessing());
        QCOMPARE(shadow.tools->runs, 0);
    }
};

TOVIMBLE_TEST(ShadowReplayBannerViewTest)
#include "ShadowReplayBannerViewTest.moc"
