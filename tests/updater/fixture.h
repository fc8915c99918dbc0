#pragma once
// Shared set-up of the updater tests: a temporary folder, a release server
// trusted through its own CA, and a client pointed at it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/context.h"
#include "release_server.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace bw::testing {

// Polls `done` every 10 ms for up to `limit`; true once it holds.
template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ReleaseTest : public ::testing::Test {
 protected:
  // A client that trusts the test CA, with short limits and no pinned key.
  [[nodiscard]] updater::Client client(std::string pubkey = "") const {
    updater::Client c;
    c.pubkey = std::move(pubkey);
    c.caFile = server.caFile();
    c.fetchTimeout = std::chrono::seconds(10);
    c.downloadTimeout = std::chrono::seconds(20);
    return c;
  }

  void serveDownload(const std::string& name, std::string body) {
    server.serve("/downloads/" + name, std::move(body));
  }

  TempDir dir;
  ReleaseServer server{dir.path()};
  Context ctx;
};

}  // namespace bw::testing
