/*
 * Runs IMAP, SMTP and CalDAV servers as child processes and gives tests the ports, credentials and
 * client options to reach them. The mail servers share one set of certificates, made on first use,
 * and clientOptions() hands the matching CA to the client, so verification can succeed. Each
 * fixture keeps its files in its own temporary folder. Call start() first and go on only if it
 * returns true, since it picks the ports and waits until the server is ready. The destructors stop
 * the processes.
 */
#pragma once

// Real mail servers for the e-mail tests, each started on a free loopback
// port in a throwaway folder and stopped with the fixture: Debian's
// dovecot (IMAP, implicit TLS and STARTTLS), aiosmtpd (SMTP) and a test
// certificate authority that signs their certificate. Nothing system-wide
// is touched.

#include "integrations/email/IMAPClient.h"

#include "AwaitTask.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace mailtest {

// Listening on port 0 lets the system choose an unused port. The probe closes on return so that
// the server can bind the number, which is not reserved from then on, so ask for it just before
// starting the server.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Blocks for up to 60 seconds. A program that cannot be started, runs longer or exits with a code
// other than 0 gives false.
inline bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

// A CA and a server certificate for localhost and 127.0.0.1, made once per
// test run with the openssl command.
struct TestCertificates {
    QTemporaryDir dir;
    QString caPath, certPath, keyPath;
    QList<QSslCertificate> ca;
    bool ok = false;

    // The static is built on the first call and kept until the program exits. A failure is kept
    // too: ok stays false and openssl is not run again.
    static const TestCertificates& shared()
    {
        static TestCertificates certificates;
        return certificates;
    }

    TestCertificates()
    {
        // QTemporaryDir makes a folder that only its owner can enter. The wider mode lets a server
        // running under another account reach the certificate files.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ReadOther | QFileDevice::ExeOther |
                                              QFileDevice::ReadGroup | QFileDevice::ExeGroup);
        caPath = dir.filePath("ca.pem");
        certPath = dir.filePath("server.pem");
        keyPath = dir.filePath("server.key");
        const QString ext = dir.filePath("ext.cnf");
        QFile extFile(ext);
        extFile.open(QIODevice::WriteOnly);
        // Clients connect by IP address, and verification compares that with the subject
        // alternative names. The common name localhost alone would not match 127.0.0.1.
        extFile.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        extFile.close();
        // The order matters: the CA key and certificate come first, then the server key and its
        // signing request, then the CA signs that request. The chain stops at the first failure.
        // -nodes leaves the keys unencrypted, so a server can load them without a passphrase.
        ok = run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath("ca.key"),
                             "-out", caPath, "-days", "2", "-subj", "/CN=Tovimble Test CA"}) &&
             run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", keyPath, "-out",
                             dir.filePath("server.csr"), "-subj", "/CN=localhost"}) &&
             run("openssl", {"x509", "-req", "-in", dir.filePath("server.csr"), "-CA", caPath, "-CAkey",
                             dir.filePath("ca.key"), "-CAcreateserial", "-out", certPath, "-days", "2", "-extfile",
                             ext});
        QFile::setPermissions(keyPath, QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
        ca = QSslCertificate::fromPath(caPath);
        // fromPath returns an empty list for a missing or unreadable file, so ok also means that
        // the client has a CA to verify against.
        ok = ok && !ca.isEmpty();
    }
};

// Client options that trust the test CA only, with verification on, and
// short waits.
inline MailConnectionOptions clientOptions(std::chrono::milliseconds step = std::chrono::seconds(10))
{
    MailConnectionOptions options;
    options.tls.setCaCertificates(TestCertificates::shared().ca);
    options.connectTimeout = std::chrono::seconds(10);
    // A test about a silent server can pass a short step, such as 200 ms, without shortening the
    // time allowed for connecting.
    options.stepTimeout = step;
    return options;
}

// Sets mode 0755, replacing the permissions the path had before.
inline void openUp(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup);
}

// Waits until something accepts connections on the port.
inline bool waitForPort(quint16 port, QProcess& process)
{
    // Kept outside the lambda because the wait also ends when the process has exited. Only this
    // flag tells a listening server from a dead one, and the early end saves waiting the full 30
    // seconds.
    bool accepted = false;
    (void)QTest::qWaitFor([&] {
        // Each poll uses a new socket, so a refused attempt leaves no state behind for the next
        // one.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        accepted = probe.waitForConnected(100);
        return accepted || process.state() == QProcess::NotRunning;
    }, 30000);
    return accepted;
}

// Dovecot with one user, a passwd file and a maildir in a throwaway folder.
class DovecotServer {
public:
    QString user = QStringLiteral("ada@example.org");
    QString password = QStringLiteral("s3cret pass");
    quint16 imapsPort = 0;  // TLS from the first byte
    quint16 imapPort = 0;   // plain, STARTTLS offered

