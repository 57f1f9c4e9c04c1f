/*
 * Runs installed nginx, HAProxy, lighttpd and Squid programs as child processes on loopback, each
 * with a configuration written for the test. The base class makes a temporary folder and picks a
 * port; a derived constructor then writes its files there and calls Start, which returns once the
 * port accepts connections. Each program is told to stay in the foreground, because the process id
 * kept from the spawn is what the start check and Stop watch. The base destructor stops the
 * process and then removes the folder, also when a derived constructor throws.
 */
#include "real_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartBound = 30s;  // a loaded machine starts squid in a few seconds at most
constexpr auto kStopBound = 10s;   // after SIGTERM, before SIGKILL

// Port 0 is allowed and, when bound, makes the system choose a free port.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A connection is opened and closed at once, with no request sent: this shows that the server
// listens, not that it answers.
bool Accepts(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe < 0) return false;
  const sockaddr_in address = LoopbackAddress(port);
  const bool connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return connected;
}

std::string FindProgram(const std::string& binary) {
  const char* path = std::getenv("PATH");
  // The system folders follow PATH because an ordinary user's PATH often lacks the sbin ones,
  // where servers are installed. A program found through PATH wins over them, and an unset PATH
  // leaves just these four.
  std::stringstream folders(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + binary;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A file that cannot be opened gives an empty string, so asking for the output before the program
// has started does not throw.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool RunningAsRoot() { return geteuid() == 0; }

// What a shell command writes on its standard output, its last line end dropped; throws when the
// command fails.
std::string CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char piece[256];
  while (const std::size_t read = fread(piece, 1, sizeof piece, pipe)) output.append(piece, read);
  // pclose gives the command's wait status, so a nonzero exit, death by a signal and a failure of
  // pclose itself all end here.
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace

// The socket is closed before the number is returned, since the server must bind the port itself.
// Nothing holds the port in between.
int FreeLoopbackPort() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  const bool bound = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (listener >= 0) close(listener);
  if (!bound) throw std::runtime_error("cannot find a free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

// ---- The process and its folder ---------------------------------------------------------------

RealServer::RealServer(const std::string& name) {
  std::string pattern = "/tmp/kestrow-" + name + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // `pattern` then holds the real path. The folder it makes is open to its owner alone.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for " + name);
  directory_ = pattern;
  // Worker processes that run as another user (nginx's) look up files under it.
  chmod(directory_.c_str(), 0755);
  port_ = FreeLoopbackPort();
}

RealServer::~RealServer() {
  // The process has to end first, as it could still write files while the folder is being removed.
  // The error code overload keeps a failed removal from throwing out of a destructor.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string RealServer::WriteFile(const std::string& fileName, const std::string& configuration) const {
  const std::string path = directory_ + "/" + fileName;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a server is started on it.
  std::ofstream(path, std::ios::binary) << configuration;
  return path;
}

// Changes what is in the folder at the time of the call, so files the server must own have to be
// written before it.
void RealServer::GiveFolderTo(const std::string& user) const {
  if (!RunningAsRoot()) return;  // the program keeps the caller's user, who owns the folder
  const passwd* account = getpwnam(user.c_str());
  if (account == nullptr) throw std::runtime_error("no system user " + user + " to run the server as");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_)) {
    if (chown(entry.path().c_str(), account->pw_uid, account->pw_gid) != 0) {
      throw std::runtime_error("cannot give " + entry.path().string() + " to " + user);
    }
  }
  // The recursive iterator gives what lies below the folder but not the folder itself, which the
  // server needs to own to create its logs and pid file.
  if (chown(directory_.c_str(), account->pw_uid, account->pw_gid) != 0) {
    throw std::runtime_error("cannot give " + directory_ + " to " + user);
  }
}

std::string RealServer::Output() const { return ReadWhole(directory_ + "/output.log"); }

void RealServer::Start(const Program& program, const std::vector<std::string>& arguments) {
  const std::string path = FindProgram(program.binary);
  if (path.empty()) {
    throw std::runtime_error(program.binary + " is not installed: install the Debian package " + program.package +
                             " (scripts/install-dependencies.sh does)");
  }
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not grow or change from here until
  // the spawn. The closing null marks the end of the list.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Its output goes to a file in the folder; it gets a process group of its own, so that a
  // program with worker processes can be killed whole.
  const std::string output = directory_ + "/output.log";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added: output is opened as descriptor 1 first, then
  // copied to 2, so errors land in the same log.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose number is the child's own process id, which is why Stop can
  // reach it as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int failed = posix_spawn(&pid_, path.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) {
    // After a failed spawn the id has no defined value; -1 makes the later Stop do nothing.
    pid_ = -1;
    throw std::runtime_error("cannot start " + path);
  }
  WaitUntilAccepting(program.binary);
}

