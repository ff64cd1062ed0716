#pragma once

#include <QString>

// A cheap estimate of the model tokens a text costs, without any model's
// tokenizer: words × 1.3, or characters / 4 for a text without words;
// at least 1 for any non-empty text, 0 for the empty one.
qint64 estimateTokens(const QString& text);

// Words by Unicode word boundaries: segments holding a letter or a digit.
qint64 countWords(const QString& text);
