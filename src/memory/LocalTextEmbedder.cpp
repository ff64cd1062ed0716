/*
 * Builds an embedding by feature hashing, with no state besides a constant word set. embed cuts
 * the text into folded words, drops the stop words and adds three kinds of features to a zeroed
 * vector, each at a slot and with a sign taken from its hash, then scales the sum to unit length.
 * Slots, signs, salts and weights together define the vector space, so after a change to one of
 * them new vectors no longer compare with earlier ones.
 */
#include "memory/LocalTextEmbedder.h"

#include <QSet>
#include <QStringList>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

const QSet<QString>& embeddingStopWords()
{
    static const QSet<QString> words{
        u"a"_s,     u"an"_s,    u"the"_s,   u"and"_s,  u"or"_s,   u"but"_s,  u"of"_s,   u"to"_s,   u"in"_s,
        u"on"_s,    u"at"_s,    u"for"_s,   u"with"_s, u"by"_s,   u"from"_s, u"as"_s,   u"is"_s,   u"are"_s,
        u"was"_s,   u"were"_s,  u"be"_s,    u"been"_s, u"it"_s,   u"its"_s,  u"this"_s, u"that"_s, u"these"_s,
        u"those"_s, u"do"_s,    u"does"_s,  u"did"_s,  u"i"_s,    u"me"_s,   u"my"_s,   u"you"_s,  u"your"_s,
        u"we"_s,    u"our"_s,   u"they"_s,  u"their"_s, u"he"_s,  u"she"_s,  u"his"_s,  u"her"_s,  u"so"_s,
        u"if"_s,    u"than"_s,  u"then"_s,  u"there"_s, u"what"_s, u"which"_s, u"who"_s, u"how"_s, u"can"_s,
        u"could"_s, u"would"_s, u"should"_s, u"will"_s, u"about"_s, u"into"_s, u"not"_s, u"no"_s, u"very"_s,
    };
    return words;
}

// Lower-case words without accents; letters and digits only.
QStringList embeddingWords(const QString& text)
{
    // KD splits "é" into "e" and a combining mark. The loop must skip the mark before the letter
    // test, or the mark would end the word there.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD).toCaseFolded();
    QStringList result;
    QString current;
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing)
            continue;
        if (c.isLetterOrNumber()) {
            current.append(c);
        } else if (!current.isEmpty()) {
            result.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        result.append(current);
    return result;
}

// FNV-1a over the feature's UTF-16 units, then a final mix so that nearby
// features spread over the whole range.
quint64 featureHash(QStringView feature, quint64 salt)
{
    // The salt separates the kinds of features: the piece "cat" of "cats" and the word "cat" hash
    // differently.
    quint64 hash = 14695981039346656037ULL ^ salt;
    for (const QChar c : feature) {
        hash ^= c.unicode();
        hash *= 1099511628211ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash;
}

void addHashedFeature(std::vector<float>& vector, QStringView feature, quint64 salt, float weight)
{
    const quint64 hash = featureHash(feature, salt);
    const size_t slot = size_t(hash % vector.size());
    // The top bit sets the sign, so features that collide in a slot may cancel rather than pile
    // up.
    vector[slot] += (hash >> 63) ? -weight : weight;
}

} // namespace

QString LocalTextEmbedder::modelName() const
{
    return u"tovimble_local_hash_384"_s;
}

std::optional<QList<float>> LocalTextEmbedder::embed(const QString& text)
{
    QStringList content;
    for (const QString& word : embeddingWords(text)) {
        if (!embeddingStopWords().contains(word))
            content.append(word);
    }
    if (content.isEmpty())
        return std::nullopt;

    std::vector<float> vector(kDimensions, 0.0f);
    for (qsizetype i = 0; i < content.size(); ++i) {
        const QString& word = content.at(i);
        addHashedFeature(vector, word, 1, 1.0f);
        // Neighbours are taken after the stop words are gone: "cup of tea" gives the pair "cup
        // tea".
        if (i + 1 < content.size())
            addHashedFeature(vector, QString(word + u' ' + content.at(i + 1)), 2, 0.5f);
        // Pieces of the word, so "prefers" and "preference" meet.
        const QString padded = u'<' + word + u'>';
        // "cat" becomes "<cat>" and gives "<ca", "cat" and "at>"; a one-letter word still gives
        // one piece.
        for (qsizetype start = 0; start + 3 <= padded.size(); ++start)
            addHashedFeature(vector, QStringView(padded).mid(start, 3), 3, 0.35f);
    }
    double squares = 0;
    for (const float value : vector)
        squares += double(value) * double(value);
    // Opposite signs can cancel to all zeros, which has no direction and would divide by zero
    // below.
    if (squares <= 0)
        return std::nullopt;
    const float scale = float(1.0 / std::sqrt(squares));
    QList<float> result;
    result.reserve(kDimensions);
    for (const float value : vector)
        result.append(value * scale);
    return result;
}
