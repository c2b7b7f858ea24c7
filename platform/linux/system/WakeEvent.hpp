#pragma once

#include "pemrok/Files.hpp"

namespace pemrok {

// An event that wakes a thread sleeping in poll(2) or in an event loop that watches its descriptor:
// any thread may signal it, and the thread drains it once awake.
class WakeEvent {
public:
    WakeEvent();

    // False when the event could not be made, in which case nothing can wake a thread.
    bool valid() const noexcept { return fd_.valid(); }
    // Readable while signalled; for the thread's own poll.
    int fd() const noexcept { return fd_.get(); }

    void signal() const;
    void drain() const;
    // Sleeps until signalled, and drains.
    void wait() const;

private:
    FileDescriptor fd_;
};

} // namespace pemrok
