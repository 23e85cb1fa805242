// A link's served end: one reading task that cuts the frames, a task per query, the writer
// of the channel, and a watch that ends a link on which nothing has come for the read limit
// (its peer pings a quiet link well within it).
#include "server/link_serve.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "query/link_channel.hpp"
#include "query/link_metrics.hpp"
#include "query/twin.hpp"
#include "server/connection.hpp"
#include "server/server_metrics.hpp"
#include "text/request_log.hpp"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<std::int64_t> linksOpen{0};       // served here
std::atomic<std::int64_t> queriesServing{0};  // on those links, being served

struct ServedLink {
  ServedLink(asio::ip::tcp::socket socket, const PeerAddress& p, std::string address, Services& s)
      : channel(std::make_shared<query::LinkChannel>(std::move(socket))),
        peer(p),
        clientAddr(std::move(address)),
        services(s) {}
  std::shared_ptr<query::LinkChannel> channel;
  PeerAddress peer;
  std::string clientAddr;
  Services& services;
  Clock::time_point lastHeard = Clock::now();
};

// One query of the link, served as on a connection of its own.
asio::awaitable<void> serveFrame(std::shared_ptr<ServedLink> link, std::uint32_t number,
                                 std::string request, Clock::time_point received) {
  query::metrics::linkQueriesServed.add();
  ++queriesServing;
  struct Served {
    ~Served() { --queriesServing; }
  } served;
  base::processLog().entry({"Client connected: ", link->clientAddr, "\n"});
  // A request is what one read brings; a longer frame is served as that read would be.
  if (request.size() > base::kReadBufferSize) request.resize(base::kReadBufferSize);
  // Its querier is never taken for gone: the link's descriptor may be another's once it ends.
  const query::Querier querier{received, -1};
  const Client client = clientOf(link->services, link->peer, link->clientAddr);
  auto dispatching = process_comand(static_cast<std::int64_t>(request.size()), request,
                                    link->services, querier, client);
  CommandResult result = co_await std::move(dispatching);
  metrics::countRequest(result.command);
  const auto started = Clock::now();
  if (link->channel->closed()) {
    base::processLog().print({"Error writing:", "link closed"});
    metrics::writeErrors.add();
    co_return;
  }
  link->channel->send(query::FrameKind::reply, number, result.replyText());
  const auto written = Clock::now();
  result.held = {};
  recordServed(result, written - received);
  if (!result.extra_logs.empty()) {
    logSummary(result.replySize(), link->clientAddr, written - started, result.extra_logs);
  }
}

// Whether the query line `request` is a twin request (its sixth field the twin mark).
bool isTwin(std::string_view request) {
  for (int field = 0; field < 5; ++field) {
    const std::size_t space = request.find(' ');
    if (space == std::string_view::npos) return false;
    request.remove_prefix(space + 1);
  }
  return request.substr(0, request.find(' ')) == query::kTwinMark;
}

asio::awaitable<void> writeLink(std::shared_ptr<query::LinkChannel> channel) {
  auto writing = channel->runWriter();
  co_await std::move(writing);
}

// Ends the link once nothing has come on it for `quiet`.
asio::awaitable<void> watchLink(std::shared_ptr<ServedLink> link, Clock::duration quiet) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  while (!link->channel->closed()) {
    tick.expires_at(link->lastHeard + quiet);
    auto waiting = tick.async_wait(kAsTuple);
    co_await std::move(waiting);
    if (Clock::now() - link->lastHeard >= quiet) link->channel->close(true);
  }
}

}  // namespace

bool linkProven(const query::LinkOffer&, const Client&) { return true; }

bool acceptsLink(const Services& services, const PeerAddress& peer, std::string_view clientAddr,
                 std::span<const char> request) {
  const std::optional<query::LinkOffer> offer =
      query::parseLinkOffer(std::string_view(request.data(), request.size()));
  return offer && linkProven(*offer, clientOf(services, peer, clientAddr));
}

asio::awaitable<void> serveLink(base::UniqueFd conn, const PeerAddress& peer,
                                std::string clientAddr, std::span<const char> request,
                                Services& services, base::ConnectionLimits limits) {
  const auto started = Clock::now();
  const ssize_t sent = ::send(conn.get(), query::kLinkAccepted.data(), query::kLinkAccepted.size(),
                              MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(query::kLinkAccepted.size())) {
    base::processLog().print({"Error writing:", "link answer not taken"});
    metrics::writeErrors.add();
    co_return;
  }
  std::string extra_logs = "Command: ";
  const std::string_view offer(request.data(), request.size());
  if (services.guard == nullptr) {
    text::appendRequestForLog(extra_logs, offer);
  } else {
    text::appendRequestForLog(extra_logs, offer, base::kLoggedRequestBytes);
  }
  logSummary(query::kLinkAccepted.size(), clientAddr, Clock::now() - started, extra_logs);

  auto executor = co_await asio::this_coro::executor;
  const auto protocol =
      peer.storage.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::socket socket(executor);
  std::error_code error;
  socket.assign(protocol, conn.get(), error);
  if (error) co_return;  // the descriptor is still conn's, which closes it
  conn.release();        // the socket owns it now
  auto link =
      std::make_shared<ServedLink>(std::move(socket), peer, std::move(clientAddr), services);
  query::metrics::linksServed.add(1);
  ++linksOpen;
  asio::co_spawn(executor, writeLink(link->channel), asio::detached);
  asio::co_spawn(executor, watchLink(link, limits.readTimeout), asio::detached);

  query::FrameReader reader(base::kLinkQueryMaxBytes, 0);
  for (;;) {
    auto reading = link->channel->readSome(reader);
    error = co_await std::move(reading);
    if (error) break;
    const auto now = Clock::now();
    link->lastHeard = now;
    query::Frame frame{};
    query::FrameReader::Status status;
    while ((status = reader.next(frame)) == query::FrameReader::Status::frame) {
      if (frame.kind == query::FrameKind::query) {
        // Twins come while the asker's links lose segments: it then reads this end's
        // acknowledgements to tell which of its frames did not arrive.
        link->channel->acknowledgeAtOnce(isTwin(frame.payload));
        asio::co_spawn(executor, serveFrame(link, frame.number, std::string(frame.payload), now),
                       asio::detached);
      } else if (frame.kind == query::FrameKind::ping) {
        link->channel->send(query::FrameKind::pong, frame.number, {});
      }
    }
    if (status == query::FrameReader::Status::broken) break;
  }
  link->channel->close(error != asio::error::eof);
  query::metrics::linksServed.add(-1);
  --linksOpen;
}

std::int64_t idleLinks() noexcept {
  const std::int64_t idle = linksOpen.load() - queriesServing.load();
  return idle > 0 ? idle : 0;
}

}  // namespace server
