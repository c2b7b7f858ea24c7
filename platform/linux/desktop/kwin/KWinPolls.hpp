#pragma once

#include "GLibPointers.hpp"
#include "GLibThread.hpp"

#include <chrono>
#include <cstdint>
#include <gio/gio.h>
#include <string>
#include <vector>

namespace pemrok::kwin {

// The script's requests for work, each a call of its Poll method that is held until there is
// something to ask of the script (windows to activate, or a question whether every earlier change
// was told), or until the hold has passed, when it is answered with nothing to do. Used on the
// tracker's thread only.
class Polls {
public:
    Polls(const GLibThread& thread, std::chrono::milliseconds hold)
        : thread_(thread)
        , hold_(hold) {}

    // Keeps a Poll call until flush() answers it.
    void hold(GDBusMethodInvocation* poll);
    // Asks the script to activate the window of KWin's id `scriptId` at the next answer.
    void requestActivation(std::string scriptId);
    // Asks the script at the next answer whether every change so far was told; the number it
    // will report back once it has.
    std::uint64_t requestSync();
    // Answers the oldest held poll with what there is to ask, questions only once the script has
    // `reported` at all; with nothing to ask, starts the hold's timer.
    void flush(bool reported);
    // Answers every held poll with nothing to do.
    void answerAll();
    void stopTimer() { timer_.reset(); }
    // Drops what was to be asked and answers every held poll, as when KWin or the bus went away.
    void forget();

private:
    static gboolean onHeldLongEnough(gpointer self);

    const GLibThread& thread_;
    const std::chrono::milliseconds hold_;
    std::vector<GDBusMethodInvocation*> held_;
    glib::SourcePtr timer_;
    std::vector<std::string> activations_;
    std::uint64_t lastSync_ = 0;
    std::uint64_t syncSent_ = 0;
};

} // namespace pemrok::kwin
