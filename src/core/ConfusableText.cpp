#include "core/ConfusableText.h"

#include <unicode/uspoof.h>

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

} // namespace

QString readingKey(QStringView text)
{
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_KD);
    // The skeleton writes some letters with a mark of its own ("ł" as "l"
    // and a stroke); those go as well.
    QString key = withoutCombiningMarks(skeleton(withoutCombiningMarks(decomposed).toCaseFolded()).toCaseFolded());
    key.replace(u'l', u'i');
    return key;
}

} // namespace ConfusableText
