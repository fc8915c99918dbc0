#pragma once
// The build settings of the test build of the agent (tests/CMakeLists.txt).

namespace bw::testing {

inline constexpr int kTestReleasePort = 47651;
// The agent of the self-update tests, which must find its own port free
// again after the swap; those tests hold the lock "release-port", which
// covers this port too.
inline constexpr int kTestSelfUpdateAgentPort = 47650;
inline constexpr int kTestFleetPort = 47652;
inline constexpr int kTestAnalyticsPort = 47653;
// RFC 8032 section 7.1, test 1: the command anchor of the test build is its
// public key; tests sign directives with this secret key.
inline constexpr const char* kTestAnchorSecretHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kTestAnchorPublicBase64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

}  // namespace bw::testing
