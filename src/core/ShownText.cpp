#include "core/ShownText.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace ShownText {

Reading readingBeyondAscii(char32_t c)
{
    if (c == 0x85 || c == 0x2028 || c == 0x2029)
        return Reading::lineBreak;
    if (u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return Reading::unseen;
    if (u_isUWhiteSpace(UChar32(c)))
        return Reading::blank;
    return Reading::content;
}

QString wellFormed(const QString& text)
{
    QString subject = text;
    for (qsizetype i = 0; i < subject.size(); ++i) {
        const QChar c = subject.at(i);
        if (c.isHighSurrogate() && i + 1 < subject.size() && subject.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            subject[i] = QChar::ReplacementCharacter;
    }
    return subject;
}

QString valueReading(QStringView value)
{
    QString units;
    units.reserve(value.size());
    bool blank = false;
    for (qsizetype at = 0; at < value.size();) {
        const auto [point, length] = pointAt(value, at);
        switch (readingOf(point)) {
        case Reading::unseen: break;
        case Reading::blank:
        case Reading::lineBreak: blank = !units.isEmpty(); break;
        case Reading::content:
            if (blank)
                units.append(u' ');
            blank = false;
            if (length == 1)
                units.append(QChar(char16_t(point)));
            else
                units.append(value.sliced(at, length));
            break;
        }
        at += length;
    }
    return units;
}

FoldedText::FoldedText(QStringView text)
{
    m_text.reserve(text.size());
    bool mapped = false;
    for (qsizetype at = 0; at < text.size();) {
        const char16_t c = text.at(at).unicode();
        if (c < 0x80) {
            m_text.append(QChar(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c));
            if (mapped) {
                m_from.push_back(at);
                m_to.push_back(at + 1);
            }
            ++at;
            continue;
        }
        const int length = QChar::isHighSurrogate(c) && at + 1 < text.size() && text.at(at + 1).isLowSurrogate() ? 2 : 1;
        // A folding is at most three code points.
        UChar folded[8];
        UErrorCode status = U_ZERO_ERROR;
        int32_t written = u_strFoldCase(folded, 8, reinterpret_cast<const UChar*>(text.utf16()) + at, length,
                                        U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status) || written <= 0 || written > 8) {
            std::copy_n(reinterpret_cast<const UChar*>(text.utf16()) + at, length, folded);
            written = length;
        }
        if (written != length && !mapped) {
            // The units so far stand where they stood.
            m_from.reserve(text.size() + 16);
            m_to.reserve(text.size() + 16);
            for (qsizetype i = 0; i < m_text.size(); ++i) {
                m_from.push_back(i);
                m_to.push_back(i + 1);
            }
            mapped = true;
        }
        m_text.append(reinterpret_cast<const QChar*>(folded), written);
        for (int k = 0; mapped && k < written; ++k) {
            m_from.push_back(at);
            m_to.push_back(at + length);
        }
        at += length;
    }
}

} // namespace ShownText
