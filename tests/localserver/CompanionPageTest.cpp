#include "localserver/LocalServer.h"

#include "FakeHttpServer.h"
#include "LocalServerFixture.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

QStringList chromiumArguments()
{
    return {"--headless", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors", "--no-first-run",
            "--virtual-time-budget=5000", "--user-data-dir=" + QDir::tempPath() + "/tovimble-chromium-test"};
}

QString chromium()
{
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

} // namespace

// The companion page in headless Chromium.
class CompanionPageTest : public QObject {
    Q_OBJECT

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
