#pragma once

#include <QString>

#include <optional>

// A temporary folder that only this user can see: "Tovimble" in the user's
// runtime folder ($XDG_RUNTIME_DIR, or Qt's per-user fallback), created with
// owner-only permissions. An existing one is used only when it is a real
// folder owned by this user; looser permissions are tightened. Nothing, with
// the reason in `error`, when no such folder can be had. Unlike the shared
// system temporary folder, no other user can read or pre-create files here.
std::optional<QString> privateTemporaryDirectory(QString* error = nullptr);