    bool start()
    {
        if (!TestCertificates::shared().ok)
            return false;
        openUp(m_dir.path());
        const QString root = m_dir.path();
        QDir(root).mkpath("run");
        QDir(root).mkpath("mail");
        openUp(root + "/run");
        imapsPort = freePort();
        imapPort = freePort();
        // Dovecot started as root switches to its own system accounts. An ordinary user cannot
        // switch, so every service then has to run as that user.
        const bool asRoot = ::geteuid() == 0;
        const QString me = qEnvironmentVariable("USER", QStringLiteral("root"));
        QFile passwd(root + "/passwd");
        passwd.open(QIODevice::WriteOnly);
        // Colons separate the fields of a passwd-file, so the space in the password is harmless
        // but a colon would cut it short. The {PLAIN} prefix says the password is stored unhashed.
        passwd.write((user + ":{PLAIN}" + password + ":::::\n").toUtf8());
        passwd.close();
        openUp(root + "/passwd");
        QString config;
        config += "base_dir = " + root + "/run\n";
        config += "state_dir = " + root + "/run/state\n";
        // The port in the name keeps this instance distinct from other Dovecot instances on the
        // machine.
        config += "instance_name = tovimble-test-" + QString::number(imapsPort) + "\n";
        config += "listen = 127.0.0.1\nprotocols = imap\n";
        config += "log_path = " + root + "/dovecot.log\n";
        // The < makes Dovecot read the setting's value from the file; without it the path itself
        // would be taken as the certificate.
        config += "ssl = yes\nssl_cert = <" + TestCertificates::shared().certPath + "\n";
        config += "ssl_key = <" + TestCertificates::shared().keyPath + "\n";
        // Plain-text login has to be allowed for tests that log in on the port without TLS. The
        // low first_valid_uid admits system accounts such as dovecot, and a delay of 0 lets
        // wrong-password tests finish at once.
        config += "disable_plaintext_auth = no\nauth_mechanisms = plain login\nfirst_valid_uid = 1\nauth_failure_delay = 0\n";
        config += "mail_location = maildir:" + root + "/mail/%u\n";
        if (asRoot) {
            config += "default_login_user = dovenull\ndefault_internal_user = dovecot\n"
                      "default_internal_group = dovecot\n";
        } else {
            config += "default_login_user = " + me + "\ndefault_internal_user = " + me + "\n";
        }
        config += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + root +
                  "/passwd\n}\n";
        // arg() replaces only the numbered markers, so %u is left for Dovecot, which expands it to
        // the full user name. The home is therefore the same folder as in mail_location.
        config += QStringLiteral("userdb {\n  driver = static\n  args = uid=%1 gid=%2 home=%3/mail/%u\n}\n")
                      .arg(asRoot ? "dovecot" : QString::number(::getuid()),
                           asRoot ? "dovecot" : QString::number(::getgid()), root);
        // %1 is the STARTTLS port and %2 the implicit TLS port, in the order of the arg() calls.
        // The empty chroot settings switch chroot off, since it needs root.
        config += QStringLiteral("service imap-login {\n  chroot =\n  inet_listener imap {\n    port = %1\n  }\n"
                                 "  inet_listener imaps {\n    port = %2\n    ssl = yes\n  }\n}\n"
                                 "service anvil {\n  chroot =\n}\n")
                      .arg(imapPort)
                      .arg(imapsPort);
        QFile file(root + "/dovecot.conf");
        file.open(QIODevice::WriteOnly);
        file.write(config.toUtf8());
        file.close();
        // The folder was made by root, but mail is delivered and read under the dovecot account,
        // which must be able to write there.
        if (asRoot)
            run("chown", {"-R", "dovecot:dovecot", root + "/mail"});
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // -F keeps Dovecot in the foreground. If it detached, terminate() would not reach it and
        // waitForPort() would take the server for dead.
        m_process.start("/usr/sbin/dovecot", {"-F", "-c", root + "/dovecot.conf"});
        return m_process.waitForStarted() && waitForPort(imapsPort, m_process) && waitForPort(imapPort, m_process);
    }

    ~DovecotServer()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

