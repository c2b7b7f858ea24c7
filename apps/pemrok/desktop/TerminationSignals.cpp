#include "TerminationSignals.hpp"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace pemrok::gui {

namespace {

// Where the handler writes; -1 while no object is installed. A plain global is all a signal
// handler can reach.
volatile std::sig_atomic_t gWakeDescriptor = -1;

extern "C" void wakeOnSignal(int /*signal*/) {
    const int savedErrno = errno;
    const int descriptor = gWakeDescriptor;
    if (descriptor >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        [[maybe_unused]] const auto written = ::write(descriptor, &byte, 1);
    }
    errno = savedErrno;
}

void install(int signal, struct sigaction& previous) {
    struct sigaction action {};
    action.sa_handler = wakeOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, &previous);
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent)
    , onSignal_(std::move(onSignal)) {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    readEnd_ = FileDescriptor(ends[0]);
    writeEnd_ = FileDescriptor(ends[1]);
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::drain);
    gWakeDescriptor = writeEnd_.get();
    install(SIGINT, previousInterrupt_);
    install(SIGTERM, previousTerminate_);
}

TerminationSignals::~TerminationSignals() {
    if (!writeEnd_.valid()) {
        return;
    }
    ::sigaction(SIGINT, &previousInterrupt_, nullptr);
    ::sigaction(SIGTERM, &previousTerminate_, nullptr);
    gWakeDescriptor = -1;
    notifier_.reset();
}

void TerminationSignals::drain() {
    // Several signals may have arrived since the last call; they ask for the same thing.
    std::array<char, 64> bytes{};
    while (::read(readEnd_.get(), bytes.data(), bytes.size()) > 0) {
    }
    if (onSignal_) {
        onSignal_();
    }
}

} // namespace pemrok::gui
