// One running instance per user. The first instance listens on a local socket in the user's
// runtime directory (owner-only access, and every peer's user id checked); a later launch hands
// its arguments to it as one JSON line and exits.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

class QLocalServer;

namespace nelta {

// "$XDG_RUNTIME_DIR/nelta-instance" when the runtime directory exists and only its owner may use
// it, else a directory of our own in the temporary directory; none when neither can be had.
std::optional<std::filesystem::path> instance_socket_path();

// Sends the arguments to a running instance and waits for its acknowledgement. True when an
// instance took them; false when none is listening (a stale socket counts as none).
bool forward_to_running_instance(const std::filesystem::path& socket,
                                 const std::vector<std::string>& args);

class SingleInstanceServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const std::vector<std::string>& args)>;

    explicit SingleInstanceServer(Handler handler, QObject* parent = nullptr);
    ~SingleInstanceServer() override;

    // Listens at the path, replacing a stale socket file; fails with the reason.
    Status listen(const std::filesystem::path& socket);
    // Stops listening (the socket file goes), so that a program started now is the first
    // instance; listen() may be called again afterwards.
    void close();

private:
    void accept_connections();

    Handler handler_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace nelta
