/*
 * Tests the sd-bus wrapper against a private session bus daemon started for each fixture test. It
 * covers loading the library, opening buses by address or from the environment, writing and
 * reading nested containers and variants, and turning error replies into errors that start with
 * the error name. It also covers callAll, which sends a batch of calls and returns one answer per
 * call in order. A small echo object served by BusService replies with the signature of whatever
 * it received, so marshalling can be checked without reading values back.
 */
#include "sdbus/sdbus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/bus_service.h"
#include "support/dbus_daemon.h"

namespace bw::sdbus {
namespace {

using testing::BusService;
using testing::PrivateBus;

// This is the well-known name the echo service claims on the private bus. All echo calls are sent
// to it.
constexpr const char* kEchoName = "org.brackenwatch.Echo";

// Answers every call on /echo with the signature of its arguments, or, for
// member "Fail", with an error of its own.
int echo(sd_bus_message* call, void* /*userdata*/, sd_bus_error* error) {
  // A null interface matches a method call on any interface. A negative result from the check
  // counts as not "Fail".
  if (sd_bus_message_is_method_call(call, nullptr, "Fail") > 0) {
    // sd_bus_error_set returns a negative value, and returning that from the handler makes sd-bus
    // send the error as the reply.
    return sd_bus_error_set(error, "org.brackenwatch.Error.Refused", "asked to fail");
  }
  // Passing 1 asks for the complete body signature, so a call with no arguments is answered with
  // "".
  return sd_bus_reply_method_return(call, "s", sd_bus_message_get_signature(call, 1));
}

// The private bus is a member, so its daemon starts when the fixture is constructed, before SetUp.
// SetUp skips the test when the daemon is not running and fails it when the library cannot be
// loaded.
class SdBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.running()) {
      GTEST_SKIP() << bus_.why();
    }
    auto library = Library::open();
    ASSERT_TRUE(library) << library.error().message();
    library_ = *library;
  }
  // A failure to open is recorded with EXPECT and an empty Bus is returned. Each caller then stops
  // with ASSERT_TRUE(bus).
  Bus open() {
    auto bus = Bus::at(library_, bus_.address());
    EXPECT_TRUE(bus) << bus.error().message();
    return bus ? std::move(*bus) : Bus();
  }
  // The target is the bus daemon's own name, path and interface, together with the given member.
  static Target daemon(const char* member) {
    return Target{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member};
  }

  PrivateBus bus_{PrivateBus::Kind::Session};
  LibraryPtr library_;
};

TEST(SdBusLibrary, AMissingLibraryIsAnError) {
  auto library = Library::open("libsystemd-not-here.so.0");
  ASSERT_FALSE(library);
  // The error text is "load <name>: " followed by the underlying reason.
  EXPECT_TRUE(library.error().message().starts_with("load libsystemd-not-here.so.0: ")) << library.error().message();
}

TEST(SdBusLibrary, ABusThatIsNotThereIsAnError) {
  auto library = Library::open();
  ASSERT_TRUE(library) << library.error().message();
  auto bus = Bus::at(*library, "unix:path=/nonexistent/brackenwatch/bus");
  ASSERT_FALSE(bus);
  EXPECT_TRUE(bus.error().message().starts_with("open the bus at unix:path=/nonexistent/brackenwatch/bus: "))
      << bus.error().message();
}

// Each variable is pointed at the private bus in turn. Bus::system reads the SYSTEM one and
// Bus::user the SESSION one.
TEST_F(SdBusTest, TheBusesNamedByTheEnvironmentAreOpened) {
  for (const char* variable : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* before = std::getenv(variable);
    const std::string kept = before != nullptr ? before : "";
    ::setenv(variable, bus_.address().c_str(), 1);
    auto opened = std::string(variable).find("SYSTEM") != std::string::npos ? Bus::system(library_)
                                                                             : Bus::user(library_);
    // The variable is restored before any assertion, so a failing ASSERT cannot leave the
    // environment changed.
    if (before != nullptr) {
      ::setenv(variable, kept.c_str(), 1);
    } else {
      ::unsetenv(variable);
    }
    ASSERT_TRUE(opened) << variable << ": " << opened.error().message();
    auto name = opened->uniqueName();
    ASSERT_TRUE(name) << name.error().message();
    // Unique connection names on D-Bus always begin with ':'.
    EXPECT_TRUE(name->starts_with(":")) << *name;
    EXPECT_TRUE(opened->isOpen());
  }
}

