#pragma once

#include <QString>

// A running plug-in reached over HTTP, as the plug-in manager lists it for
// a model request: its display name, its remote address and its
// authorization token (empty when it has none).
struct RemoteMCPServer {
    QString name;
    QString url;
    QString token;

    bool operator==(const RemoteMCPServer&) const = default;
};
