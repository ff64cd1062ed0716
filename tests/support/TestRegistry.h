#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

// Each test class registers itself; the area's executable runs them all.
//   class ConversationStoreTest : public QObject { Q_OBJECT … };
//   TOVIMBLE_TEST(ConversationStoreTest)
//   #include "ConversationStoreTest.moc"
using TestFactory = std::function<QObject*()>;
int registerTestClass(const char* name, TestFactory factory);

#define TOVIMBLE_TEST(Class) \
    static const int Class##Registered = registerTestClass(#Class, [] { return static_cast<QObject*>(new Class); });

// A class that runs only when named with --class= (a probe another test
// starts in a process of its own: it fails or crashes on purpose).
int registerProbeClass(const char* name, TestFactory factory);
#define TOVIMBLE_TEST_PROBE(Class) \
    static const int Class##Registered = registerProbeClass(#Class, [] { return static_cast<QObject*>(new Class); });

// Thrown by a test helper that has already failed the running test function
// (awaitTask past its limit) to end that function. Not a std::exception, so
// a test's own handlers for the code's errors let it pass. The runner goes
// on with the class's functions after it, in a new instance of the class.
struct TestFunctionAbandoned {
    QByteArray function;
    QByteArray dataTag;
};
