#include "lib/web/server.h"

namespace web {

struct Server::Impl {};

Server::Server(ServerOptions) : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;
void Server::route(std::initializer_list<Method>, std::string_view, Handler, RouteOptions) {}
void Server::staticFiles(std::string_view, std::filesystem::path) {}
std::size_t Server::handlerCount() const {
    return 0;
}
Response Server::handle(const Request&) {
    return Response{.status = 404};
}
std::expected<void, std::string> Server::listenAndServe(std::string_view,
                                                        const std::function<void(std::uint16_t)>&) {
    return std::unexpected("not built yet");
}
void Server::stop() {}

}  // namespace web
