#pragma once

#include <memory>

class EvalEngine;
class TovimbleSettingsStore;

// What the evaluations screen needs from the app that shows it: the
// settings, and a fresh evaluation engine with the app's tools. The app's
// coordinator is one; the screen takes it as a plain QObject.
class EvalEngineSource {
public:
    virtual ~EvalEngineSource() = default;
    virtual TovimbleSettingsStore* settingsStore() const = 0;
    // Null when the app can no longer make one.
    virtual std::unique_ptr<EvalEngine> makeEvalEngine() = 0;
};
