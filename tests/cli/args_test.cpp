/*
 * Tests the pure argument parsers of the command line: parseEnrollArgs, splitTags and
 * parseApplyUpdateArgs. parseEnrollArgs gets the environment and the host name as callables, so
 * each case supplies its own map and a fixed host name instead of reading the real process. That
 * makes every expected field traceable to a flag, a positional, an environment value or the host
 * fallback.
 */
#include <gtest/gtest.h>

#include <map>

#include "cli.h"

namespace bw::cli {
namespace {

// One enrollment input (arguments plus environment) and the four fields it must produce; names
// missing from env read as an empty string.
struct EnrollCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string key, org, node;
  std::vector<std::string> tags;
};

TEST(EnrollArgs, FlagsPositionalsEnvironmentAndHostName) {
  const std::map<std::string, std::string> fullEnv{{"BW_SUBSCRIBER_KEY", "BWA-env"},
                                                   {"BW_ORG_TOKEN", "COMP-env"},
                                                   {"BW_AGENT_NAME", "env-node"},
                                                   {"BW_AGENT_TAGS", "e1, e2"}};
  // Together the cases fix the precedence. A flag takes the next argument verbatim, even one
  // starting with a dash. A later flag overwrites an earlier one, and a flag with nothing after it
  // is ignored. "--name=x" is not a flag, so it counts as a positional. Positionals fill the first
  // empty of key, org and name in that order, and extras are dropped. The environment fills what
  // is still empty, and only the name falls back to the host lookup. For example, "-s -dash --name
  // --tags" gives key "-dash", name "--tags", and an empty org with no tags.
  const EnrollCase cases[] = {
      {"three positionals", {"BWA-1", "COMP-1", "node-1"}, {}, "BWA-1", "COMP-1", "node-1", {}},
      {"long flags", {"--subscriber-key", "BWA-1", "--org-token", "COMP-1", "--name", "n", "--tags", "a,b"}, {},
       "BWA-1", "COMP-1", "n", {"a", "b"}},
      {"short flags", {"-s", "BWA-1", "-o", "COMP-1", "-n", "n", "-t", "x"}, {}, "BWA-1", "COMP-1", "n", {"x"}},
      {"value may start with a dash", {"-s", "-dash", "--name", "--tags"}, {}, "-dash", "", "--tags", {}},
      {"later flag wins", {"-s", "BWA-1", "-s", "BWA-2"}, {}, "BWA-2", "", "host", {}},
      {"trailing flag ignored", {"BWA-1", "COMP-1", "--name"}, {{"BW_AGENT_NAME", "env-node"}}, "BWA-1", "COMP-1",
       "env-node", {}},
      {"trailing name flag falls back to host", {"BWA-1", "--name"}, {}, "BWA-1", "", "host", {}},
      {"equals form is positional", {"--name=x", "COMP-1"}, {}, "--name=x", "COMP-1", "host", {}},
      {"positional fills first empty", {"-s", "BWA-1", "COMP-1", "node", "extra"}, {}, "BWA-1", "COMP-1", "node",
       {}},
      {"environment fills the rest", {"BWA-arg"}, fullEnv, "BWA-arg", "COMP-env", "env-node", {"e1", "e2"}},
      {"tags are never positional", {"a", "b", "c", "d,e"}, {}, "a", "b", "c", {}},
  };
  for (const auto& c : cases) {
    // Lookup over the case's own map; an unset name yields "", just as when the variable is
    // absent.
    const auto env = [&](const char* name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    // The host callable always answers "host", so an expected name of "host" can only come from
    // this fallback.
    const EnrollArgs got = parseEnrollArgs(c.args, env, [] { return std::string("host"); });
    EXPECT_EQ(got.subscriberKey, c.key) << c.name;
    EXPECT_EQ(got.orgToken, c.org) << c.name;
    EXPECT_EQ(got.name, c.node) << c.name;
    EXPECT_EQ(got.tags, c.tags) << c.name;
  }
}

// The "--api-base" argument is not read; apiBase is taken from BW_API_BASE alone.
TEST(EnrollArgs, ApiBaseComesOnlyFromTheEnvironment) {
  // Both branches are string literals, so the lambda returns const char* and the caller turns it
  // into std::string.
  const auto env = [](const char* name) { return std::string(name) == "BW_API_BASE" ? "https://fleet.test" : ""; };
  const std::vector<std::string> args{"--api-base", "https://other.test"};
  EXPECT_EQ(parseEnrollArgs(args, env, [] { return std::string(); }).apiBase, "https://fleet.test");
}

// Pieces are split on commas and trimmed of spaces and tabs; empty pieces are dropped and the
// order is kept, so input with only separators gives an empty list.
TEST(Tags, TrimmedNonEmptyInOrder) {
  EXPECT_EQ(splitTags(" web , , db,\tprod ,"), (std::vector<std::string>{"web", "db", "prod"}));
  EXPECT_TRUE(splitTags("").empty());
  EXPECT_TRUE(splitTags(" , ,").empty());
}

// Mode defaults to "service" and an unknown word such as "junk" is skipped. A trailing "--target"
// with no value leaves the target empty. In "--target --mode x" the target takes "--mode"
// verbatim, "x" is a stray word, and the mode keeps its default.
TEST(ApplyUpdateArgs, ModeDefaultsToServiceTargetRequired) {
  const struct {
    std::vector<std::string> args;
    std::string mode, target;
  } cases[] = {
      {{"--target", "/opt/bw/agent"}, "service", "/opt/bw/agent"},
      {{"--mode", "tray", "--target", "/a"}, "tray", "/a"},
      {{"--mode", "tray"}, "tray", ""},
      {{"junk", "--target"}, "service", ""},
      {{"--target", "--mode", "x"}, "service", "--mode"},
  };
  for (const auto& c : cases) {
    const auto got = parseApplyUpdateArgs(c.args);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.target, c.target);
  }
}

}  // namespace
}  // namespace bw::cli
