#include "WakeEvent.hpp"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pemrok {

WakeEvent::WakeEvent()
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal() const {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread; nothing is lost when this write fails.
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd_.get(), &count, sizeof count);
}

void WakeEvent::wait() const {
    pollfd wake{fd_.get(), POLLIN, 0};
    ::poll(&wake, 1, -1);
    drain();
}

} // namespace pemrok
