#include "core/ConfusableText.h"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <QHash>

#include <optional>

namespace ConfusableText {

namespace {

// Built once and only read afterwards: ICU's checks through a const checker
// may run on several threads at once.
const USpoofChecker* confusableSpoofChecker()
{
    static const USpoofChecker* const checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        if (U_FAILURE(status)) {
            uspoof_close(opened);
            return static_cast<USpoofChecker*>(nullptr);
        }
        return opened;
    }();
    return checker;
}

} // namespace

QString skeleton(QStringView text)
{
    const USpoofChecker* checker = confusableSpoofChecker();
    if (!checker || text.isEmpty() || text.size() > INT32_MAX / 4)
        return text.toString();
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    QString result(text.size() * 2 + 4, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uspoof_getSkeleton(checker, 0, source, int32_t(text.size()),
                                        reinterpret_cast<UChar*>(result.data()), int32_t(result.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        result.resize(length);
        status = U_ZERO_ERROR;
        length = uspoof_getSkeleton(checker, 0, source, int32_t(text.size()), reinterpret_cast<UChar*>(result.data()),
                                    int32_t(result.size()), &status);
    }
    if (U_FAILURE(status))
        return text.toString();
    result.resize(length);
    return result;
}

namespace {

// The text without combining marks and format characters.
QString withoutCombiningMarks(const QString& text)
{
    QString visible;
    visible.reserve(text.size());
    for (qsizetype at = 0; at < text.size();) {
        const char32_t c = codePointAt(text, at);
        const qsizetype length = unitCount(c);
        const QChar::Category category = QChar::category(c);
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_Enclosing
            && category != QChar::Other_Format)
            visible.append(text.sliced(at, length));
        at += length;
    }
    return visible;
}

bool isPlainLatin(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80 || !c.isLetterOrNumber())
            return false;
    }
    return true;
}

// The Latin letter a small capital stands for ("ᴍ" for "m", "ʀ" for "r"):
// Unicode names them "LATIN LETTER SMALL CAPITAL M".
std::optional<QString> smallCapitalLetters(char32_t c)
{
    char name[96];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(UChar32(c), U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_FAILURE(status) || length <= 0)
        return std::nullopt;
    static const QByteArray prefix = QByteArrayLiteral("LATIN LETTER SMALL CAPITAL ");
    const QByteArray full(name, length);
    if (!full.startsWith(prefix))
        return std::nullopt;
    const QByteArray letters = full.mid(prefix.size());
    for (const char letter : letters) {
        if (letter < 'A' || letter > 'Z')
            return std::nullopt;
    }
    return QString::fromLatin1(letters).toLower();
}

// The Latin letter a symbol is drawn as ("🅸", "🄸", "🇮"): Unicode names
// them "NEGATIVE SQUARED LATIN CAPITAL LETTER I", "REGIONAL INDICATOR
// SYMBOL LETTER I".
std::optional<QString> symbolLetter(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    if (category != QChar::Symbol_Other && category != QChar::Symbol_Math)
        return std::nullopt;
    char name[96];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(UChar32(c), U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_FAILURE(status) || length < 3)
        return std::nullopt;
    const QByteArray full(name, length);
    if (full.at(length - 2) != ' ' || full.at(length - 1) < 'A' || full.at(length - 1) > 'Z')
        return std::nullopt;
    if (!full.endsWith(QByteArray(" LATIN CAPITAL LETTER ") + full.back())
        && !full.endsWith(QByteArray(" LATIN SMALL LETTER ") + full.back())
        && !full.endsWith(QByteArray(" SYMBOL LETTER ") + full.back()))
        return std::nullopt;
    return QString(QChar(full.back())).toLower();
}

// What a letter of another script is read as, when its skeleton is no Latin
// letter: a small capital as its letter, another letter as its capital
// when the capital's skeleton is Latin (Cyrillic "м", whose skeleton is the
// small capital "ᴍ", as "m", the skeleton of its capital "М"). The letter
// itself otherwise.
QString readingOfLetter(char32_t c)
{
    const QString single = QString::fromUcs4(&c, 1);
    if (!QChar::isLetter(c))
        return symbolLetter(c).value_or(single);
    if (isPlainLatin(skeleton(single).toCaseFolded()))
        return single;
    if (const std::optional<QString> letters = smallCapitalLetters(c))
        return *letters;
    const QString capital = single.toUpper();
    if (capital == single)
        return single;
    const QString capitalReading = skeleton(capital).toCaseFolded();
    return isPlainLatin(capitalReading) ? capitalReading : single;
}

// The text with every letter beyond ASCII as readingOfLetter() reads it.
QString withLettersAsRead(const QString& text)
{
    QString result;
    result.reserve(text.size());
    QHash<char32_t, QString> readings;
    for (qsizetype at = 0; at < text.size();) {
        const char32_t c = codePointAt(text, at);
        const qsizetype length = unitCount(c);
        if (c < 0x80) {
            result.append(text.at(at));
        } else {
            auto known = readings.constFind(c);
            if (known == readings.constEnd())
                known = readings.insert(c, readingOfLetter(c));
            result.append(*known);
        }
        at += length;
    }
    return result;
}

} // namespace

QString readingKey(QStringView text)
{
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_KD);
    // The skeleton writes some letters with a mark of its own ("ł" as "l"
    // and a stroke); those go as well.
    const QString letters = withLettersAsRead(withoutCombiningMarks(decomposed).toCaseFolded());
    QString key = withoutCombiningMarks(skeleton(letters.toCaseFolded()).toCaseFolded());
    key.replace(u'l', u'i');
    return key;
}

} // namespace ConfusableText
