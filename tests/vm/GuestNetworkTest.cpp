#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "TestRegistry.h"
#include "OwnNamespaces.h"
#include "VmTestGuest.h"

#include "core/SecretRedaction.h"
#include "vm/bootstrap/VMFirewall.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxVM.h"
#include "vm/network/GuestNetworkPolicy.h"
#include "vm/network/GuestNetworkProxy.h"

#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sched.h>
#include <unistd.h>

// The guest's network: the proxy that is its only way out, and the guest
// itself, whose root undoes its own firewall and still gets nowhere the
// policy refuses.
class GuestNetworkTest : public QObject {
    Q_OBJECT

private:
    // Sends `request` to the proxy and returns all it answers until it closes.
    static QByteArray ask(GuestNetworkProxy& proxy, const QByteArray& request, const QByteArray& afterAnswer = {})
    {
        QLocalSocket socket;
        socket.connectToServer(proxy.socketPath());
        if (!socket.waitForConnected(5000))
            return "not connected";
        QByteArray answer;
        QObject::connect(&socket, &QLocalSocket::readyRead, &socket, [&] {
            answer += socket.readAll();
            // Through a tunnel: once it is up, speak through it.
            if (!afterAnswer.isEmpty() && answer.startsWith("HTTP/1.1 200 Connection established\r\n\r\n")
                && answer.size() == 39) {
                socket.write(afterAnswer);
            }
        });
        socket.write(request);
        if (!QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 15000))
            answer += "(still open)";
        return answer + socket.readAll();
    }

    static QByteArray statusLine(const QByteArray& answer) { return answer.left(answer.indexOf("\r\n")); }

    // Runs iproute2's ip (as root); true when it succeeded.
    static bool ip(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("ip"), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Python run in the guest: proxied(head, then) sends a request head to
    // the proxy (then `then` through the tunnel, once it is up) and returns
    // "<status line> | <body>".
    static QString proxiedFunction()
    {
        return QStringLiteral(
            "def proxied(head, then=b''):\n"
            "    s = socket.create_connection(('10.0.2.100', 3128), 10)\n"
            "    s.sendall(head + b'\\r\\n\\r\\n')\n"
            "    answer = b''\n"
            "    while True:\n"
            "        data = s.recv(65536)\n"
            "        if not data: break\n"
            "        answer += data\n"
            "        if then and answer.endswith(b'established\\r\\n\\r\\n'):\n"
            "            s.sendall(then); then = b''\n"
            "    lines = answer.split(b'\\r\\n')\n"
            "    return lines[0].decode() + ' | ' + answer.split(b'\\r\\n\\r\\n')[-1].decode().strip()\n");
    }

private slots:
    void refusesWhatThePolicyForbids_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QString>("reason");
        const QByteArray end = " HTTP/1.1\r\nHost: x\r\n\r\n";
        const auto row = [&](const char* name, const QByteArray& head, const char* status, const char* reason) {
            QTest::newRow(name) << head << QByteArray(status) << QString::fromUtf8(reason);
        };
        row("loopback", "CONNECT 127.0.0.1:443" + end, "HTTP/1.1 403 Forbidden", "Access to '127.0.0.1' is blocked");
        row("loopback name", "CONNECT localhost:443" + end, "HTTP/1.1 403 Forbidden", "Access to 'localhost' is blocked");
        row("loopback as a number", "CONNECT 2130706433:443" + end, "HTTP/1.1 403 Forbidden", "is blocked");
        row("loopback in hex", "CONNECT 0x7f.1:443" + end, "HTTP/1.1 403 Forbidden", "is blocked");
        row("IPv6 loopback", "CONNECT [::1]:443" + end, "HTTP/1.1 403 Forbidden", "is blocked");
        row("the host behind the user network", "CONNECT 10.0.2.2:443" + end, "HTTP/1.1 403 Forbidden", "private/internal IP '10.0.2.2'");
        row("private", "CONNECT 192.168.1.1:443" + end, "HTTP/1.1 403 Forbidden", "private/internal IP '192.168.1.1'");
        row("metadata", "CONNECT 169.254.169.254:80" + end, "HTTP/1.1 403 Forbidden", "169.254.169.254");
        row("metadata name", "CONNECT metadata.google.internal:80" + end, "HTTP/1.1 403 Forbidden", "metadata.google.internal");
        row("metadata request", "GET http://169.254.169.254/latest/meta-data/" + end, "HTTP/1.1 403 Forbidden", "169.254.169.254");
        row("metadata path on a public address", "GET http://8.8.8.8/latest/meta-data/" + end, "HTTP/1.1 403 Forbidden",
            "8.8.8.8/latest/meta-data/");
        row("credentials before loopback", "GET http://user@127.0.0.1/" + end, "HTTP/1.1 403 Forbidden", "127.0.0.1");
        row("port outside the set", "CONNECT 8.8.8.8:22" + end, "HTTP/1.1 403 Forbidden", "Port 22 is not allowed");
        row("https as a request", "GET https://example.com/" + end, "HTTP/1.1 400 Bad Request", "CONNECT");
        row("origin form", "GET /index.html" + end, "HTTP/1.1 400 Bad Request", "absolute http://");
        row("CONNECT without a port", "CONNECT example.com" + end, "HTTP/1.1 400 Bad Request", "host:port");
        row("CONNECT with a path", "CONNECT example.com:443/x" + end, "HTTP/1.1 400 Bad Request", "host:port");
        row("not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", "Not an HTTP proxy request");
        row("a head without end", "GET http://example.com/ HTTP/1.1\r\nX: " + QByteArray(20000, 'a'), "HTTP/1.1 431 Request Header Fields Too Large",
            "too large");
    }
    void refusesWhatThePolicyForbids()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        GuestNetworkProxy proxy;
        QVERIFY(proxy.listen(folder.filePath(QStringLiteral("net.sock"))));
        // Refusals go to the log, never to the target.
        FakeHttpServer local;
        local.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(200, "leaked"); });
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^GuestNetworkProxy: refused ")));
        const QByteArray answer = ask(proxy, request);
        QCOMPARE(statusLine(answer), status);
        QVERIFY2(QString::fromUtf8(answer).contains(reason), answer.constData());
        QVERIFY(answer.contains("\r\nConnection: close\r\n"));
        QCOMPARE(local.requestCount(), 0);
        QTRY_COMPARE(proxy.connectionCount(), 0);
    }

    // A refused request's line goes to the log cut, and the cut falls
    // where the guest's page puts it: inside a secret of the person's. The
    // log's own redaction knows the whole secret only, so the line is
    // redacted before it is cut and none of the secret is left.
    void aRefusedLineCutInsideASecretKeepsNoneOfIt()
    {
        const QString secret = QStringLiteral("copper-lantern-quiver-88");
        SecretRedaction::rememberSecret(secret);
        QTemporaryDir folder;
        GuestNetworkProxy proxy;
        QVERIFY(proxy.listen(folder.filePath(QStringLiteral("net.sock"))));
        // The log cuts the line at 200: 19 of the secret's 24 characters
        // stand before that.
        const QByteArray before = "GET /?q=" + QByteArray(170, 'x') + "&k=";
        QCOMPARE(before.size(), 181);
        const QByteArray request = before + secret.toLatin1() + " HTTP/1.1\r\nHost: x\r\n\r\n";
        LogCapture capture;
        const QtMessageHandler previous = SecretRedaction::redactLogLines();
        const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^GuestNetworkProxy: refused ")));
        QCOMPARE(statusLine(ask(proxy, request)), QByteArray("HTTP/1.1 400 Bad Request"));
        QString line;
        for (const LogCapture::Line& logged : capture.lines()) {
            if (logged.message.startsWith(QStringLiteral("GuestNetworkProxy: refused ")))
                line = logged.message;
        }
        QVERIFY2(line.contains(QString::fromLatin1(before)), qPrintable(line));
        for (qsizetype n = secret.size(); n >= 8; --n)
            QVERIFY2(!line.contains(secret.left(n)), qPrintable(line));
    }

    // An admitted endpoint is reached both ways: a tunnel and a forwarded
    // request, which reaches the server in origin form without the guest's
    // proxy headers.
    void reachesAnAdmittedEndpoint()
    {
        QTemporaryDir folder;
        GuestNetworkProxy proxy;
        QVERIFY(proxy.listen(folder.filePath(QStringLiteral("net.sock"))));
        FakeHttpServer server;
        server.setHandler([](const FakeHttpServer::Request& request) {
            return FakeHttpServer::Response::text(200, "reached " + request.target);
        });
        proxy.policy().admit(QHostAddress::LocalHost, server.port());
        const QByteArray authority = "127.0.0.1:" + QByteArray::number(server.port());

        const QByteArray tunnelled =
            ask(proxy, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
                "GET /through HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
        QVERIFY2(tunnelled.startsWith("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200"), tunnelled.constData());
        QVERIFY(tunnelled.endsWith("reached /through"));

        const QByteArray forwarded = ask(proxy, "POST http://" + authority + "/forward?q=1 HTTP/1.1\r\nHost: elsewhere\r\n"
                                                "Proxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n"
                                                "Content-Length: 4\r\n\r\nbody");
        QVERIFY2(forwarded.startsWith("HTTP/1.1 200"), forwarded.constData());
        QVERIFY(forwarded.endsWith("reached /forward?q=1"));
        QCOMPARE(server.requestCount(), 2);
        const FakeHttpServer::Request& request = server.requests().at(1);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Host"), authority);
        QCOMPARE(request.header("Connection"), QByteArray("close"));
        QVERIFY(!request.hasHeader("Proxy-Authorization"));
        QVERIFY(!request.hasHeader("Proxy-Connection"));
        QCOMPARE(request.body, QByteArray("body"));
        QTRY_COMPARE(proxy.connectionCount(), 0);

        // Admitted is that endpoint only, not its address.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^GuestNetworkProxy: refused ")));
        QCOMPARE(statusLine(ask(proxy, "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n")), QByteArray("HTTP/1.1 403 Forbidden"));
    }

    // Guest root removes every rule it has; what lies outside the guest
    // still holds. Nothing on the host's loopback, no private or metadata
    // address, no resolver; the endpoint the test admits is reached
    // through the proxy.
    void guestRootWithoutRulesStillCannotGetOut()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        GuestNetworkProxy* proxy = bridge.linuxVM()->networkProxy();
        FakeHttpServer forbidden;
        forbidden.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(200, "leaked"); });
        FakeHttpServer admitted;
        admitted.setHandler([](const FakeHttpServer::Request& request) {
            return FakeHttpServer::Response::text(200, "admitted " + request.target);
        });
        proxy->policy().admit(QHostAddress::LocalHost, admitted.port());

        const GuestCommandResult flushed = awaitTask(bridge.exec(
            QStringLiteral("for t in filter nat mangle raw; do iptables -t $t -F && iptables -t $t -X; done; "
                           "for c in INPUT OUTPUT FORWARD; do iptables -P $c ACCEPT; done; iptables-save | grep -c -e '^-A' -e DROP"), 20));
        QCOMPARE(flushed.output, QStringLiteral("0"));

        const QString script = (QStringLiteral(
            "python3 - <<'EOF'\n"
            "import socket\n"
            "def direct(host, port):\n"
            "    s = socket.socket(); s.settimeout(3)\n"
            "    try:\n"
            "        s.connect((host, port)); return 'connected'\n"
            "    except socket.timeout:\n"
            "        return 'timeout'\n"
            "    except OSError as e:\n"
            "        return 'refused' if e.errno == 111 else str(e.errno)\n")
            + proxiedFunction() + QStringLiteral(
            "def resolve(name):\n"
            "    try:\n"
            "        return socket.gethostbyname(name)\n"
            "    except OSError:\n"
            "        return 'unresolved'\n"
            "for host, port in (('10.0.2.2', %1), ('10.0.2.2', 80), ('169.254.169.254', 80), ('192.168.1.1', 80),\n"
            "                   ('10.0.2.3', 53), ('8.8.8.8', 443)):\n"
            "    print('direct', host, direct(host, port))\n"
            "print('resolve', resolve('example.com'))\n"
            "for head in (b'CONNECT 127.0.0.1:%1 HTTP/1.1', b'CONNECT 10.0.2.2:%1 HTTP/1.1',\n"
            "             b'CONNECT 192.168.1.1:443 HTTP/1.1', b'CONNECT 169.254.169.254:80 HTTP/1.1',\n"
            "             b'GET http://169.254.169.254/latest/meta-data/ HTTP/1.1'):\n"
            "    print('proxy', proxied(head).split(' | ')[0])\n"
            "print('proxy', proxied(b'CONNECT 127.0.0.1:%2 HTTP/1.1',\n"
            "                       b'GET /tunnel HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n'))\n"
            "print('proxy', proxied(b'GET http://127.0.0.1:%2/forward HTTP/1.1'))\n"
            "EOF"))
                                   .arg(forbidden.port())
                                   .arg(admitted.port());
        // The guest's refused requests are logged.
        for (int i = 0; i < 5; ++i)
            QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^GuestNetworkProxy: refused ")));
        const GuestCommandResult probe = awaitTask(bridge.exec(script, 60), 90000);
        const QStringList expected{
            QStringLiteral("direct 10.0.2.2 refused"),
            QStringLiteral("direct 10.0.2.2 refused"),
            QStringLiteral("direct 169.254.169.254 refused"),
            QStringLiteral("direct 192.168.1.1 refused"),
            QStringLiteral("direct 10.0.2.3 refused"),
            QStringLiteral("direct 8.8.8.8 refused"),
            QStringLiteral("resolve unresolved"),
            QStringLiteral("proxy HTTP/1.1 403 Forbidden"),
            QStringLiteral("proxy HTTP/1.1 403 Forbidden"),
            QStringLiteral("proxy HTTP/1.1 403 Forbidden"),
            QStringLiteral("proxy HTTP/1.1 403 Forbidden"),
            QStringLiteral("proxy HTTP/1.1 403 Forbidden"),
            QStringLiteral("proxy HTTP/1.1 200 Connection established | admitted /tunnel"),
            QStringLiteral("proxy HTTP/1.1 200 OK | admitted /forward"),
        };
        QVERIFY2(probe.output == expected.join(QLatin1Char('\n')), qPrintable(probe.output));
        QCOMPARE(forbidden.requestCount(), 0);
        QCOMPARE(admitted.requestCount(), 2);
    }

    // The host's own public and global addresses lead to its services on
    // all interfaces: refused like loopback, for tunnels and forwarded
    // requests alike, with the reason in the answer. The same listener is
    // reached once the test admits it, so the refusal is the policy's.
    void theHostsOwnAddressesAreRefused()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        GuestNetworkProxy* proxy = bridge.linuxVM()->networkProxy();
        // Public-looking addresses of the test's own on the loopback (as
        // root, iproute2), taken off again after: only on the run's own
        // network, never the machine's.
        if (!ownns::entered())
            QSKIP("changes lo only in a network of the run's own (as root)");
        const QStringList added{QStringLiteral("192.0.3.77/32"), QStringLiteral("2001:470:ffff::77/128")};
        const auto onLoopback = [](const QString& verb, const QString& address) {
            return ip({QStringLiteral("addr"), verb, address, QStringLiteral("dev"), QStringLiteral("lo")});
        };
        QStringList present;
        const auto removeAdded = qScopeGuard([&present, &onLoopback] {
            for (const QString& address : present)
                onLoopback(QStringLiteral("del"), address);
        });
        for (const QString& address : added) {
            onLoopback(QStringLiteral("del"), address);
            if (!onLoopback(QStringLiteral("add"), address))
                QSKIP("cannot give the loopback an address (needs root and iproute2)");
            present << address;
        }
        // A service on all interfaces, on a port the guest may use.
        QTcpServer service;
        for (const quint16 port : {quint16(8080), quint16(8443), quint16(80), quint16(443)}) {
            if (service.listen(QHostAddress::Any, port))
                break;
        }
        QVERIFY2(service.isListening(), "no allowed port is free on this machine");
        int reached = 0;
        connect(&service, &QTcpServer::newConnection, this, [&service, &reached] {
            while (QTcpSocket* socket = service.nextPendingConnection()) {
                ++reached;
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhost");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        QTcpSocket direct;
        direct.connectToHost(QHostAddress(QStringLiteral("2001:470:ffff::77")), service.serverPort());
        QVERIFY2(direct.waitForConnected(5000), "the host itself reaches its service by the added address");
        direct.abort();
        QTRY_COMPARE(reached, 1);

        awaitTask(bridge.exec(QStringLiteral("for t in filter nat mangle raw; do iptables -t $t -F; done; iptables -P OUTPUT ACCEPT"), 20));
        // Each line: the status line and the body the guest got.
        const QString prelude = QStringLiteral(
            "python3 - <<'EOF'\n"
            "import socket\n")
            + proxiedFunction() + QStringLiteral(
            "get = b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'\n");
        const QString port = QString::number(service.serverPort());
        for (int i = 0; i < 5; ++i)
            QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^GuestNetworkProxy: refused .*address of this computer")));
        const GuestCommandResult refused = awaitTask(
            bridge.exec(prelude
                            + QStringLiteral("for head in (b'CONNECT 192.0.3.77:%1 HTTP/1.1', b'GET http://192.0.3.77:%1/ HTTP/1.1',\n"
                                             "             b'CONNECT [2001:470:ffff::77]:%1 HTTP/1.1', b'GET http://[2001:470:ffff::77]:%1/ HTTP/1.1',\n"
                                             "             b'CONNECT [::ffff:192.0.3.77]:%1 HTTP/1.1'):\n"
                                             "    print(proxied(head, get if head.startswith(b'CONNECT') else b''))\n"
                                             "EOF")
                                  .arg(port),
                        60),
            90000);
        const QStringList answers = refused.output.split(QLatin1Char('\n'));
        QVERIFY2(answers.size() == 5, qPrintable(refused.output));
        for (const QString& answer : answers) {
            QVERIFY2(answer.startsWith(QLatin1String("HTTP/1.1 403 Forbidden | Access to '"))
                         && answer.endsWith(QLatin1String("' is blocked: it is an address of this computer, whose own services the workspace may not reach")),
                     qPrintable(refused.output));
        }
        QVERIFY2(answers[2].contains(QLatin1String("2001:470:ffff::77")), qPrintable(answers[2]));
        QCOMPARE(reached, 1);

        // The positive control: once admitted, the same endpoint answers.
        proxy->policy().admit(QHostAddress(QStringLiteral("192.0.3.77")), service.serverPort());
        const GuestCommandResult admitted = awaitTask(
            bridge.exec(prelude + QStringLiteral("print(proxied(b'CONNECT 192.0.3.77:%1 HTTP/1.1', get))\nEOF").arg(port), 60), 90000);
        QCOMPARE(admitted.output, QStringLiteral("HTTP/1.1 200 Connection established | host"));
        QCOMPARE(reached, 2);
    }

    // The kernel delivers more than its interfaces' addresses to this
    // computer: a whole prefix on the loopback and AnyIP routes. Judged in
    // a network of the test's own, each is refused, while addresses beside
    // them pass, and the run's network, which has none of these routes,
    // lets the same addresses pass.
    void addressesRoutedToThisComputerAreRefused()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, for a network of the test's own");
        struct Case {
            const char* url;
            bool refused;
        };
        QList<Case> cases{
            {"http://45.33.32.77/", true},          // in the prefix on the loopback
            {"http://45.33.32.1/", true},           // the prefix's own address
            {"https://8.8.4.4/", true},             // an AnyIP route
            {"http://[::ffff:8.8.4.4]/", true},     // the same, IPv4-mapped
            {"http://45.33.33.77/", false},         // beside the prefix
            {"https://8.8.8.8/", false},            // beside the AnyIP route
        };
        // The judgement asks the kernel of the calling thread's network: a
        // thread of its own takes a new one (which goes with it), and the
        // commands it starts set it up.
        QStringList outcomes;
        std::thread judge([&] {
            const auto ip = [](const char* arguments) {
                return std::system((std::string("ip ") + arguments + " >/dev/null 2>&1").c_str()) == 0;
            };
            if (::unshare(CLONE_NEWNET) != 0 || !ip("link set lo up") || !ip("addr add 45.33.32.1/24 dev lo")
                || !ip("route add local 8.8.4.4 dev lo")
                // A way out, so that the addresses beside them have an ordinary route.
                || !ip("route add default dev lo")) {
                outcomes << QStringLiteral("no network of the test's own: ") + QString::fromLocal8Bit(std::strerror(errno));
                return;
            }
            if (ip("-6 route add local 2606:4700:4700::1111 dev lo"))
                cases.append({"https://[2606:4700:4700::1111]/", true});
            GuestNetworkPolicy policy;
            for (const Case& c : cases) {
                try {
                    policy.judge(QUrl(QString::fromLatin1(c.url)));
                    outcomes << QStringLiteral("passed");
                } catch (const GuestNetworkError& error) {
                    outcomes << error.message();
                }
            }
        });
        judge.join();
        QVERIFY2(outcomes.size() == cases.size(), qPrintable(outcomes.join(u'\n')));
        for (qsizetype i = 0; i < cases.size(); ++i) {
            const QString expected = cases[i].refused ? QStringLiteral("is blocked: it is an address of this computer") : QStringLiteral("passed");
            QVERIFY2(outcomes[i].contains(expected), qPrintable(QString::fromLatin1(cases[i].url) + QStringLiteral(": ") + outcomes[i]));
        }
        // Here, in the run's network, nothing routes them locally.
        GuestNetworkPolicy policy;
        for (const char* url : {"http://45.33.32.77/", "https://8.8.4.4/"})
            QVERIFY(std::holds_alternative<QHostAddress>(policy.judge(QUrl(QString::fromLatin1(url)))));
    }

    // The relay's own complaints (its time, process id, the proxy's path)
    // never reach the guest: they go to the app's log.
    void theRelayKeepsItsMessagesFromTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        GuestNetworkProxy* proxy = bridge.linuxVM()->networkProxy();
        static QStringList logged;
        logged.clear();
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message.contains(QLatin1String("network relay:")))
                logged << message;
            else if (previous)
                previous(type, context, message);
        });
        const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(previous); });
        // The proxy goes away for a moment: every relay fails to connect.
        const QString path = proxy->socketPath();
        QTemporaryDir elsewhere;
        QVERIFY(proxy->listen(elsewhere.filePath(QStringLiteral("away.sock"))));
        const auto restoreProxy = qScopeGuard([proxy, path] { proxy->listen(path); });
        awaitTask(bridge.exec(QStringLiteral("iptables -P OUTPUT ACCEPT; iptables -F"), 20));
        const GuestCommandResult probe = awaitTask(bridge.exec(
            QStringLiteral("python3 - <<'EOF'\n"
                           "import socket\n"
                           "s = socket.create_connection(('10.0.2.100', 3128), 10)\n"
                           "s.settimeout(10)\n"
                           "s.sendall(b'GET http://example.com/ HTTP/1.1\\r\\n\\r\\n')\n"
                           "got = b''\n"
                           "try:\n"
                           "    while True:\n"
                           "        data = s.recv(4096)\n"
                           "        if not data: break\n"
                           "        got += data\n"
                           "except OSError as e:\n"
                           "    pass\n"
                           "print(repr(got))\n"
                           "EOF"),
            30), 60000);
        QCOMPARE(probe.output, QStringLiteral("b''"));
        QTRY_VERIFY_WITH_TIMEOUT(!logged.isEmpty(), 10000);
        QVERIFY2(logged.first().contains(QLatin1String("net.sock")), qPrintable(logged.first()));
    }

    // An iptables that accepts every rule and does nothing: the rule
    // script's own check notices, and the firewall is not reported active.
    void aFirewallThatDoesNothingIsNotReportedActive()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const GuestCommandResult planted = awaitTask(bridge.exec(
            QStringLiteral("iptables -P OUTPUT ACCEPT && iptables -F && mv /usr/sbin/iptables /usr/sbin/iptables.moved && "
                           "printf '#!/bin/sh\\nexit 0\\n' >/usr/sbin/iptables && chmod 755 /usr/sbin/iptables && echo planted"), 20));
        QCOMPARE(planted.output, QStringLiteral("planted"));
        auto restore = teardownGuard([&bridge] {
            awaitTask(bridge.exec(QStringLiteral("mv -f /usr/sbin/iptables.moved /usr/sbin/iptables"), 20));
        });
        const GuestCommandResult lying = awaitTask(bridge.exec(VMFirewall::ruleScript(), 20));
        QVERIFY(!VMFirewall::confirms(lying));
        QVERIFY2(lying.output.contains(QLatin1String("a forbidden datagram left")), qPrintable(lying.output));
        QVERIFY(lying.exitCode != 0);

        // A rule that fails ends the script before its confirmation.
        awaitTask(bridge.exec(QStringLiteral("printf '#!/bin/sh\\ncase \\\"$*\\\" in *LOG*) exit 2;; esac\\n' >/usr/sbin/iptables"), 20));
        const GuestCommandResult failing = awaitTask(bridge.exec(VMFirewall::ruleScript(), 20));
        QCOMPARE(failing.exitCode, 2);
        QVERIFY(!failing.output.contains(VMFirewall::confirmationToken()));

        // The real iptables confirms, and the guest is left without rules.
        restore.dismiss();
        awaitTask(bridge.exec(QStringLiteral("mv -f /usr/sbin/iptables.moved /usr/sbin/iptables"), 20));
        QVERIFY(VMFirewall::confirms(awaitTask(bridge.exec(VMFirewall::ruleScript(), 20))));
        awaitTask(bridge.exec(QStringLiteral("iptables -P OUTPUT ACCEPT; iptables -F"), 20));
    }
};

TOVIMBLE_TEST(GuestNetworkTest)
#include "GuestNetworkTest.moc"