void RealServer::WaitUntilAccepting(const std::string& name) {
  const auto deadline = Clock::now() + kStartBound;
  while (!Accepts(port_)) {
    int status = 0;
    // WNOHANG returns 0 while the child runs and its id once it has ended, so a program that
    // rejects its configuration is reported at once instead of after 30 seconds.
    const bool exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (exited || Clock::now() > deadline) {
      // waitpid has already collected the child, so its id may be given to another process and
      // must not be signalled by Stop.
      if (exited) pid_ = -1;
      // Read now because the exception leads to the folder's removal, and the log with it.
      const std::string said = Output();
      Stop();
      throw std::runtime_error(name + (exited ? " exited" : " did not listen in time") + " on 127.0.0.1:" +
                               std::to_string(port_) + "; it said:\n" + said);
    }
    std::this_thread::sleep_for(20ms);
  }
}

void RealServer::Stop() {
  // Also keeps kill from getting 0 or -1, which would address the caller's own group or every
  // process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopBound;
  int status = 0;
  // Each call also collects the child once it has ended, so no zombie is left. SIGTERM goes to the
  // main process alone, which is expected to end its workers; only after 10 seconds is the whole
  // group killed.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(-pid_, SIGKILL);  // its group: workers included
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

// ---- The programs ---------------------------------------------------------------------------

Nginx::Nginx(const Options& options) : RealServer("nginx"), tls_(options.tls) {
  const std::string& d = directory();
  std::string listen = "127.0.0.1:" + std::to_string(port());
  if (options.tls) listen += " ssl";
  if (options.http2) listen += " http2";
  std::string certificate;
  if (options.tls) {
    certificate = "    ssl_certificate " + options.certificatePath + ";\n    ssl_certificate_key " + options.keyPath + ";\n";
  }
  // All paths lie in the test's folder, so no system folder has to be writable. HTTP/1.1 and the
  // emptied Connection header let nginx reuse its connections to the upstream, up to 8 idle ones.
  // The high request limit leaves the keep-alive timeout to end client connections.
  // X-Client-Protocol tells the upstream which protocol the client spoke, HTTP/2.0 for example.
  const std::string configuration =
      "worker_processes 1;\n"
      "pid " + d + "/nginx.pid;\n"
      "error_log " + d + "/error.log warn;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  access_log " + d + "/access.log;\n"
      "  client_body_temp_path " + d + "/client_body;\n"
      "  proxy_temp_path " + d + "/proxy;\n"
      "  fastcgi_temp_path " + d + "/fastcgi;\n"
      "  uwsgi_temp_path " + d + "/uwsgi;\n"
      "  scgi_temp_path " + d + "/scgi;\n"
      "  keepalive_timeout " + options.keepAliveTimeout + ";\n"
      "  keepalive_requests 100000;\n"
      "  upstream backend {\n"
      "    server 127.0.0.1:" + std::to_string(options.upstreamPort) + ";\n"
      "    keepalive 8;\n"
      "  }\n"
      "  server {\n"
      "    listen " + listen + ";\n" + certificate +
      "    location / {\n"
      "      proxy_pass http://backend;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n"
      "      proxy_set_header X-Client-Protocol $server_protocol;\n"
      "    }\n"
      "  }\n"
      "}\n";
  const std::string file = WriteFile("nginx.conf", configuration);
  // -e sets the error log before the configuration is read, so early errors stay in the folder
  // too. "daemon off;" keeps the spawned process as the master.
  Start({"nginx", "nginx"}, {"-p", d + "/", "-c", file, "-e", d + "/error.log", "-g", "daemon off;"});
}

std::string Nginx::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/admin";
}

Haproxy::Haproxy(int upstreamPort, const std::string& keepAliveTimeout) : RealServer("haproxy") {
  // The keep-alive timeout limits the wait for the next request on a client connection. It is a
  // HAProxy time such as 1s; a bare number counts milliseconds.
  const std::string configuration =
      "global\n"
      "  maxconn 256\n"
      "defaults\n"
      "  mode http\n"
      "  option http-keep-alive\n"
      "  timeout connect 10s\n"
      "  timeout client 60s\n"
      "  timeout server 60s\n"
      "  timeout http-keep-alive " + keepAliveTimeout + "\n"
      "frontend admin\n"
      "  bind 127.0.0.1:" + std::to_string(port()) + "\n"
      "  default_backend upstream\n"
      "backend upstream\n"
      "  server loopback 127.0.0.1:" + std::to_string(upstreamPort) + "\n";
  // -db keeps HAProxy in the foreground.
  Start({"haproxy", "haproxy"}, {"-db", "-f", WriteFile("haproxy.cfg", configuration)});
}

