#pragma once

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
