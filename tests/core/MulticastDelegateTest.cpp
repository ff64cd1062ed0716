/*
 * Checks which listeners a walk reaches, and in what order, by having each append its name to a
 * log. A test adds listeners, calls invoke with a lambda that hands the log on, and compares the
 * log with the names it expects. The log is cleared between walks, so each comparison covers one
 * walk alone.
 */
#include "core/MulticastDelegate.h"

#include "TestRegistry.h"

#include <QTest>

#include <memory>

namespace {

class Listener {
public:
    virtual ~Listener() = default;
    virtual void notified(QStringList& log) = 0;
};

class NamedListener : public QObject, public Listener {
public:
    explicit NamedListener(QString name) : m_name(std::move(name)) {}
    void notified(QStringList& log) override { log << m_name; }

private:
    QString m_name;
};

} // namespace

class MulticastDelegateTest : public QObject {
    Q_OBJECT

private slots:
    void notifiesLiveListenersInOrderOnce()
    {
        MulticastDelegate<Listener> delegates;
        NamedListener chat(QStringLiteral("chat"));
        // Held by pointer so that the test can destroy this listener midway while the other two
        // live on.
        auto memory = std::make_unique<NamedListener>(QStringLiteral("memory"));
        NamedListener learning(QStringLiteral("learning"));
        delegates.add(&chat);
        delegates.add(memory.get());
        delegates.add(&learning);
        delegates.add(&chat);  // a second add changes nothing
        QCOMPARE(delegates.count(), 3);

        QStringList log;
        delegates.invoke([&](Listener* listener) { listener->notified(log); });
        QCOMPARE(log, (QStringList{"chat", "memory", "learning"}));

        memory.reset();  // a released listener is skipped and dropped
        log.clear();
        delegates.invoke([&](Listener* listener) { listener->notified(log); });
        QCOMPARE(log, (QStringList{"chat", "learning"}));
        // Down from 3, read after the walk that met the released listener.
        QCOMPARE(delegates.count(), 2);
    }

    void listenerAddedDuringAWalkWaitsForTheNext()
    {
        MulticastDelegate<Listener> delegates;
        NamedListener first(QStringLiteral("first"));
        NamedListener late(QStringLiteral("late"));
        delegates.add(&first);
        QStringList log;
        delegates.invoke([&](Listener* listener) {
            listener->notified(log);
            // Runs while invoke is still walking: the first walk logs one name, the second both.
            delegates.add(&late);
        });
        QCOMPARE(log, QStringList{"first"});
        log.clear();
        delegates.invoke([&](Listener* listener) { listener->notified(log); });
        QCOMPARE(log, (QStringList{"first", "late"}));
    }
};

TOVIMBLE_TEST(MulticastDelegateTest)
#include "MulticastDelegateTest.moc"
