// The name lookups shared by a peer client's exchanges: a closed table wakes no exchange and
// posts into no event loop, however late its lookups end.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <semaphore>
#include <thread>

#include "query/connect.hpp"

namespace query::detail {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A lookup that waits until the test lets it end, then finds 127.0.0.1.
std::binary_semaphore lookupMayEnd{0};
std::error_code slowLookUp(const std::string&, const std::string& port,
                           std::vector<tcp::endpoint>& endpoints) {
  lookupMayEnd.acquire();
  endpoints.emplace_back(asio::ip::make_address("127.0.0.1"), std::stoi(port));
  return {};
}

// Waits, a bounded number of times, until no lookup thread holds `lookups` any more.
bool lookupThreadsEnded(const std::shared_ptr<Lookups>& lookups) {
  for (int i = 0; i < 5000 && lookups.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  return lookups.use_count() == 1;
}

TEST(Lookups, AClosedTableWakesNoExchangeWhenItsLookupEnds) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    const std::shared_ptr<Lookups> lookups = makeLookups(slowLookUp);
    asio::io_context io;
    std::vector<tcp::endpoint> endpoints;
    bool resolved = false;
    auto resolving = resolve(*lookups, "peer.test:8001", Clock::now() + 60s,
                             std::make_error_code(std::errc::timed_out), endpoints);
    asio::co_spawn(io, std::move(resolving),
                   [&](const std::exception_ptr&, std::error_code) { resolved = true; });
    io.poll();  // the exchange now waits for its lookup
    ASSERT_FALSE(resolved);
    if (closed) close(*lookups);
    lookupMayEnd.release();
    ASSERT_TRUE(lookupThreadsEnded(lookups));
    io.poll();
    EXPECT_EQ(resolved, !closed);
    if (!closed) {
      ASSERT_EQ(endpoints.size(), 1u);
      EXPECT_EQ(endpoints[0].port(), 8001);
    }
  }
}

}  // namespace
}  // namespace query::detail
