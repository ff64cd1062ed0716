#pragma once

#include <QString>

// The machine's load averages (1, 5 and 15 minutes), for the figures beside them.
QString loadAverage();
