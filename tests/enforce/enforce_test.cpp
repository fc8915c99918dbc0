/*
 * Checks the platform-independent enforce entry points: Apply's order of checks, the protected
 * names and pids, the JSON form of a Result, and the rules for a request body. Apply judges the
 * action word first, then the pid, then protection. Anything that passes all three gets the "only
 * supported on Windows" answer, which marks this build as one where process actions are not
 * carried out. Encode and Answer turn a Result into JSON, and ReadActionRequest accepts a body
 * only when pid and action have the right types.
 */
#include "enforce/enforce.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace bw::enforce {
namespace {

// The answer for any request that passes every check, since this build acts on no process.
constexpr const char* kNotHere = "process actions are only supported on Windows";
constexpr const char* kProtected = "refused: protected/critical process";

TEST(EnforceApply, ChecksInOrder) {
  const std::int64_t self = ::getpid();
  const struct {
    std::string action;
    std::int64_t pid;
    std::string name;
    const char* message;
  } cases[] = {
      {"Kill", 1234, "notepad.exe", "unknown action"},
      {"", 1234, "notepad.exe", "unknown action"},
      {"terminate", -1, "", "unknown action"},  // the word is checked before the pid
      {"kill ", 1234, "notepad.exe", "unknown action"},
      {"kill", 0, "notepad.exe", "invalid pid"},
      {"suspend", -7, "lsass.exe", "invalid pid"},
      {"resume", 1, "notepad.exe", kProtected},
      {"kill", 4, "", kProtected},
      {"block-network", self, "anything", kProtected},
      {"kill", 1234, "  LSASS.EXE\t", kProtected},
      {"kill", 1234, "System Idle Process", kProtected},
      {"kill", 1234, "brackenwatch-agent.exe", kProtected},
      {"kill", 1234, "lsass", kNotHere},
      {"kill", 1234, "notepad.exe", kNotHere},
      {"suspend", 5, "", kNotHere},
      {"resume", 99999, "bash", kNotHere},
      {"block-network", 1234, "curl", kNotHere},
      {"unblock-network", 1234, "curl", kNotHere},
  };
  for (const auto& c : cases) {
    const Result result = Apply(c.action, c.pid, c.name);
    // Every answer here fails, echoes the action and pid as given, and has an empty executable
    // path. Only the message differs.
    EXPECT_EQ(result, (Result{false, c.action, c.pid, "", c.message})) << c.action << " " << c.pid << " " << c.name;
  }
}

TEST(EnforceProtected, NamesAndPids) {
  for (const char* name : {"system", "system idle process", "registry", "memory compression", "smss.exe", "csrss.exe",
                           "wininit.exe", "winlogon.exe", "services.exe", "lsass.exe", "lsaiso.exe", "svchost.exe",
                           "fontdrvhost.exe", "dwm.exe", "brackenwatch-agent.exe", "SvcHost.EXE", " dwm.exe ",
                           "BRAC\u212AENWATCH-AGENT.EXE" /* Kelvin sign: lower case is "k" */}) {
    EXPECT_TRUE(IsProtected(1000, name)) << name;
  }
  // Matching is on the whole name: a missing suffix, an extra ".bak" or a longer word is not
  // protected.
  for (const char* name : {"", "lsass", "explorer.exe", "brackenwatch-agent", "svchost.exe.bak", "system32"}) {
    EXPECT_FALSE(IsProtected(1000, name)) << name;
  }
  // Every pid of 4 or less, negatives included, is protected whatever the name. pid 5 is not,
  // unless it is the test's own.
  for (std::int64_t pid : {-100, -1, 0, 1, 2, 3, 4}) {
    EXPECT_TRUE(IsProtected(pid, "notepad.exe")) << pid;
  }
  EXPECT_TRUE(IsProtected(::getpid(), "notepad.exe"));
  EXPECT_FALSE(IsProtected(5, "notepad.exe"));
}

TEST(EnforceResult, Encoding) {
  EXPECT_EQ(json::compact(Encode(Result{false, "kill", 42, "", ""})), R"({"ok":false,"action":"kill","pid":42})");
  EXPECT_EQ(json::compact(Encode(Result{true, "block-network", 7, "/usr/bin/a&b", "blocked"})),
            R"({"ok":true,"action":"block-network","pid":7,"exePath":"/usr/bin/a\u0026b","message":"blocked"})");
  // Answer keeps every field, even empty ones, and json::api writes the keys in alphabetical order
  // followed by a newline.
  EXPECT_EQ(json::api(Answer(Apply("kill", 1234, "notepad.exe"))),
            "{\"action\":\"kill\",\"exePath\":\"\",\"message\":\"process actions are only supported on "
            "Windows\",\"ok\":false,\"pid\":1234}\n");
}

TEST(EnforceRequest, BodyRules) {
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"pid":1234,"action":"kill","name":"x"})", true},
      {R"({"pid":1234,"action":"Kill"})", true},  // the word is judged by Apply
      {R"({"pid":1234,"action":"kill"} trailing)", true},
      {R"({"pid":1234,"action":"kill","extra":[1]})", true},
      {R"({"pid":0,"action":"kill"})", false},
      {R"({"pid":-5,"action":"kill"})", false},
      {R"({"pid":1234,"action":""})", false},
      {R"({"pid":1234})", false},
      {R"({"pid":"1234","action":"kill"})", false},
      {R"({"pid":12.5,"action":"kill"})", false},
      {R"({"pid":1234,"action":7})", false},
      {R"({"pid":1234,"action":"kill","name":false})", false},
      {R"([1234,"kill"])", false},
      {"", false},
      {"kill 1234", false},
  };
  for (const auto& c : cases) {
    auto request = ReadActionRequest(c.body);
    EXPECT_EQ(request.has_value(), c.ok) << c.body;
  }
  auto request = ReadActionRequest(R"({"pid":1234,"action":"kill","name":"notepad.exe"})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->PID, 1234);
  EXPECT_EQ(request->Action, "kill");
  EXPECT_EQ(request->Name, "notepad.exe");
}

}  // namespace
}  // namespace bw::enforce
