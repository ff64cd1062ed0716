#pragma once

#include "TestFunctionGuard.h"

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
    static const int Class##Registered = registerTestClass(#Class, [] { return static_cast<QObject*>(new GuardedTest<Class>); });

// A class that runs only when named with --class= (a probe another test
// starts in a process of its own: it fails or crashes on purpose).
int registerProbeClass(const char* name, TestFactory factory);
#define TOVIMBLE_TEST_PROBE(Class) \
    static const int Class##Registered = registerProbeClass(#Class, [] { return static_cast<QObject*>(new GuardedTest<Class>); });
