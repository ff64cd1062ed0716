#pragma once

#include <QString>
#include <QStringView>

// The one quoting rule for values put into guest shell commands: the value
// between single quotes, each embedded single quote written as '\''.
// shellQuote("it's") == "'it'\\''s'".
QString shellQuote(QStringView value);
