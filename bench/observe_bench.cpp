// A health-watch poll over 50 systemd units through the agent's probe (one
// kept connection, every GetAll of the pass sent at once), beside busctl
// asking the same properties (LoadState, ActiveState, SubState) of the same
// 50 units, one busctl run per unit, on the same private bus with the same
// stand-in service manager.
//   wall time: the benchmark's real time per poll of 50 units

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "healthwatch/systemd.h"
#include "support/dbus_daemon.h"
#include "support/service_manager.h"

extern char** environ;

namespace {

constexpr int kUnits = 50;

struct Rig {
  bw::testing::PrivateBus bus{bw::testing::PrivateBus::Kind::System};
  bw::testing::ServiceManager manager{bus.address()};
  std::vector<std::string> names;

  Rig() {
    if (!bus.running() || !manager.ready()) {
      std::fprintf(stderr, "no private bus: %s\n", bus.why().c_str());
      std::abort();
    }
    for (int i = 0; i < kUnits; ++i) {
      names.push_back(fmt::format("unit-{:02}", i));
      manager.set(names.back() + ".service",
                  bw::testing::FakeUnit{.activeState = i % 7 == 0 ? "failed" : "active", .subState = "running"});
    }
  }
};

Rig& rig() {
  static Rig shared;
  return shared;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_AgentPoll50(benchmark::State& state) {
  Rig& r = rig();
  bw::sdbus::Managers::Options options;
  options.managers.push_back([address = r.bus.address()](const bw::sdbus::LibraryPtr& library) {
    return bw::sdbus::Bus::at(library, address);
  });
  const bw::healthwatch::Probe probe =
      bw::healthwatch::systemdProbe(std::make_shared<bw::sdbus::Managers>(std::move(options)));
  for (auto _ : state) {
    const bw::healthwatch::Probed probed = probe(r.names, {});
    if (probed.services.size() != kUnits || !probed.services[1].known) {
      state.SkipWithError("the probe did not answer");
      break;
    }
    benchmark::DoNotOptimize(probed);
  }
}
BENCHMARK(BM_AgentPoll50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Busctl50(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    for (const std::string& name : r.names) {
      const int status = run({"/usr/bin/busctl", "--address=" + r.bus.address(), "get-property",
                              "org.freedesktop.systemd1", bw::sdbus::unitObjectPath(name + ".service"),
                              "org.freedesktop.systemd1.Unit", "LoadState", "ActiveState", "SubState"});
      if (status != 0) {
        state.SkipWithError("busctl failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_Busctl50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
