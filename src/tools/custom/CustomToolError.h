#pragma once

#include "core/ComponentError.h"

#include <QString>

enum class CustomToolErrorCode { downloadFailed, decodeFailed, invalidManifest, alreadyInstalled, invalidURL, notSaved };

// Why a custom tool could not be downloaded, installed or given its key.
// The message is the text the sheets show.
class CustomToolError : public ComponentError<CustomToolErrorCode> {
public:
    using ComponentError::ComponentError;

    static CustomToolError downloadFailed(const QString& reason)
    {
        return {CustomToolErrorCode::downloadFailed, QStringLiteral("Download failed: ") + reason};
    }
    static CustomToolError decodeFailed(const QString& reason)
    {
        return {CustomToolErrorCode::decodeFailed, QStringLiteral("Could not parse manifest JSON: ") + reason};
    }
    static CustomToolError invalidManifest(const QString& message)
    {
        return {CustomToolErrorCode::invalidManifest, message};
    }
    static CustomToolError alreadyInstalled(const QString& id)
    {
        return {CustomToolErrorCode::alreadyInstalled,
                QStringLiteral("A tool with id '") + id + QStringLiteral("' is already installed. Uninstall it first.")};
    }
    static CustomToolError invalidURL()
    {
        return {CustomToolErrorCode::invalidURL, QStringLiteral("That doesn't look like a valid URL.")};
    }
    // A manifest file or a key that could not be stored.
    static CustomToolError notSaved(const QString& message) { return {CustomToolErrorCode::notSaved, message}; }
};
