#pragma once

#include "pemrok/Files.hpp"

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;

namespace pemrok::gui {

// Lets a second start of pemrok bring the running one's window forward instead of failing. The
// running instance listens on a Unix socket that only its user can reach; a newcomer that finds
// the instance lock taken connects, sends "show", and the running instance answers "ok" and calls
// its handler. The instance lock already guarantees a single pemrok, so a socket file left behind
// by one that crashed is stale and replaced. Plain sockets with a QSocketNotifier keep Qt's
// network module, and what it loads, out of the program.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // How long a newcomer waits for the running instance to connect and answer.
    static constexpr int answerDeadlineMs = 2000;

    // Listens on `socketPath` and calls `onShowRequest` on the Qt thread for every request.
    explicit SingleInstance(std::function<void()> onShowRequest,
                            const QString& socketPath = defaultSocketPath(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when the socket could not be made; the program then runs without the service.
    bool listening() const;

    // `pemrok.socket` beside the instance lock: in $XDG_RUNTIME_DIR/pemrok, else in the data
    // folder's pemrok folder; empty when neither can be found.
    static QString defaultSocketPath();

    // Asks the instance listening on `socketPath` to show its window and waits for its answer,
    // blocking for at most answerDeadlineMs. False when nothing listens there (as when pemrokd
    // holds the lock) or nothing answers in time. Never call it on the thread of the instance it
    // asks.
    static bool askRunningInstanceToShow(const QString& socketPath = defaultSocketPath());

private:
    // One connected newcomer and what it has sent so far.
    struct Client {
        FileDescriptor socket;
        std::unique_ptr<QSocketNotifier> readable;
        std::string received;
    };

    void accept();
    void readRequest(int descriptor);

    std::function<void()> onShowRequest_;
    FileDescriptor listener_;
    QSocketNotifier* acceptable_ = nullptr;
    std::map<int, Client> clients_;
};

} // namespace pemrok::gui