TEST_F(SdBusTest, CallsAndRepliesWithContainers) {
  Bus bus = open();
  ASSERT_TRUE(bus);
  auto call = bus.methodCall(daemon("GetConnectionCredentials"));
  ASSERT_TRUE(call);
  auto self = bus.uniqueName();
  ASSERT_TRUE(self);
  // GetConnectionCredentials takes a bus name; here it is the connection's own unique name. The
  // daemon answers with an a{sv} dictionary.
  ASSERT_TRUE(call->append("s", self->c_str()));
  auto reply = bus.call(*call);
  ASSERT_TRUE(reply) << reply.error().message();
  // a{sv}: the daemon knows this process's pid.
  ASSERT_TRUE(reply->enterContainer('a', "{sv}").value_or(false));
  std::uint32_t pid = 0;
  // enterContainer yields false once the array is used up. value_or(false) also ends the loop on
  // an error.
  while (reply->enterContainer('e', "sv").value_or(false)) {
    const char* key = nullptr;
    ASSERT_TRUE(reply->read("s", &key));
    if (std::string(key) == "ProcessID") {
      ASSERT_TRUE(reply->readVariant("u", &pid));
    } else {
      // Values that are not wanted are skipped, so the read position reaches the end of the entry
      // before exitContainer leaves it.
      ASSERT_TRUE(reply->skip("v"));
    }
    ASSERT_TRUE(reply->exitContainer());
  }
  ASSERT_TRUE(reply->exitContainer());
  // The pid travels as a 32-bit unsigned integer, so getpid() is cast before comparing.
  EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(SdBusTest, AVariantOfAnotherTypeIsAnError) {
  Bus bus = open();
  ASSERT_TRUE(bus);
  auto call = bus.methodCall(daemon("GetConnectionCredentials"));
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->append("s", bus.uniqueName()->c_str()));
  auto reply = bus.call(*call);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->enterContainer('a', "{sv}").value_or(false));
  ASSERT_TRUE(reply->enterContainer('e', "sv").value_or(false));
  const char* key = nullptr;
  ASSERT_TRUE(reply->read("s", &key));
  const char* text = nullptr;
  // The test relies on the first entry's value not being a string. The error then names the type
  // actually found.
  auto read = reply->readVariant("s", &text);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("read: a variant of type ")) << read.error().message();
}

TEST_F(SdBusTest, AnErrorReplyIsAnErrorWithItsName) {
  Bus bus = open();
  ASSERT_TRUE(bus);
  auto call = bus.methodCall(daemon("GetNameOwner"));
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->append("s", "org.brackenwatch.Nobody"));
  auto reply = bus.call(*call);
  ASSERT_FALSE(reply);
  // An error reply becomes an error whose message begins with the D-Bus error name.
  EXPECT_TRUE(reply.error().message().starts_with("org.freedesktop.DBus.Error.NameHasNoOwner"))
      << reply.error().message();
}

// The call a transient scope needs: ssa(sv)a(sa(sv)).
TEST_F(SdBusTest, NestedContainersOfAnySignature) {
  // BusService serves the echo object under kEchoName on the private bus. ready() reports whether
  // the service came up.
  BusService service(bus_.address(), kEchoName,
                     [](sd_bus* bus) { sd_bus_add_object(bus, nullptr, "/echo", echo, nullptr); });
  ASSERT_TRUE(service.ready());
  Bus bus = open();
  ASSERT_TRUE(bus);
  auto call = bus.methodCall({kEchoName, "/echo", "org.brackenwatch.Echo", "Start"});
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->append("ss", "run-probe.scope", "fail"));
  ASSERT_TRUE(call->openContainer('a', "(sv)"));
  // The first array element is appended whole, using the variant's inner signature "s" and its
  // value.
  ASSERT_TRUE(call->append("(sv)", "Description", "s", "a probe"));
  // The second element is built step by step: a struct, a string, and then a variant holding an
  // array.
  ASSERT_TRUE(call->openContainer('r', "sv"));
  ASSERT_TRUE(call->append("s", "PIDs"));
  ASSERT_TRUE(call->openContainer('v', "au"));
  // For an array, the varargs give the element count first and then the elements: 2, then 10 and
  // 11.
  ASSERT_TRUE(call->append("au", 2, 10U, 11U));
  ASSERT_TRUE(call->closeContainer());
  ASSERT_TRUE(call->closeContainer());
  // The three closes undo the variant, then the struct, then the array, in reverse order of
  // opening.
  ASSERT_TRUE(call->closeContainer());
  // A count of 0 appends an empty a(sa(sv)).
  ASSERT_TRUE(call->append("a(sa(sv))", 0));
  auto reply = bus.call(*call);
  ASSERT_TRUE(reply) << reply.error().message();
  const char* signature = nullptr;
  ASSERT_TRUE(reply->read("s", &signature));
  // The echo reports the complete signature, which shows that the nested layout was built as
  // planned.
  EXPECT_STREQ(signature, "ssa(sv)a(sa(sv))");
}

