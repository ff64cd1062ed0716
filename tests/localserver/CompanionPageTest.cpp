#include "localserver/LocalServer.h"

#include "FakeHttpServer.h"
#include "LocalServerFixture.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QHostInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

QStringList chromiumArguments()
{
    // A profile of this run's own: Chromium refuses a profile another run's
    // browser holds.
    static const QTemporaryDir profile(QDir::tempPath() + QStringLiteral("/tovimble-chromium-XXXXXX"));
    return {"--headless", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors", "--no-first-run",
            "--virtual-time-budget=5000", "--user-data-dir=" + profile.path()};
}

QString chromium()
{
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

} // namespace

// The companion page in headless Chromium.
class CompanionPageTest : public QObject {
    Q_OBJECT

    static void addPageRows()
    {
        QTest::addColumn<QString>("host");  // HOST, UPHOST: the host name in small and capital letters
        QTest::addColumn<bool>("rightPIN");
        QTest::addColumn<bool>("retired");  // five wrong guesses first
        QTest::addColumn<QString>("said");  // empty: paired
    }

    // The row's page: loaded at its host, given a PIN, and what it says.
    static void pairOnThePage()
    {
        QFETCH(QString, host);
        QFETCH(bool, rightPIN);
        QFETCH(bool, retired);
        QFETCH(QString, said);
        const QString hostName = QHostInfo::localHostName().section(u'.', 0, 0);
        host.replace(QStringLiteral("UPHOST"), hostName.toUpper()).replace(QStringLiteral("HOST"), hostName.toLower());
        lstest::ServerFixture fixture;
        const QString pin = fixture.pairing.currentPIN();
        if (retired) {
            for (int i = 0; i < DevicePairingManager::kWrongGuessesPerPIN; ++i)
                fixture.post(QStringLiteral("/api/pair"), lstest::pairingBody(lstest::otherPIN(pin)));
            QVERIFY(fixture.pairing.isPairingPaused());
        }
        const QString typed = rightPIN ? pin : lstest::otherPIN(pin);
        // Types the PIN into the six boxes and submits it as a person does.
        const QString script = QStringLiteral("(async () => { pinBoxes().forEach((box, i) => box.value = '%1'[i]);"
                                              " await submitPin(); return $('pairError').textContent; })()")
                                   .arg(typed);
        // Every name reaches this computer, as its own resolver or a
        // rebinding page's would have it.
        lstest::BrowserPage page(QStringLiteral("https://%1:%2/").arg(host).arg(fixture.server.assignedPort()), script,
                                 {"--ignore-certificate-errors", "--host-resolver-rules=MAP * 127.0.0.1"});
        QTRY_VERIFY_WITH_TIMEOUT(page.outcome().has_value(), 60000);
        QVERIFY2(page.outcome()->startsWith(QLatin1String("RESULT")), qPrintable(*page.outcome()));
        QCOMPARE(page.result().toString(QStringLiteral("(none)")), said);
        if (said.isEmpty()) {
            QCOMPARE(fixture.pairing.pairedDevices().size(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(fixture.server.authenticatedWebSocketCount(), 1, 30000);
        } else {
            QVERIFY(fixture.pairing.pairedDevices().isEmpty());
        }
    }

private slots:
    void initTestCase()
    {
        if (chromium().isEmpty())
            QFAIL("chromium is not installed (scripts/install-deps installs it)");
    }

    // Served by the server, the unpaired page shows the PIN boxes and the
    // certificate's fingerprint.
    void pairingScreenShowsTheFingerprint()
    {
        lstest::ServerFixture fixture;
        QTemporaryDir dir;
        const QString shot = dir.filePath("pairing.png");
        const lstest::ClientRun dom =
            lstest::runClient(chromium(), chromiumArguments() + QStringList{"--dump-dom", fixture.url("/")});
        QVERIFY2(dom.out.contains("Enter the 6-digit PIN shown on your computer"), dom.err.constData());
        QVERIFY(dom.out.contains(fixture.server.certFingerprint().toUtf8()));
        QCOMPARE(dom.out.count("maxlength=\"1\""), 6);
        const lstest::ClientRun picture = lstest::runClient(
            chromium(), chromiumArguments() + QStringList{"--screenshot=" + shot, "--window-size=420,820", fixture.url("/")});
        QVERIFY2(QFileInfo(shot).size() > 1000, picture.err.constData());
        if (!qEnvironmentVariableIsEmpty("TOVIMBLE_KEEP_SCREENSHOTS"))
            QFile::copy(shot, qEnvironmentVariable("TOVIMBLE_KEEP_SCREENSHOTS") + "/companion-pairing.png");
    }

    // A page of another site, in a browser that accepted the certificate,
    // opens the live channel and posts PINs: both are refused before
    // anything counts, so it neither guesses nor locks this computer's own
    // browser out.
    void aPageOfAnotherSiteIsRefused()
    {
        LogCapture log;
        lstest::ServerFixture fixture;
        FakeHttpServer site;
        const QString script = QStringLiteral(
            "const server = 'https://127.0.0.1:%1';"
            "const body = JSON.stringify({type: 'pairingRequest', data: {pin: '%2', deviceName: 'Page'}});"
            "const socket = new WebSocket(server.replace('https:', 'wss:') + '/ws');"
            "socket.onopen = () => socket.send(body);"
            "for (let i = 0; i < 5; ++i)"
            "  fetch(server + '/api/pair', {method: 'POST', mode: 'no-cors', body: JSON.stringify({pin: '%2'})});")
                                   .arg(fixture.server.assignedPort())
                                   .arg(lstest::otherPIN(fixture.pairing.currentPIN()));
        site.setHandler([script](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(200, "<html><body><script>" + script.toUtf8() + "</script></body></html>",
                                                  "text/html");
        });
        lstest::runClient(chromium(), chromiumArguments() + QStringList{"--dump-dom", site.baseURL() + "/page.html"});
        const QString component = QStringLiteral("com.tovimble.app.assistant");
        QTRY_COMPARE(log.count(component, "LocalServer: refused pairing from a page of another origin"), 5);
        QTRY_COMPARE(log.count(component, "LocalServer: refused a WebSocket opened by a page of another origin"), 1);
        QCOMPARE(fixture.server.webSocketCount(), 0);
        QVERIFY(!fixture.pairing.isPairingPaused());
        QVERIFY(!fixture.server.isPairingRateLimited(QStringLiteral("127.0.0.1")));
    }

    // The page itself, loaded under each name a person may type for this
    // computer, pairs and opens its live channel.
    void thePagePairsUnderThisComputersNames_data()
    {
        addPageRows();
        QTest::newRow("the host name") << "HOST" << true << false << "";
        QTest::newRow("the host name, final dot") << "HOST." << true << false << "";
        QTest::newRow("the host name in a router's domain") << "HOST.lan" << true << false << "";
        QTest::newRow("the host name in mDNS's domain, capitals") << "UPHOST.LOCAL" << true << false << "";
        QTest::newRow("localhost") << "localhost" << true << false << "";
    }
    void thePagePairsUnderThisComputersNames() { pairOnThePage(); }

    // Loaded under a name that merely points here, or once wrong guesses
    // retired the PIN, the page says why it cannot pair, not that the PIN
    // was wrong.
    void thePageSaysWhyItCannotPair_data()
    {
        addPageRows();
        QTest::newRow("a name that points here") << "tovimble.evil.example" << true << false
                                                 << "Not allowed from this page.";
        QTest::newRow("a site that carries the host name") << "HOST.evil.example" << true << false
                                                           << "Not allowed from this page.";
        QTest::newRow("a wrong PIN") << "HOST" << false << false << "Wrong PIN. Try again.";
        QTest::newRow("the PIN retired") << "HOST" << true << true << "Too many tries, ask for a new PIN.";
    }
    void thePageSaysWhyItCannotPair() { pairOnThePage(); }

    // Message text is escaped before Markdown: markup stays text and only
    // web addresses become links.
    void assistantTextNeverBecomesMarkup()
    {
        QTemporaryDir dir;
        const QString payload = QStringLiteral(
            "<img src=x onerror=alert(1)> **bold** [bad](javascript:alert(1)) [good](https://example.org/a?b=1&c=2)\n"
            "[quoted](https://x.org/\"onmouseover=alert(1))\n"
            "> quote\n```js\nconst a = \"<b>\"; // note\n```\n| a | b |\n|---|---|\n| <i>1</i> | 2 |");
        QString page = LocalServer::companionPage();
        const QString harness = QStringLiteral(
            "<div id=\"out\"></div><script>document.getElementById(\"out\").innerHTML = renderMarkdown(%1);"
            "document.getElementById(\"out\").setAttribute(\"data-done\", \"yes\");</script></body>")
                                    .arg(QString::fromUtf8(QJsonDocument(QJsonArray{payload}).toJson(QJsonDocument::Compact))
                                             .mid(1)
                                             .chopped(1));
        page.replace(QStringLiteral("</body>"), harness);
        QFile file(dir.filePath("harness.html"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(page.toUtf8());
        file.close();
        const lstest::ClientRun dom = lstest::runClient(
            chromium(), chromiumArguments() + QStringList{"--dump-dom", QUrl::fromLocalFile(file.fileName()).toString()});
        const qsizetype start = dom.out.indexOf("<div id=\"out\"");
        QVERIFY2(start >= 0 && dom.out.contains("data-done=\"yes\""), dom.err.constData());
        const QByteArray out = dom.out.mid(start, dom.out.indexOf("<script>document.getElementById", start) - start);
        QVERIFY2(!out.contains("<img"), out.constData());
        QVERIFY(out.contains("&lt;img src=x onerror=alert(1)&gt;"));
        QVERIFY(!out.contains("href=\"javascript"));
        QVERIFY(out.contains("href=\"https://example.org/a?b=1&amp;c=2\""));
        QVERIFY(!out.contains(" onmouseover="));
        QVERIFY(out.contains("<b>bold</b>"));
        QVERIFY(out.contains("<blockquote>quote</blockquote>"));
        QVERIFY(out.contains("&lt;i&gt;1&lt;/i&gt;"));
        QVERIFY(out.contains("Copy</button>"));
    }
};

TOVIMBLE_TEST(CompanionPageTest)
#include "CompanionPageTest.moc"
