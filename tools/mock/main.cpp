// kestrow-mock-server: a local admin endpoint for trying the library and the command-line tool
// without a game server.
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mock_endpoint.h"
#include "platform.h"
#include "troff.h"

namespace {

using kestrow::tools::Troff;

// The help text and the man page are written from these, so they never say different things.
constexpr const char* kSynopsis = "kestrow-mock-server [--port N] [--password-file FILE]";
constexpr const char* kOptionForms = "   (or --port=N, --password-file=FILE)";
constexpr const char* kDescription =
    "Serves a mock game-server admin endpoint on 127.0.0.1 (port 0, the default, picks a free\n"
    "one) and prints 'listening on http://127.0.0.1:PORT/' as its first line. The admin password\n"
    "comes from the first line of --password-file FILE or from the environment variable\n"
    "KESTROW_PASSWORD; there is no built-in one. Stops on SIGINT or SIGTERM (Windows: Ctrl-C).";

struct OptionText {
  const char* name;
  const char* argument;
  const char* text;
};
constexpr OptionText kOptionTexts[] = {
    {.name = "--port",
     .argument = "N",
     .text = "The loopback port to listen on, 0 to 65535; 0 (the default) picks a free one."},
    {.name = "--password-file", .argument = "FILE", .text = "The admin password is the first line of FILE."},
    {.name = "--help", .argument = "", .text = "Shows the usage and exits."},
    {.name = "--man-page", .argument = "", .text = "Writes this manual page (roff) and exits."},
};

std::string Usage() { return std::string("usage: ") + kSynopsis + kOptionForms + "\n\n" + kDescription + "\n"; }

std::string ManPage() {
  std::string page =
      ".TH KESTROW-MOCK-SERVER 1 \"\" \"kestrow\" \"User Commands\"\n"
      ".SH NAME\nkestrow\\-mock\\-server \\- a mock game-server admin endpoint on loopback\n"
      ".SH SYNOPSIS\n" +
      Troff(kSynopsis) + "\n.SH DESCRIPTION\n" + Troff(kDescription) + "\n.SH OPTIONS\n";
  for (const OptionText& option : kOptionTexts) {
    page += *option.argument != '\0' ? ".TP\n.BI " + Troff(option.name) + " \" " + option.argument + "\"\n"
                                     : ".TP\n.B " + Troff(option.name) + "\n";
    page += Troff(option.text) + "\n";
  }
  page +=
      ".SH ENVIRONMENT\n.TP\n.B KESTROW_PASSWORD\nThe admin password, unless \\-\\-password\\-file is given.\n"
      ".SH SEE ALSO\n.BR kestrow (1)\n";
  return page;
}

// Workers answering connections; each connection kept open holds one.
constexpr std::size_t kWorkers = 512;

struct Options {
  int port = 0;
  std::string password;
};

std::optional<std::string> PasswordFromFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A port number from the command line: 0 to 65535 (0: any free port), or a usage error.
int PortNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
    std::cerr << "kestrow-mock-server: --port: expected a number from 0 to 65535, got '" << text << "'\n";
    std::exit(2);
  }
  return static_cast<int>(port);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  std::optional<std::string> password;
  if (const char* fromEnvironment = std::getenv("KESTROW_PASSWORD")) password = fromEnvironment;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << Usage();
      std::exit(0);
    }
    if (argument == "--man-page") {
      std::cout << ManPage();
      std::exit(0);
    }
    // --option=value, or --option value
    std::string value;
    if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.erase(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    if (argument == "--port") {
      options.port = PortNumber(value.c_str());
    } else if (argument == "--password-file") {
      password = PasswordFromFile(value);
      if (!password) {
        std::cerr << "kestrow-mock-server: cannot read a password from " << value << "\n";
        std::exit(2);
      }
    } else {
      return std::nullopt;
    }
  }
  if (!password || password->empty()) {
    std::cerr << "kestrow-mock-server: no password: set KESTROW_PASSWORD or use --password-file\n";
    std::exit(2);
  }
  options.password = *password;
  return options;
}

// Waits for a request to stop and stops the server. The server ignores a stop that comes before
// it has started listening, so the watcher waits for that (or for the listening to have ended).
std::thread StopOnRequest(kestrow::mock::StopRequest& stop, httplib::Server& server,
                          const std::atomic<bool>& listenEnded) {
  return std::thread([&stop, &server, &listenEnded] {
    stop.Wait();
    while (!listenEnded && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!listenEnded) server.stop();
  });
}

}  // namespace

// A request's own text goes to the log as a JSON string, ASCII only: no request can start a
// log line of its own or send escapes to the terminal that shows the log.
std::string LoggedText(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

int main(int argc, char** argv) {
  kestrow::mock::StopRequest stop;
  const auto options = ParseOptions(argc, argv);
  if (!options) {
    std::cerr << Usage();
    return 2;
  }
  kestrow::mock::MockEndpoint endpoint(options->password);
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  // Each open connection holds a worker for as long as it is kept alive: enough workers for a
  // fleet test's hundreds of clients at once, none of them waiting for a free one.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    kestrow::mock::TakePortAlone(sock);
    listening = sock;
  });
  server.Post(".*", [&endpoint](const httplib::Request& request, httplib::Response& response) {
    const auto answer = endpoint.Handle(request.body);
    response.status = answer.status;
    response.set_content(answer.body.dump(), "application/json");
    std::fprintf(stderr, "%s %d\n", LoggedText(answer.requestType).c_str(), answer.status);
  });

  errno = 0;
  const int port = options->port == 0 ? server.bind_to_any_port("127.0.0.1")
                                      : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
  if (port <= 0) {
    std::cerr << "kestrow-mock-server: cannot listen on 127.0.0.1:" << options->port << ": "
              << (errno != 0 ? std::strerror(errno) : "unknown reason") << "\n";
    return 1;
  }
  // The server listens with a backlog of a few connections: connections beyond it would wait
  // for the client's retransmission (a second or more). Listening again sets the system's most.
  listen(listening, SOMAXCONN);
  std::atomic<bool> listenEnded{false};
  std::thread signalWatcher = StopOnRequest(stop, server, listenEnded);
  std::printf("listening on http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  listenEnded = true;
  stop.Release();
  signalWatcher.join();
  return 0;
}
