/*
 * Holds the script's Poll calls oldest first, together with the activations and the question
 * number waiting to go out. flush() answers one held call with a JSON object of what there is to
 * ask. With nothing to ask, it starts a timer that later answers every held call with "{}".
 * Question numbers count up from 1, and syncSent_ marks the last one sent, so each question goes
 * out once.
 */
#include "KWinPolls.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace pemrok::kwin {
namespace {

// The requests of a poll answered with nothing to do.
constexpr char kNoRequests[] = "{}";

} // namespace

void Polls::hold(GDBusMethodInvocation* poll) {
    held_.push_back(poll);
}

void Polls::requestActivation(std::string scriptId) {
    activations_.push_back(std::move(scriptId));
}

std::uint64_t Polls::requestSync() {
    return ++lastSync_;
}

void Polls::flush(bool reported) {
    if (held_.empty()) {
        return;
    }
    // A question goes out only if a newer number exists and the script has reported. With
    // lastSync_ 3 and syncSent_ 2, the answer carries 3; a later flush with the same values
    // carries none.
    const bool syncWanted = lastSync_ > syncSent_ && reported;
    if (activations_.empty() && !syncWanted) {
        // The timer starts once for a stretch of waiting and is not restarted by later polls, so
        // the hold counts from the first poll that waited.
        if (!timer_) {
            timer_ = thread_.startTimer(hold_, &Polls::onHeldLongEnough, this);
        }
        return;
    }
    nlohmann::json requests = nlohmann::json::object();
    if (!activations_.empty()) {
        // Emptying the list as it is sent asks for each activation only once.
        requests["activate"] = std::exchange(activations_, {});
    }
    if (syncWanted) {
        requests["sync"] = lastSync_;
        syncSent_ = lastSync_;
    }
    GDBusMethodInvocation* poll = held_.front();
    held_.erase(held_.begin());
    // The timer stays set while other polls still wait on it.
    if (held_.empty()) {
        timer_.reset();
    }
    g_dbus_method_invocation_return_value(poll, g_variant_new("(s)", requests.dump().c_str()));
}

gboolean Polls::onHeldLongEnough(gpointer self) {
    auto* polls = static_cast<Polls*>(self);
    // The source ends as it returns; only our reference to it is dropped here.
    g_source_unref(polls->timer_.release());
    polls->answerAll();
    return G_SOURCE_REMOVE;
}

void Polls::answerAll() {
    for (GDBusMethodInvocation* poll : std::exchange(held_, {})) {
        g_dbus_method_invocation_return_value(poll, g_variant_new("(s)", kNoRequests));
    }
}

void Polls::forget() {
    activations_.clear();
    // The timer goes before the answers, so it cannot fire afterwards on an empty list.
    timer_.reset();
    answerAll();
}

} // namespace pemrok::kwin
