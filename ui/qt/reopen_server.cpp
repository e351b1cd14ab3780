#include "ui/qt/reopen_server.h"

#include <QLocalSocket>

#include "ui/state/reopen_request.h"

namespace vesko::ui {

namespace {

bool someone_listens(const QString& path) {
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool connected = probe.waitForConnected(500);
    probe.abort();
    return connected;
}

}  // namespace

std::unique_ptr<ReopenServer> ReopenServer::listen(const std::string& path, std::function<void()> on_reopen) {
    auto server = std::unique_ptr<ReopenServer>(new ReopenServer());
    server->on_reopen_ = std::move(on_reopen);
    server->server_ = std::make_unique<QLocalServer>();
    server->server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = QString::fromStdString(path);
    if (!server->server_->listen(name)) {
        if (server->server_->serverError() != QAbstractSocket::AddressInUseError || someone_listens(name))
            return nullptr;
        QLocalServer::removeServer(name);
        if (!server->server_->listen(name)) return nullptr;
    }
    ReopenServer* raw = server.get();
    QObject::connect(raw->server_.get(), &QLocalServer::newConnection, [raw] {
        while (QLocalSocket* socket = raw->server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto received = std::make_shared<std::string>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [raw, socket, received] {
                const QByteArray bytes = socket->readAll();
                received->append(bytes.constData(), static_cast<size_t>(bytes.size()));
                auto command = reopen_command(*received);
                if (!command && received->size() <= kReopenMaxBytes) return;
                socket->disconnectFromServer();
                if (command && *command == kReopenCommand && raw->on_reopen_) raw->on_reopen_();
            });
        }
    });
    return server;
}

ReopenServer::~ReopenServer() {
    if (server_) server_->close();
}

}  // namespace vesko::ui
