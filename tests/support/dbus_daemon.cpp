/*
 * Starts a private dbus-daemon as a child process: it writes a configuration in a temporary folder
 * that listens on a unix socket there and allows everyone everything, then waits for the printed
 * address and for the socket file. Only when both appear is `address_` set, which is what
 * running() checks; on any failure `why_` says why and `address_` stays empty.
 */
#include "support/dbus_daemon.h"

#include <filesystem>

#include "support/wait.h"

namespace bw::testing {

namespace {

// A fixed path; without the binary the bus does not run.
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// Everyone may own any name and call anything: the stand-in services of the
// tests claim the well-known names the agent asks.
std::string config(PrivateBus::Kind kind, const std::filesystem::path& socket) {
  // The <type> follows the Kind, <listen> names the socket in the temporary folder, and clients
  // authenticate with EXTERNAL.
  return std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n  <type>") +
         (kind == PrivateBus::Kind::System ? "system" : "session") + "</type>\n  <listen>unix:path=" +
         socket.string() +
         "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus(Kind kind) {
  if (!std::filesystem::exists(kDaemon)) {
    why_ = std::string(kDaemon) + " is not installed";
    return;
  }
  const auto socket = dir_ / "bus";
  writeText(dir_ / "bus.conf", config(kind, socket));
  // --nofork keeps the daemon the direct child, and --print-address=1 writes its address to
  // standard output, which the wait below reads.
  daemon_ = std::make_unique<Child>(
      kDaemon, std::vector<std::string>{"--nofork", "--nopidfile", "--print-address=1",
                                        "--config-file=" + (dir_ / "bus.conf").string()});
  // Both within 10 s each: the printed address and the socket file on disk.
  if (!daemon_->waitForOutput("unix:", std::chrono::seconds(10)) ||
      !waitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
    why_ = "dbus-daemon did not start";
    daemon_.reset();
    return;
  }
  // Set only on success, in the form sd-bus takes as an address.
  address_ = "unix:path=" + socket.string();
}

}  // namespace bw::testing
