/*
 * Checks which web addresses BrowserURLGuard lets through and which address it gives back to
 * connect to. Most cases go through refusalOf, which turns the guard's exception into a value that
 * can be compared; the passing cases await checkedAddress and look at its result. Names are
 * answered by TableResolver instead of the network, except for one name put to the system's
 * resolver, and its counter shows when no name was looked up at all.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"

#include "tools/web/BrowserURLGuard.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A resolver that answers from a table and counts its questions.
struct TableResolver {
    QHash<QString, QList<QHostAddress>> answers;
    // Shared, so the copies taken into policies count in one place with the resolver they came
    // from.
    std::shared_ptr<int> asked = std::make_shared<int>(0);

    // The answers are copied into the policy, so those added after this call are not seen by it. A
    // name missing from the table yields an empty list, which stands for a name that does not
    // resolve.
    BrowserURLPolicy policy() const
    {
        BrowserURLPolicy policy;
        policy.resolve = [answers = answers, asked = asked](QString name) -> QCoro::Task<QList<QHostAddress>> {
            ++*asked;
            co_return answers.value(name);
        };
        return policy;
    }
};

// An empty result means the address was let through; errors of another type pass on and fail the
// test.
std::optional<BrowserURLError> refusalOf(const QString& url, const BrowserURLPolicy& policy = {})
{
    try {
        awaitTask(BrowserURLGuard::checkedAddress(QUrl(url), policy));
        return std::nullopt;
    } catch (const BrowserURLError& error) {
        return error;
    }
}

} // namespace

// The address guard: IPv6 literals are judged by their bytes, names by every
// address they resolve to, and the answer is the address to connect to.
class BrowserURLGuardTest : public QObject {
    Q_OBJECT

private slots:
    // Every spelling of a refused address is refused, however it is written.
    void ipv6LiteralsAreJudgedByTheirBytes_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("refused");
        for (const char* host : {"[0::1]", "[::0:1]", "[0:0::0:0:1]", "[::ffff:7f00:1]", "[::ffff:a9fe:a9fe]",
                                 "[::ffff:0a00:0001]", "[::ffff:0:7f00:1]", "[::7f00:1]", "[::a00:1]", "[febf::1]",
                                 "[FE80::1]", "[fec0::1]", "[feff::1]", "[FEC0:0:0:0:0:0:0:1]", "[::]",
                                 "[0000::0000]", "[64:ff9b::a9fe:a9fe]", "[2002:7f00:1::]", "[2001:0:1::1]",
                                 "[fd00::1]", "[ff02::1]", "[2001:db8::1]", "[100::1]"})
            QTest::newRow(host) << QString::fromLatin1(host) << true;
        // Two addresses that must pass, so that refusing everything would not do; 808:808 is
        // 8.8.8.8.
        QTest::newRow("public") << u"[2606:4700::1111]"_s << false;
        QTest::newRow("mapped public") << u"[::ffff:808:808]"_s << false;
    }
    void ipv6LiteralsAreJudgedByTheirBytes()
    {
        QFETCH(QString, host);
        QFETCH(bool, refused);
        const std::optional<BrowserURLError> refusal = refusalOf(u"http://"_s + host + u"/"_s);
        QCOMPARE(refusal.has_value(), refused);
        if (refusal)
            QVERIFY2(refusal->message().startsWith(u"Access to "_s), qPrintable(refusal->message()));
    }

    void aLiteralIsConnectedToAsWritten()
    {
        // The result is the address alone, without brackets, port or path.
        QCOMPARE(awaitTask(BrowserURLGuard::checkedAddress(QUrl(u"http://[2606:4700::1111]:8080/x"_s))),
                 QHostAddress(u"2606:4700::1111"_s));
        QCOMPARE(awaitTask(BrowserURLGuard::checkedAddress(QUrl(u"https://93.184.216.34/"_s))),
                 QHostAddress(u"93.184.216.34"_s));
    }

    void aNameIsJudgedByEveryAddressAndAnsweredWithOne()
    {
        TableResolver resolver;
        // IPv6 stands first here, so the IPv4 answer below is a choice and not just the head of
        // the list.
        resolver.answers.insert(u"public.test"_s, {QHostAddress(u"2606:4700::1111"_s), QHostAddress(u"93.184.216.34"_s)});
        // One private address is enough to refuse the name, whatever stands before it.
        resolver.answers.insert(u"mixed.test"_s, {QHostAddress(u"93.184.216.34"_s), QHostAddress(u"10.1.2.3"_s)});
        resolver.answers.insert(u"rebound.test"_s, {QHostAddress(u"::ffff:127.0.0.1"_s)});
        const BrowserURLPolicy policy = resolver.policy();

        // The IPv4 address is the one connected to.
        QCOMPARE(awaitTask(BrowserURLGuard::checkedAddress(QUrl(u"https://public.test/"_s), policy)),
                 QHostAddress(u"93.184.216.34"_s));
        const std::optional<BrowserURLError> mixed = refusalOf(u"https://mixed.test/"_s, policy);
        QVERIFY(mixed);
        QCOMPARE(mixed->code(), BrowserURLErrorCode::privateIPBlocked);
        QCOMPARE(mixed->message(), u"Access to private/internal IP 'mixed.test' is blocked for security"_s);
        QCOMPARE(refusalOf(u"https://rebound.test/"_s, policy)->code(), BrowserURLErrorCode::privateIPBlocked);
        // The host is lower-cased on the way, so Nowhere.test appears as nowhere.test in the
        // message.
        const std::optional<BrowserURLError> unknown = refusalOf(u"https://Nowhere.test/"_s, policy);
        QCOMPARE(unknown->code(), BrowserURLErrorCode::hostNotFound);
        QCOMPARE(unknown->message(), u"The host name 'nowhere.test' does not resolve: no address was found for it"_s);
        // The system's own resolver: a name that can never resolve.
        const std::optional<BrowserURLError> invalid = refusalOf(u"https://no-such-host.invalid/"_s);
        QVERIFY(invalid);
        QCOMPARE(invalid->message(), u"The host name 'no-such-host.invalid' does not resolve: no address was found for it"_s);
        // Literals and listed names never reach the resolver.
        const int asked = *resolver.asked;
        QVERIFY(refusalOf(u"http://localhost/"_s, policy));
        QVERIFY(refusalOf(u"http://metadata.google.internal/"_s, policy));
        QVERIFY(!refusalOf(u"http://93.184.216.34/"_s, policy));
        QCOMPARE(*resolver.asked, asked);
    }

    // A policy admits exactly its endpoints: the port, not the machine.
    void anAdmittedEndpointPassesAndNothingNextToIt()
    {
        BrowserURLPolicy policy = BrowserURLPolicy::admittingLoopbackPort(8123);
        QCOMPARE(awaitTask(BrowserURLGuard::checkedAddress(QUrl(u"http://127.0.0.1:8123/"_s), policy)),
                 QHostAddress(QHostAddress::LocalHost));
        QVERIFY(refusalOf(u"http://127.0.0.1:8124/"_s, policy));
        QVERIFY(refusalOf(u"http://127.0.0.1:8123/"_s));  // the default policy
        // The endpoint is the admitted one, so it is the scheme alone that is refused.
        QCOMPARE(refusalOf(u"ftp://127.0.0.1:8123/"_s, policy)->code(), BrowserURLErrorCode::schemeNotAllowed);
    }
};

TOVIMBLE_TEST(BrowserURLGuardTest)
#include "BrowserURLGuardTest.moc"
