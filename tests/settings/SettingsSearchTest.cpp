#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SettingsViewModel.h"
#include "settingswindow/WebSearchSettingsViewModel.h"

#include "SettingsTestSupport.h"
#include "SettingsWindowDriver.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QQuickItem>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The settings window, with the search's findings.
struct SearchedWindow : StandaloneSettingsWindow {
    QStringList found(const QString& key) const
    {
        QStringList values;
        for (const QVariant& result : viewModel.searchResults())
            values.append(result.toMap().value(key).toString());
        return values;
    }
};

// The shown item under `item` whose text is `text`.
QQuickItem* shownText(QQuickItem* item, const QString& text)
{
    if (!item->isVisible())
        return nullptr;
    if (item->inherits("QQuickText") && item->property("text").toString().simplified() == text)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = shownText(child, text))
            return found;
    }
    return nullptr;
}

}  // namespace

// The settings search over the words the window's pages show: what a query
// finds and in which order, the tab that follows the typing, and the place
// a chosen match scrolls to.
class SettingsSearchTest : public QObject {
    Q_OBJECT

private slots:
    void typingFindsTheWordsOfThePages_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("firstLabel");  // empty: nothing found
        QTest::addColumn<QString>("firstPath");
        QTest::addColumn<QString>("tab");  // the tab shown after typing, from General

