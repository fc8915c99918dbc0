// A stand-alone HTTPS server on libevent's evhttp over bufferevent_openssl:
// one event loop thread, kept-alive connections, GET /v1/health answered
// with a fixed JSON body of the health document's size and the headers the
// agent's router sets. It measures what the server library alone costs per
// request, beside nginx and the agent (bench/server_library.py).
//
//   bw_evhttp_probe --version
//   bw_evhttp_probe [--port N] [--origin URL] [--filter]   prints "listening <port>"
//
// The certificate is a fresh P-256 key with a self-signed certificate made
// at start, like the agent's local leaf (ECDSA, SHA-256). Loopback only.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <openssl/opensslv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "probe_shared.h"

namespace {

constexpr std::string_view kVersion = "bw_evhttp_probe 1";

struct Settings {
  int port = 0;
  std::string origin = "http://localhost:5173";
  bool filter = false;
};

struct Probe {
  SSL_CTX* tls = nullptr;
  bool filter = false;
  std::string origin;
};

bool parseArgs(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        return false;
      }
      settings.port = static_cast<int>(port);
    } else if (arg == "--filter") {
      settings.filter = true;
    } else if (arg == "--origin" && i + 1 < argc) {
      settings.origin = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// Each accepted connection gets its own TLS session. Directly on the socket,
// OpenSSL writes each buffered piece (headers, body) as its own record with
// its own write; as a filter over a socket bufferevent, the records collect
// in memory and go out in one writev.
bufferevent* newConnection(event_base* base, void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  SSL* ssl = SSL_new(probe->tls);
  if (ssl == nullptr) {
    return nullptr;
  }
  bufferevent* bev = nullptr;
  if (probe->filter) {
    bufferevent* socket = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    bev = socket ? bufferevent_openssl_filter_new(base, socket, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                                  BEV_OPT_CLOSE_ON_FREE)
                 : nullptr;
    if (bev == nullptr && socket != nullptr) {
      bufferevent_free(socket);
    }
  } else {
    bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev == nullptr) {
    return nullptr;  // libevent has released the session with the failed bufferevent
  }
  bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
  return bev;
}

void addHeaders(evhttp_request* req, const Probe& probe) {
  evkeyvalq* out = evhttp_request_get_output_headers(req);
  const char* origin = evhttp_find_header(evhttp_request_get_input_headers(req), "Origin");
  if (origin != nullptr && probe.origin == origin) {
    evhttp_add_header(out, "Access-Control-Allow-Origin", origin);
  }
  evhttp_add_header(out, "Vary", "Origin");
  evhttp_add_header(out, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  evhttp_add_header(out, "Access-Control-Allow-Headers", "authorization, accept, content-type");
  const char* privateNetwork =
      evhttp_find_header(evhttp_request_get_input_headers(req), "Access-Control-Request-Private-Network");
  if (privateNetwork != nullptr && std::strcmp(privateNetwork, "true") == 0) {
    evhttp_add_header(out, "Access-Control-Allow-Private-Network", "true");
  }
  evhttp_add_header(out, "Access-Control-Max-Age", "600");
  evhttp_add_header(out, "X-Brackenwatch-Protocol", "2");
}

void reply(evhttp_request* req, int status, const char* reason, std::string_view body) {
  evkeyvalq* out = evhttp_request_get_output_headers(req);
  evhttp_add_header(out, "Content-Type", "application/json");
  evbuffer* buf = evbuffer_new();
  // The bodies are constants: referenced, not copied.
  evbuffer_add_reference(buf, body.data(), body.size(), nullptr, nullptr);
  evhttp_send_reply(req, status, reason, buf);
  evbuffer_free(buf);
}

void answer(evhttp_request* req, void* arg) {
  const auto& probe = *static_cast<Probe*>(arg);
  addHeaders(req, probe);
  const evhttp_cmd_type method = evhttp_request_get_command(req);
  if (method == EVHTTP_REQ_OPTIONS) {
    evhttp_send_reply(req, 204, "No Content", nullptr);
    return;
  }
  const char* path = evhttp_uri_get_path(evhttp_request_get_evhttp_uri(req));
  if (path == nullptr || std::strcmp(path, "/v1/health") != 0) {
    reply(req, 404, "Not Found", shared::kNotFoundBody);
    return;
  }
  if (method != EVHTTP_REQ_GET) {
    reply(req, 405, "Method Not Allowed", R"({"error":"method_not_allowed"})");
    return;
  }
  reply(req, 200, "OK", shared::kHealthBody);
}

void stop(evutil_socket_t, short, void* arg) { event_base_loopexit(static_cast<event_base*>(arg), nullptr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s (libevent %s, %s)\n", static_cast<int>(kVersion.size()), kVersion.data(),
                event_get_version(), OpenSSL_version(OPENSSL_VERSION));
    return 0;
  }
  Settings settings;
  if (!parseArgs(argc, argv, settings)) {
    std::fprintf(stderr, "usage: bw_evhttp_probe [--version | --port N --origin URL --filter]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Probe probe;
  probe.origin = settings.origin;
  probe.filter = settings.filter;
  probe.tls = shared::newTlsContext();
  if (probe.tls == nullptr) {
    std::fprintf(stderr, "tls setup failed\n");
    return 1;
  }
  // Event changes are collected and applied once per loop turn: interest
  // switched off and on again within one turn costs no epoll_ctl (evhttp
  // still changes it twice per request across turns).
  event_config* config = event_config_new();
  event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  evhttp* http = base ? evhttp_new(base) : nullptr;
  if (http == nullptr) {
    std::fprintf(stderr, "event loop setup failed\n");
    return 1;
  }
  evhttp_set_bevcb(http, newConnection, &probe);
  evhttp_set_gencb(http, answer, &probe);
  evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS);
  // The limits the agent keeps on outside input.
  evhttp_set_max_headers_size(http, 16 * 1024);
  evhttp_set_max_body_size(http, 1024 * 1024);
  evhttp_set_timeout(http, 30);
  evhttp_bound_socket* bound =
      evhttp_bind_socket_with_handle(http, "127.0.0.1", static_cast<ev_uint16_t>(settings.port));
  if (bound == nullptr) {
    std::fprintf(stderr, "bind 127.0.0.1:%d failed\n", settings.port);
    return 1;
  }
  // Accepted sockets inherit TCP_NODELAY from the listener: a reply goes
  // out as written, not held back for the client's delayed ACK.
  const int one = 1;
  setsockopt(evhttp_bound_socket_get_fd(bound), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage addr{};
  ev_socklen_t len = sizeof addr;
  if (getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }
  std::printf("listening %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
  std::fflush(stdout);
  event* term = evsignal_new(base, SIGTERM, stop, base);
  event* intr = evsignal_new(base, SIGINT, stop, base);
  evsignal_add(term, nullptr);
  evsignal_add(intr, nullptr);
  event_base_dispatch(base);
  event_free(term);
  event_free(intr);
  evhttp_free(http);
  event_base_free(base);
  SSL_CTX_free(probe.tls);
  return 0;
}