std::string Haproxy::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/admin"; }

Lighttpd::Lighttpd(const std::string& reply, int keepAliveIdleSeconds) : RealServer("lighttpd") {
  const std::string& d = directory();
  std::filesystem::create_directory(d + "/www");
  // The endpoint: reads the whole request body, then answers the reply as JSON.
  const std::string program = WriteFile("www/admin",
                                        "#!/bin/sh\n"
                                        "head -c \"${CONTENT_LENGTH:-0}\" >/dev/null\n"
                                        "printf 'Content-Type: application/json\\r\\n\\r\\n%s' '" + reply + "'\n");
  chmod(program.c_str(), 0755);
  // The empty interpreter in cgi.assign makes lighttpd run the file itself, hence its execute
  // permission. The path /admin leads to www/admin below the document root.
  const std::string configuration =
      "server.modules = (\"mod_cgi\")\n"
      "server.document-root = \"" + d + "/www\"\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = " + std::to_string(port()) + "\n"
      "server.max-keep-alive-idle = " + std::to_string(keepAliveIdleSeconds) + "\n"
      "server.errorlog = \"" + d + "/error.log\"\n"
      "cgi.assign = (\"/admin\" => \"\")\n";
  Start({"lighttpd", "lighttpd"}, {"-D", "-f", WriteFile("lighttpd.conf", configuration)});
}

std::string Lighttpd::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/admin"; }

Squid::Squid(const std::string& clientIdleTimeout) : Squid(clientIdleTimeout, "", "") {}

// An empty user name would switch authentication off, as AccessRules goes by the name alone.
Squid::Squid(const std::string& user, const std::string& password) : Squid("1 second", user, password) {}

std::string Squid::AccessRules(const std::string& user, const std::string& password) const {
  if (user.empty()) return "http_access allow loopback\n";
  // The helper reads user:hash lines; an MD5-crypt hash from openssl, which the tests have.
  const std::string hash = CommandOutput("openssl passwd -1 '" + password + "'");
  const std::string passwords = WriteFile("passwords", user + ":" + hash + "\n");
  return "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwords + "\n"
         "auth_param basic realm kestrow tests\n"
         "acl authenticated proxy_auth REQUIRED\n"
         "http_access allow loopback authenticated\n";
}

Squid::Squid(const std::string& clientIdleTimeout, const std::string& user, const std::string& password)
    : RealServer("squid") {
  const std::string& d = directory();
  const std::string access = AccessRules(user, password);
  // As root, squid runs as Debian's proxy user: the folder is handed to it.
  const std::string runAs = RunningAsRoot() ? "cache_effective_user proxy\n" : "";
  // Squid takes the first http_access line that matches, so the allowing rules must stand before
  // "deny all". Names on one such line must all match: with a user set, a client needs both the
  // loopback address and a valid login. With caching denied, replies are not served from a store,
  // and the zero shutdown lifetime keeps open clients from delaying Stop.
  const std::string configuration =
      "http_port 127.0.0.1:" + std::to_string(port()) + "\n"
      "acl loopback src 127.0.0.1\n" + access +
      "http_access deny all\n"
      "cache deny all\n"
      "cache_mem 0 MB\n"
      "client_idle_pconn_timeout " + clientIdleTimeout + "\n"
      "pid_filename " + d + "/squid.pid\n"
      "cache_log " + d + "/cache.log\n"
      "access_log stdio:" + d + "/access.log\n"
      "cache_store_log none\n"
      "coredump_dir " + d + "\n"
      "netdb_filename none\n"
      "pinger_enable off\n"
      "visible_hostname localhost\n"
      "shutdown_lifetime 0 seconds\n" + runAs;
  const std::string file = WriteFile("squid.conf", configuration);
  // Comes after the configuration and any password file are written, so that both change owner,
  // and before Start, as squid creates its logs as that user.
  GiveFolderTo("proxy");
  Start({"squid", "squid"}, {"-N", "-f", file});
}

std::string Squid::proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

}  // namespace kestrow::test
