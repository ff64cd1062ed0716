#pragma once

#include "core/ComponentError.h"
#include "evals/core/EvalCase.h"

#include <QByteArray>
#include <QList>
#include <QString>

enum class EvalCaseLoaderErrorCode { directoryUnreadable, fileUnreadable, decodeFailed };

// Why a case folder could not be loaded; message() is what callers show.
class EvalCaseLoaderError : public ComponentError<EvalCaseLoaderErrorCode> {
public:
    EvalCaseLoaderError(Code code, QString path, QString message)
        : ComponentError(code, std::move(message)), m_path(std::move(path))
    {
    }
    // The folder or file it is about.
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// Reads case files: JSON documents of one case object or an array of them.
namespace EvalCaseLoader {

// Every case of the folder's "*.json" files (any letter case; hidden
// entries and subfolders left out), sorted by category (absent first), then
// name, in code-point order. The first bad file fails the whole load.
// Throws EvalCaseLoaderError.
QList<EvalCase> loadDirectory(const QString& folder);

// The cases of one document: an array of cases, else one case. Throws the
// one-case attempt's JsonDecodeError (a document that is not JSON at all
// throws one too).
QList<EvalCase> decodeCases(const QByteArray& bytes);

} // namespace EvalCaseLoader
