#pragma once

#include <QHashFunctions>
#include <QString>
#include <QUuid>

// One Python block: the reply that holds its "python_act" call, and the
// call's id. Providers reuse call ids, also within one conversation (one
// that numbers the calls of each answer), so the id alone names no block.
struct CodeActBlockID {
    QUuid messageID;  // null when the reply is not known
    QString callID;

    bool isEmpty() const { return callID.isEmpty(); }
    bool operator==(const CodeActBlockID&) const = default;
};

inline size_t qHash(const CodeActBlockID& block, size_t seed = 0)
{
    return qHashMulti(seed, block.messageID, block.callID);
}
