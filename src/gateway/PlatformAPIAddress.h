#pragma once

#include <QUrl>

// Whether an adapter may send its token to this API address: https
// anywhere, plain http only to this machine's loopback (a local test
// server), where nobody on the way reads it.
bool isAllowedPlatformAPIAddress(const QUrl& url);

// The same rule for a WebSocket address: wss anywhere, ws only to the
// loopback.
bool isAllowedPlatformSocketAddress(const QUrl& url);
