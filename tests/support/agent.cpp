/*
 * Starts the agent binary as a child with a temporary data folder holding `config.json`, waits for
 * its "listening on" log line, reads the port from it, and then polls `/v1/health` until the
 * server gives any HTTP answer. Every request goes through `send`, which fetches over HTTPS with
 * the CA file from the data folder and then records the answer. With BW_API_ANSWERS set, each
 * recorded answer is appended as one JSON line to a file named after the test process's pid.
 * `stop` sends SIGTERM and waits up to 20 s for the exit.
 */
#include "support/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/json.h"

namespace bw::testing {
namespace {

// With BW_API_ANSWERS naming a folder, every answer is appended there as one
// JSON line, for the check of the answers against docs/openapi.json. One
// file per test process; each line goes out in one write.
void recordAnswer(const std::string& method, const std::string& path, const HttpsAnswer& answer) {
  const char* folder = std::getenv("BW_API_ANSWERS");
  // Nothing is recorded without a folder, with an empty one, or for status 0, which the health
  // poll below also treats as no answer.
  if (folder == nullptr || *folder == '\0' || answer.status == 0) {
    return;
  }
  json::Record line = json::Record::object();
  line["method"] = method;
  // The query string is dropped; without '?', find gives npos and the whole path is kept.
  line["path"] = path.substr(0, path.find('?'));
  line["status"] = answer.status;
  line["contentType"] = answer.header("Content-Type");
  line["body"] = answer.body;
  // An indent of -1 keeps the record on one line; invalid UTF-8 in the body is replaced rather
  // than thrown on.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // One file per test process; e.g. pid 5120 writes "answers-5120.jsonl" in the folder.
  const std::string file = std::string(folder) + "/answers-" + std::to_string(::getpid()) + ".jsonl";
  // O_APPEND puts each write at the end of the file; a file that cannot be opened just skips the
  // record.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  // The write's result is ignored, and a short write is not retried.
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

RunningAgent::RunningAgent(const std::string& configJson, ProcessOptions options) {
  // value() throws when `configJson` does not parse.
  const auto config = json::parse(configJson).value();
  // Without a port of its own the test build listens on any free port and
  // names it in its "listening on" line.
  const bool anyPort = !config.contains("port");
  // The configuration is in the data folder before the child starts.
  writeText(dir_ / "config.json", json::file(config));
  options.env["BW_DATA_DIR"] = dir_.path().string();
  if (anyPort) {
    options.env["BW_TEST_ANY_PORT"] = "1";
  }
  // The test build for any free port, the shipped build for a fixed one.
  child_ = std::make_unique<Child>(anyPort ? testAgentBinary() : agentBinary(), std::vector<std::string>{"run"},
                                   options);
  // The log prefix; the port's digits follow it directly.
  constexpr std::string_view kListening = "INFO  listening on https://127.0.0.1:";
  // Waits up to 20 s; on a timeout it throws with everything the child has printed.
  if (!child_->waitForOutput(std::string(kListening), std::chrono::seconds(20))) {
    throw std::runtime_error("agent did not start: " + child_->out());
  }
  const std::string out = child_->out();
  // The line was found by the wait above; atoi reads digits up to the first non-digit, so
  // "...127.0.0.1:43117\n" gives 43117.
  port_ = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
  // Up to 200 × 10 ms = 2 s; any status but 0 counts, even an error. After 2 s without one the
  // constructor returns without throwing.
  for (int i = 0; i < 200; ++i) {
    if (get("/v1/health").status != 0) {
      return;
    }
    ::usleep(10'000);
  }
}

std::string RunningAgent::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

// The CA certificate under `certs/` in the agent's data folder.
std::string RunningAgent::caFile() const { return (dir_ / "certs/bw-local-ca.pem").string(); }

HttpsAnswer RunningAgent::get(const std::string& path, std::vector<std::string> headers) const {
  return send("GET", path, std::move(headers));
}

HttpsAnswer RunningAgent::send(const std::string& method, const std::string& path, std::vector<std::string> headers,
                               const std::string& body, bool sendBody) const {
  HttpsRequest request;
  request.method = method;
  request.url = url(path);
  request.headers = std::move(headers);
  request.body = body;
  request.sendBody = sendBody;
  request.caFile = caFile();
  HttpsAnswer answer = fetch(request);
  // Recorded after the fetch, with the path as the caller gave it.
  recordAnswer(method, path, answer);
  return answer;
}

Finished RunningAgent::stop() {
  child_->signal(SIGTERM);
  return child_->wait(std::chrono::seconds(20));
}

}  // namespace bw::testing