    // Returns the whole log so far, or an empty string when there is no log file.
    QString log() const
    {
        QFile file(m_dir.filePath("dovecot.log"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    // Seeds a folder through IMAP APPEND (a literal), as a client would.
    void append(const QString& folder, const QByteArray& message, bool seen = false)
    {
        // The closure is a temporary that lives until the end of this statement, so its reference
        // captures stay valid while awaitTask runs the coroutine.
        awaitTask([&]() -> QCoro::Task<void> {
            IMAPClient client(QStringLiteral("127.0.0.1"), imapsPort, MailTransportSecurity::implicitTLS,
                              clientOptions());
            co_await client.connect();
            co_await client.login(user, password);
            // INBOX exists for every IMAP user, so only other folders are created.
            if (folder != QLatin1String("INBOX"))
                co_await client.sendCommand(QStringLiteral("CREATE ") + QString::fromUtf8(IMAPClient::quoted(folder.toUtf8())));
            // The flag marks the part sent as a literal. The message needs that because it
            // contains line breaks, which a quoted string cannot hold.
            QList<IMAPCommandPart> parts{{"APPEND " + IMAPClient::quoted(folder.toUtf8()) +
                                              (seen ? " (\\Seen) " : " () "),
                                          false},
                                         {message, true}};
            const IMAPResponse response = co_await client.sendCommand(parts);
            // A refused APPEND fails here with the server's own answer, not later as a puzzling
            // missing message.
            if (!response.ok())
                throw std::runtime_error(response.raw.toStdString());
            co_await client.logout();
        }());
    }

private:
    // Declared before the process, so it is destroyed after it and the folder outlives the server
    // using it.
    QTemporaryDir m_dir;
    QProcess m_process;
};

// aiosmtpd with AUTH LOGIN; accepted messages land in a folder.
class SmtpServer {
public:
    QString user = QStringLiteral("ada@example.org");
    QString password = QStringLiteral("s3cret pass");
    quint16 port = 0;

    // mode: "tls", "starttls" or "plain"
    bool start(const QString& mode)
    {
        if (!TestCertificates::shared().ok)
            return false;
        port = freePort();
        // Standard output is left to carry the ready line alone, while Python's errors appear in
        // the test's own output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3",
                        {QStringLiteral(TOVIMBLE_EMAIL_SERVERS) + "/smtp_server.py", QString::number(port), mode,
                         TestCertificates::shared().certPath, TestCertificates::shared().keyPath, m_dir.path(), user,
                         password});
        // The script reports readiness by printing a line, so no port is polled. Silence for 20
        // seconds or any other first line counts as a failed start.
        return m_process.waitForStarted() && m_process.waitForReadyRead(20000) &&
               m_process.readLine().startsWith("ready");
    }

    ~SmtpServer()
    {
        // Closing standard input comes first and leaves the script 5 seconds to exit by itself; it
        // is killed only if it is still running then.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    // The raw messages in the order they arrived.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> out;
        // Files are numbered from 1 and the first missing number ends the list: with 1.eml and
        // 2.eml present, opening 3.eml fails and two messages are returned.
        for (int n = 1;; ++n) {
            QFile file(m_dir.filePath(QString::number(n) + ".eml"));
            if (!file.open(QIODevice::ReadOnly))
                return out;
            out << file.readAll();
        }
    }

    // n counts from 1, so envelope(1) belongs to messages().first(). A missing or unparsable file
    // gives an empty object.
    QJsonObject envelope(int n) const
    {
        QFile file(m_dir.filePath(QString::number(n) + ".json"));
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

// Radicale (CalDAV) with one user and one calendar collection made with
// MKCALENDAR.
class RadicaleServer {
public:
    QString user = QStringLiteral("ada");
    QString password = QStringLiteral("c4l pass");
    quint16 port = 0;

    bool start()
    {
        port = freePort();
        QFile users(m_dir.filePath("users"));
        users.open(QIODevice::WriteOnly);
        // One htpasswd line with the password unhashed, which matches the plain encryption option
        // passed below.
        users.write((user + ":" + password + "\n").toUtf8());
        users.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("/usr/bin/python3",
                        {"-m", "radicale", "--server-hosts", "127.0.0.1:" + QString::number(port),
                         "--storage-filesystem-folder", m_dir.filePath("collections"), "--auth-type", "htpasswd",
                         "--auth-htpasswd-filename", m_dir.filePath("users"), "--auth-htpasswd-encryption", "plain"});
        // curl makes a single attempt, so the port must accept connections before the calendar is
        // requested.
        if (!m_process.waitForStarted() || !waitForPort(port, m_process))
            return false;
        // -f turns an HTTP error status into a non-zero exit code, so start() returns true only if
        // the calendar was created.
        return run("curl", {"-sf", "-u", user + ":" + password, "-X", "MKCALENDAR", calendarURL()});
    }

    // Usable only after start(), because the port is 0 until then.
    QString calendarURL() const { return QStringLiteral("http://127.0.0.1:%1/%2/work/").arg(port).arg(user); }

    ~RadicaleServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

}  // namespace mailtest
