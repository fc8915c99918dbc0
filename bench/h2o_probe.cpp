// The same probe as bw_evhttp_probe on libh2o-evloop (Debian ships it shared
// only): one event loop thread, kept-alive HTTP/1.1 over TLS, GET
// /v1/health with the fixed health body and the agent's headers.
//
//   bw_h2o_probe --version
//   bw_h2o_probe [--port N]   prints "listening <port>"

#define H2O_USE_EPOLL 1
#include <h2o.h>
#include <h2o/version.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/opensslv.h>
#include <sys/socket.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "probe_shared.h"

namespace {

// Shared by main, listenOn and onAccept: config holds the registered host and path, context the
// event loop, and acceptContext the hosts and TLS context applied to each accepted socket.
h2o_globalconf_t config;
h2o_context_t context;
h2o_accept_ctx_t acceptContext;
// Written by the SIGTERM handler and read by the loop in main; volatile sig_atomic_t makes the
// handler's write safe to observe there.
volatile std::sig_atomic_t stopping = 0;

// Every response header in answer goes through this helper except Content-Type, which uses h2o's
// predefined token.
void addHeader(h2o_req_t* req, std::string_view name, std::string_view value) {
  h2o_add_header_by_str(&req->pool, &req->res.headers, name.data(), name.size(), 0, nullptr, value.data(),
                        value.size());
}

// Handles every request under "/"; the CORS and protocol headers are added before the path check,
// so 404 replies carry them too.
int answer(h2o_handler_t*, h2o_req_t* req) {
  // -1 means the request has no origin header.
  const ssize_t origin = h2o_find_header_by_str(&req->headers, H2O_STRLIT("origin"), -1);
  // The allow-origin header is echoed only for an exact match of that one origin; Vary is sent in
  // every case.
  if (origin != -1 && std::string_view(req->headers.entries[origin].value.base,
                                       req->headers.entries[origin].value.len) == "http://localhost:5173") {
    addHeader(req, "Access-Control-Allow-Origin", "http://localhost:5173");
  }
  addHeader(req, "Vary", "Origin");
  addHeader(req, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  addHeader(req, "Access-Control-Allow-Headers", "authorization, accept, content-type");
  addHeader(req, "Access-Control-Max-Age", "600");
  addHeader(req, "X-Brackenwatch-Protocol", "2");
  h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, nullptr, H2O_STRLIT("application/json"));
  // Compared against the normalised path, so only /v1/health gets 200; the method is not checked,
  // so any method on that path gets the health body.
  const std::string_view path(req->path_normalized.base, req->path_normalized.len);
  if (path != "/v1/health") {
    req->res.status = 404;
    req->res.reason = "Not Found";
    // Setting content_length before the inline send gives the reply a Content-Length header
    // matching the shared body.
    req->res.content_length = shared::kNotFoundBody.size();
    h2o_send_inline(req, shared::kNotFoundBody.data(), shared::kNotFoundBody.size());
    return 0;
  }
  req->res.status = 200;
  req->res.reason = "OK";
  req->res.content_length = shared::kHealthBody.size();
  h2o_send_inline(req, shared::kHealthBody.data(), shared::kHealthBody.size());
  return 0;
}

// Called by the event loop when the listening socket becomes readable; on error nothing happens,
// otherwise one connection is accepted and handed to h2o with acceptContext's TLS setup.
void onAccept(h2o_socket_t* listener, const char* err) {
  if (err != nullptr) {
    return;
  }
  if (h2o_socket_t* sock = h2o_evloop_socket_accept(listener)) {
    h2o_accept(&acceptContext, sock);
  }
}

// 127.0.0.1:port, or a free port for 0; the bound port, or -1.
int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to loopback only, so the probe is reachable from this host alone.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socklen_t len = sizeof addr;
  // getsockname writes the actual port back into addr, which is how a request for port 0 learns
  // the free port it was given.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  // The listening descriptor joins the loop as an h2o socket, with onAccept as its read callback.
  h2o_socket_t* sock = h2o_evloop_socket_create(context.loop, fd, H2O_SOCKET_FLAG_DONT_READ);
  h2o_socket_read_start(sock, onAccept);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  // --version prints the h2o and OpenSSL versions and exits without listening.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("bw_h2o_probe 1 (h2o %s, %s)\n", H2O_VERSION, OpenSSL_version(OPENSSL_VERSION));
    return 0;
  }
  int port = 0;
  if (argc == 3 && std::string_view(argv[1]) == "--port") {
    // atoi gives 0 for a non-number, which then means any free port.
    port = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bw_h2o_probe [--version | --port N]\n");
    return 2;
  }
  // SIGPIPE is ignored so that a client closing mid-write does not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { stopping = 1; });
  h2o_config_init(&config);
  h2o_hostconf_t* host = h2o_config_register_host(&config, h2o_iovec_init(H2O_STRLIT("default")), 65535);
  // A single host with one path at "/", so every request reaches answer.
  h2o_pathconf_t* path = h2o_config_register_path(host, "/", 0);
  h2o_handler_t* handler = h2o_create_handler(path, sizeof(h2o_handler_t));
  handler->on_req = answer;
  h2o_context_init(&context, h2o_evloop_create(), &config);
  acceptContext.ctx = &context;
  acceptContext.hosts = config.hosts;
  // If newTlsContext returns null, the program exits with status 1 before it listens.
  acceptContext.ssl_ctx = shared::newTlsContext();
  if (acceptContext.ssl_ctx == nullptr) {
    std::fprintf(stderr, "tls setup failed\n");
    return 1;
  }
  const int bound = listenOn(port);
  if (bound < 0) {
    std::fprintf(stderr, "listen on 127.0.0.1:%d failed\n", port);
    return 1;
  }
  // The bound port is printed and flushed so that a caller reading the pipe learns it at once.
  std::printf("listening %d\n", bound);
  std::fflush(stdout);
  // Woken at least once a second to see SIGTERM; an interrupted wait (a
  // signal, a tracer attaching) just goes round again.
  while (stopping == 0) {
    h2o_evloop_run(context.loop, 1000);
  }
  return 0;
}
