#pragma once

#include <functional>
#include <memory>

namespace pemrok {

// Follows the computer waking from sleep: `onWake` is called, from any thread, each time it
// wakes, until the returned object is destroyed. The service restarts what the sleep broke; how
// the system says it woke is the platform's business.
using WakeWatcher = std::function<std::shared_ptr<void>(std::function<void()> onWake)>;

} // namespace pemrok
