/*
 * Lets a second launch ask the running instance to show itself over a per-user local socket. The
 * running instance builds this object, which listens at the socket path. accept adopts each
 * client, and readRequest answers the line "show\n" with "ok\n" and then runs the callback. A new
 * launch calls askRunningInstanceToShow on the same path, with one deadline spread across
 * connecting, writing and reading.
 */
#include "SingleInstance.hpp"

#include "pemrok/Files.hpp"
#include "pemrok/InstanceLock.hpp"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <utility>

namespace pemrok::gui {

namespace {

const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kShowAnswer = QByteArrayLiteral("ok\n");
// A request is one short line; a client that sends more without a line break is not pemrok.
constexpr qint64 kMaxRequestBytes = 64;

} // namespace

SingleInstance::SingleInstance(std::function<void()> onShowRequest, const QString& socketPath,
                               QObject* parent)
    : QObject(parent)
    , onShowRequest_(std::move(onShowRequest))
    , server_(new QLocalServer(this)) {
    // An empty path, which is what defaultSocketPath returns when the lock file has no location,
    // leaves the server not listening, and listening() reports false.
    if (socketPath.isEmpty()) {
        return;
    }
    const std::filesystem::path file = socketPath.toStdString();
    if (ensurePrivateDirectory(file.parent_path()) != 0) {
        return;
    }
    // Only this user may connect: the request is harmless, but nobody else has a reason to send it.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left behind by an instance that died would otherwise make listen fail.
    QLocalServer::removeServer(socketPath);
    if (!server_->listen(socketPath)) {
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listening() const {
    return server_->isListening();
}

QString SingleInstance::defaultSocketPath() {
    const auto lock = InstanceLock::defaultFile();
    if (lock.empty()) {
        return {};
    }
    return QString::fromStdString((lock.parent_path() / "pemrok.socket").string());
}

void SingleInstance::accept() {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        // The server owns pending sockets; each is handed to this object and goes once it closes.
        client->setParent(this);
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { readRequest(client); });
        readRequest(client);
    }
}

void SingleInstance::readRequest(QLocalSocket* client) {
    // A partial line waits for the next readyRead; only a buffer that passes the limit without a
    // line break ends the connection.
    if (!client->canReadLine()) {
        if (client->bytesAvailable() > kMaxRequestBytes) {
            client->abort();
        }
        return;
    }
    // Any line other than the exact request gets no answer, and the client is simply disconnected.
    const QByteArray line = client->readLine(kMaxRequestBytes);
    if (line == kShowRequest) {
        client->write(kShowAnswer);
        client->flush();
        if (onShowRequest_) {
            onShowRequest_();
        }
    }
    client->disconnectFromServer();
}

bool SingleInstance::askRunningInstanceToShow(const QString& socketPath) {
    if (socketPath.isEmpty()) {
        return false;
    }
    // One budget covers the whole exchange, so time spent connecting shortens the wait for the
    // answer.
    const QDeadlineTimer deadline(answerDeadlineMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
        return false;
    }
    socket.write(kShowRequest);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
        return false;
    }
    // The answer may arrive in pieces, and each wait uses only what is left of the deadline.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() ||
            !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    return socket.readLine(kMaxRequestBytes) == kShowAnswer;
}

} // namespace pemrok::gui
