#pragma once

#include "pemrok/Files.hpp"

#include <QObject>
#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace pemrok::gui {

// Turns SIGINT and SIGTERM into a call on the Qt thread, so that pemrok quits through the
// application's own path (which stops the service) instead of dying mid-write. The handler only
// writes a byte to a pipe of its own, the one thing a signal handler may safely do; a socket
// notifier on the pipe's other end calls `onSignal` from the event loop. One object at a time;
// its destruction puts the previous handlers back.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void drain();

    std::function<void()> onSignal_;
    FileDescriptor readEnd_;
    FileDescriptor writeEnd_;
    // Not parented: it must go before the pipe it watches is closed.
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
};

} // namespace pemrok::gui