        QTest::newRow("a section title") << u"critique"_s << u"Self-Critique"_s << u"General > Self-Critique"_s
                                         << u"General"_s;
        QTest::newRow("any letter case") << u"WEB SEARCH"_s << u"Web Search"_s << u"Tools > Web Search"_s
                                         << u"Tools"_s;
        QTest::newRow("a word of a subtitle") << u"slack"_s << u"Connect Telegram, Discord, Slack, WhatsApp"_s
                                              << u"Tools > Chat Platforms"_s << u"Tools"_s;
        QTest::newRow("a label of a form") << u"password"_s << u"App Password"_s << u"Tools > Email Account"_s
                                           << u"Tools"_s;
        QTest::newRow("a field shown for one preset only") << u"smtp"_s << u"SMTP Host"_s
                                                           << u"Tools > Email Account"_s << u"Tools"_s;
        QTest::newRow("a choice of a picker") << u"tavily"_s << u"Tavily"_s << u"Tools > Web Search"_s
                                              << u"Tools"_s;
        QTest::newRow("a paragraph in Markdown") << u"UncertaintyCalibrator"_s
                                                 << u"How aggressively the agent should make assumptions vs. ask for "
                                                    "clarification. The UncertaintyCalibrator scores every clarifying "
                                                    "question and biases the verdict by your choice here."_s
                                                 << u"General > Independence"_s << u"General"_s;
        QTest::newRow("a crash-log line") << u"crash logs"_s << u"Crash Logs"_s << u"Diagnostics > Crash Logs"_s
                                          << u"Diagnostics"_s;
        QTest::newRow("trailing space still matches") << u"smtp "_s << u"SMTP Host"_s << u"Tools > Email Account"_s
                                                      << u"Tools"_s;
        // The tab stays where the typing last found something (" t…" in Tools).
        QTest::newRow("leading space is looked for") << u" tavily"_s << QString() << QString() << u"Tools"_s;
        // The window has no local server: its section, phones and all, is not there.
        QTest::newRow("a section the window leaves out") << u"phone"_s << QString() << QString() << u"General"_s;
        QTest::newRow("blanks only") << u"   "_s << QString() << QString() << u"General"_s;
    }
    void typingFindsTheWordsOfThePages()
    {
        QFETCH(QString, query);
        QFETCH(QString, firstLabel);
        QFETCH(QString, firstPath);
        QFETCH(QString, tab);

        SearchedWindow w;
        QVERIFY(w.window.ready());
        QCOMPARE(w.viewModel.selectedTab(), u"General"_s);
        QVERIFY(w.window.type(u"searchField"_s, query));
        QCOMPARE(w.viewModel.searchText(), query);
        if (firstLabel.isEmpty()) {
            QCOMPARE(w.found(u"label"_s), QStringList());
            QVERIFY(!w.window.shown(u"searchMatches"_s));
        } else {
            QVERIFY(!w.found(u"label"_s).isEmpty());
            QCOMPARE(w.found(u"label"_s).first(), firstLabel);
            QCOMPARE(w.found(u"path"_s).first(), firstPath);
            QTRY_VERIFY(w.window.shown(u"searchMatch"_s));
            QCOMPARE(w.window.shown(u"searchMatchLabel"_s)->property("text").toString(), firstLabel);
        }
        QCOMPARE(w.viewModel.selectedTab(), tab);
    }

    // Every text is found once per section, in the pages' order, on every
    // tab: "mode" is in the General tab's choices and the Diagnostics tab's
    // rows, and a label repeated in one section is one match.
    void aTextIsFoundOncePerSectionInPageOrder()
    {
        SearchedWindow w;
        QVERIFY(w.window.ready());
        // The search keys' fields read "API key" once the keyring answered.
        w.viewModel.webSearch()->loadKeys();
        QTRY_VERIFY(!w.viewModel.webSearch()->isLoading());
        QVERIFY(w.window.type(u"searchField"_s, u"api key"_s));
        const QStringList paths = w.found(u"path"_s);
        QCOMPARE(paths.count(u"Tools > Web Search"_s), 1);  // one per search service
        QVERIFY(paths.indexOf(u"Model > AI Provider"_s) >= 0);
        QVERIFY(paths.indexOf(u"Model > AI Provider"_s) < paths.indexOf(u"Tools > Web Search"_s));
        const QStringList tabs = w.found(u"tab"_s);
        QStringList inOrder = tabs;
        std::stable_sort(inOrder.begin(), inOrder.end(), [](const QString& a, const QString& b) {
            const QStringList order{u"General"_s, u"Model"_s, u"Tools"_s, u"Diagnostics"_s};
            return order.indexOf(a) < order.indexOf(b);
        });
        QCOMPARE(tabs, inOrder);
    }

    // Choosing a match opens its tab, empties the search and scrolls the
    // match's text into view, down the long Tools tab and back up; a text
    // hidden in the present state of its controls (the connected mail
    // card's "Disconnect") leads to its section.
    void choosingAMatchShowsItsSetting()
    {
        SearchedWindow w;
        w.window.view.resize(760, 640);
        QVERIFY(w.window.ready());
        auto* flick = qvariant_cast<QQuickItem*>(w.window.shown(u"settingsScroll"_s)->property("contentItem"));
        QVERIFY(flick);
        auto* content = qvariant_cast<QQuickItem*>(flick->property("contentItem"));
        QVERIFY(content);

        struct Step {
            QString query;
            QString tab;
            QString text;     // the text scrolled to
            QString section;  // else this section's object name
        };
        const QList<Step> steps{
            {u"web search"_s, u"Tools"_s, u"Web Search"_s, {}},
            {u"smtp"_s, u"Tools"_s, {}, u"emailAccountSection"_s},
            {u"caldav address"_s, u"Tools"_s, u"CalDAV address"_s, {}},
            {u"critique"_s, u"General"_s, u"Self-Critique"_s, {}},
            {u"slack"_s, u"Tools"_s, {}, u"chatPlatformsSection"_s},
            {u"disconnect"_s, u"Tools"_s, {}, u"emailAccountSection"_s},
            {u"crash logs"_s, u"Diagnostics"_s, u"Crash Logs"_s, {}},
        };
        for (const Step& step : steps) {
            QVERIFY(w.window.type(u"searchField"_s, step.query));
            QTRY_VERIFY2(w.window.shown(u"searchMatch"_s), qPrintable(step.query));
            QVERIFY(w.window.click(u"searchMatch"_s));
            QTRY_VERIFY(!w.window.shown(u"searchMatch"_s));
            QCOMPARE(w.viewModel.selectedTab(), step.tab);
            QCOMPARE(w.viewModel.searchText(), QString());
            QQuickItem* target = step.text.isEmpty() ? w.window.shown(step.section)
                                                     : shownText(w.window.shown(u"tabLoader"_s), step.text);
            QVERIFY2(target, qPrintable(step.query));
            const auto inView = [&] {
                const qreal top = target->mapToItem(content, QPointF(0, 0)).y();
                const qreal shownFrom = flick->property("contentY").toReal();
                return top >= shownFrom && top + target->height() <= shownFrom + flick->height();
            };
            QTRY_VERIFY2(inView(), qPrintable(step.query));
        }
    }
};

TOVIMBLE_TEST(SettingsSearchTest)
#include "SettingsSearchTest.moc"