TEST_F(SdBusTest, AllCallsOfARoundAnswerInOrder) {
  BusService service(bus_.address(), kEchoName,
                     [](sd_bus* bus) { sd_bus_add_object(bus, nullptr, "/echo", echo, nullptr); });
  ASSERT_TRUE(service.ready());
  Bus bus = open();
  ASSERT_TRUE(bus);
  std::vector<Message> calls;
  const std::vector<std::string> members = {"A", "Fail", "B", "C"};
  // Call i carries i string arguments, so the answers read "", (error), "ss" and "sss". Entry 1 of
  // the expected list is never compared.
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto call = bus.methodCall({kEchoName, "/echo", "org.brackenwatch.Echo", members[i]});
    ASSERT_TRUE(call);
    // 0, 1, 2, 3 string arguments: the signature tells the answers apart.
    for (std::size_t k = 0; k < i; ++k) {
      ASSERT_TRUE(call->append("s", "x"));
    }
    calls.push_back(std::move(*call));
  }
  // And one to a name nobody owns.
  auto nobody = bus.methodCall({"org.brackenwatch.Nobody", "/", "org.brackenwatch.Nobody", "X"});
  ASSERT_TRUE(nobody);
  calls.push_back(std::move(*nobody));
  // callAll returns one answer per call, in the order the calls were given. A failed call keeps
  // its own slot, and the calls after it are still answered.
  auto answers = bus.callAll(calls);
  ASSERT_EQ(answers.size(), 5U);
  const std::vector<std::string> expected = {"", "", "ss", "sss"};
  for (std::size_t i : {0U, 2U, 3U}) {
    ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message();
    const char* signature = nullptr;
    ASSERT_TRUE(answers[i]->read("s", &signature));
    EXPECT_EQ(signature, expected[i]);
  }
  ASSERT_FALSE(answers[1]);
  // An error from a service reads as "<error name>: <message>".
  EXPECT_EQ(answers[1].error().message(), "org.brackenwatch.Error.Refused: asked to fail");
  ASSERT_FALSE(answers[4]);
  // The daemon itself answers ServiceUnknown because no connection owns the name.
  EXPECT_TRUE(answers[4].error().message().starts_with("org.freedesktop.DBus.Error.ServiceUnknown"))
      << answers[4].error().message();
}

// More calls than may wait at once: they go in windows, answers in order.
TEST_F(SdBusTest, ARoundLargerThanOneWindow) {
  BusService service(bus_.address(), kEchoName,
                     [](sd_bus* bus) { sd_bus_add_object(bus, nullptr, "/echo", echo, nullptr); });
  ASSERT_TRUE(service.ready());
  Bus bus = open();
  ASSERT_TRUE(bus);
  // This makes three full windows and five more calls, so the round runs past a whole window.
  constexpr std::size_t kCalls = 3 * Bus::kMaxInFlight + 5;
  std::vector<Message> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto call = bus.methodCall({kEchoName, "/echo", "org.brackenwatch.Echo", "Echo"});
    ASSERT_TRUE(call);
    // The signatures alternate between "s" and "u", so an answer placed in a neighbour's slot
    // shows up as a mismatch.
    if (i % 2 == 0) {
      ASSERT_TRUE(call->append("s", "even"));
    } else {
      ASSERT_TRUE(call->append("u", static_cast<std::uint32_t>(i)));
    }
    calls.push_back(std::move(*call));
  }
  auto answers = bus.callAll(calls);
  ASSERT_EQ(answers.size(), kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message();
    const char* signature = nullptr;
    ASSERT_TRUE(answers[i]->read("s", &signature));
    EXPECT_STREQ(signature, i % 2 == 0 ? "s" : "u") << i;
  }
}

TEST_F(SdBusTest, ARoundWithNoCallsAnswersNothing) {
  Bus bus = open();
  ASSERT_TRUE(bus);
  // An empty batch gives an empty list of answers.
  EXPECT_TRUE(bus.callAll({}).empty());
}

}  // namespace
}  // namespace bw::sdbus
