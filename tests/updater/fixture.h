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
#include "support/wait.h"
#include "updater/updater.h"

namespace bw::testing {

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
