#pragma once

namespace mindloom {

// Prepares Qt WebEngine for the chart view; call it before the QGuiApplication is made.
// Under root, Chromium refuses to start its sandbox, so the sandbox is turned off for that case
// only, and a warning says so.
void prepareWebEngine();

}  // namespace mindloom
