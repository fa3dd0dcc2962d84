/*
 * Hands a new launch's arguments to the instance already running, over a Unix socket, and is also
 * the receiving end of that exchange. The client connects, writes one JSON line and counts the
 * hand-over as done only when "ok\n" comes back. The server checks each peer's user id, reads the
 * line, acknowledges it and then calls the handler. Call forward_to_running_instance() before
 * listen(), because listen() removes a socket file that is in its way.
 */
#include "shell/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/json.h"

namespace nelta {

namespace {

// Used on both sides: the client applies it to each single wait, the server to the whole time from
// accepting a connection to receiving its line.
constexpr int kForwardTimeoutMs = 3000;
constexpr qsizetype kMaxMessageBytes = 256 * 1024;

// The mask 077 covers every group and other bit: mode 0700 gives 0 and passes, while 0750 leaves
// 050 and is refused. A failing stat counts as not private.
bool private_directory(const std::filesystem::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// Each socket operation on a bounded wait: a hung instance must not hang the new launch.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int ready;
    do {
        // A signal restarts the wait with the full timeout. Hang-ups and errors also make poll
        // return above zero, so the send or recv that follows has to detect them.
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// The kernel supplies these credentials, so the peer cannot choose the user id it shows. A failed
// lookup counts as a stranger.
bool peer_is_us(qintptr descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0) {
        return false;
    }
    return credentials.uid == ::getuid();
}

}  // namespace

std::optional<std::filesystem::path> instance_socket_path() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::filesystem::path dir(runtime);
        if (dir.is_absolute() && private_directory(dir)) return dir / "nelta-instance";
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir =
        std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("nelta-" + std::to_string(::getuid()));
    // An existing directory is the normal case after the first run, so EEXIST goes on to the
    // ownership and mode check below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Someone else's directory under our name, or one others may enter, is not used.
    if (!private_directory(dir)) return std::nullopt;
    return dir / "instance";
}

bool forward_to_running_instance(const std::filesystem::path& socket,
                                 const std::vector<std::string>& args) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The path must fit with its terminating zero, which the copy below includes; a path exactly
    // as long as sun_path is already too long.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto done = [fd](bool result) {
        ::close(fd);
        return result;
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return done(false);
    }
    // Compact JSON escapes line breaks inside arguments, so the added "\n" is the only one and
    // marks the end: the arguments a and b become ["a","b"] plus the newline, 10 bytes. Arguments
    // need not be valid UTF-8; with `replace` bad bytes are substituted, where the default handler
    // would throw.
    std::string message = Json(args).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    size_t sent = 0;
    while (sent < message.size()) {
        if (!wait_for(fd, POLLOUT, kForwardTimeoutMs)) return done(false);
        // send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return; otherwise SIGPIPE would end this process.
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return done(false);
        sent += static_cast<size_t>(n);
    }
    // The acknowledgement tells a live instance from a socket whose owner is gone.
    char ack[3] = {};
    size_t got = 0;
    while (got < 3) {
        if (!wait_for(fd, POLLIN, kForwardTimeoutMs)) return done(false);
        // Zero means the peer closed before the full acknowledgement, which counts as not
        // delivered.
        const ssize_t n = ::recv(fd, ack + got, 3 - got, 0);
        if (n <= 0) return done(false);
        got += static_cast<size_t>(n);
    }
    return done(std::string_view(ack, 3) == "ok\n");
}

SingleInstanceServer::SingleInstanceServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), server_(std::make_unique<QLocalServer>()) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_.get(), &QLocalServer::newConnection, this,
            &SingleInstanceServer::accept_connections);
}

SingleInstanceServer::~SingleInstanceServer() = default;

Status SingleInstanceServer::listen(const std::filesystem::path& socket) {
    const QString name = QString::fromStdString(socket.string());
    if (server_->listen(name)) return {};
    // Only reached after a forward found nobody answering: the file is a leftover.
    QLocalServer::removeServer(name);
    if (server_->listen(name)) return {};
    return fail("cannot listen on the instance socket: " + server_->errorString().toStdString());
}

void SingleInstanceServer::close() {
    server_->close();
}

void SingleInstanceServer::accept_connections() {
    // Takes everything pending, as several connections may be waiting by the time this runs.
    while (QLocalSocket* raw = server_->nextPendingConnection()) {
        QPointer<QLocalSocket> socket(raw);
        connect(raw, &QLocalSocket::disconnected, raw, &QObject::deleteLater);
        if (!peer_is_us(raw->socketDescriptor())) {
            raw->abort();
            continue;
        }
        // A client that never finishes its line is dropped.
        QTimer::singleShot(kForwardTimeoutMs, raw, [socket] {
            if (socket) socket->abort();
        });
        connect(raw, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket) return;
            // readyRead can fire with only part of the line. The bytes stay buffered until the
            // newline arrives, and a peer that exceeds the limit without one is cut off.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxMessageBytes) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxMessageBytes);
            const Json parsed = parse_json(line.toStdString());
            std::vector<std::string> args;
            if (parsed.is_array()) {
                for (const auto& arg : parsed) {
                    if (arg.is_string()) args.push_back(arg.get<std::string>());
                }
            }
            // The acknowledgement goes out before the handler runs, so slow work there cannot make
            // the waiting launch time out. It means the line was received: one that is not a JSON
            // array is acknowledged too, but never reaches the handler.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (parsed.is_array()) handler_(args);
        });
    }
}

}  // namespace nelta
