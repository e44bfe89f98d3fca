#pragma once
// The pipeline's view of a GUI. The command line passes none (nullptr).
// All members may be called from any thread of the converting process.
#include <string>
#include <string_view>

namespace ikm {

class GuiHandle {
public:
    virtual ~GuiHandle() = default;
    // "tick", a decimal step count that starts a stage, or a label text.
    virtual void progressBarTick(const std::string& text) = 0;
    // icon: "info", "warning", "error" or empty; replace: the line replaces the last one.
    virtual void addMessage(const std::string& text, const std::string& icon, bool replace) = 0;
    // Read fresh every time (an atomic flag on the GUI side).
    virtual bool conversionAlive() const = 0;
};

}  // namespace ikm
