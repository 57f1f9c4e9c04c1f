// Real HTTP software from Debian's packages, started on 127.0.0.1 for a test: nginx and haproxy
// in front of a loopback upstream, lighttpd with a CGI endpoint, squid as a forward proxy (one asking for credentials too). Each writes its
// configuration into a fresh temporary folder (pid file, logs and temporary files there too),
// listens on a free loopback port, runs in the foreground as a child of the test, and is stopped
// by its process id when the object goes (SIGTERM, then SIGKILL after ten seconds), the folder
// removed. A program that is not installed throws, naming the Debian package that holds it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrow::test {

// A TCP port on 127.0.0.1 that nothing listened on when asked.
int FreeLoopbackPort();

class RealServer {
 public:
  virtual ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  int port() const { return port_; }
  const std::string& directory() const { return directory_; }
  // What the program wrote to its standard output and error so far, for failure messages.
  std::string Output() const;

 protected:
  struct Program {
    std::string binary;   // as Debian installs it, found on PATH or in /usr/sbin
    std::string package;  // the Debian package that holds it
  };
  explicit RealServer(const std::string& name);  // makes the folder and picks the port

  // Writes `configuration` to `fileName` in the folder (returns its path)...
  std::string WriteFile(const std::string& fileName, const std::string& configuration) const;
  // ...then runs the program with `arguments` and waits until its port accepts connections.
  void Start(const Program& program, const std::vector<std::string>& arguments);
  // Root drops to this system user in some programs: the folder becomes theirs.
  void GiveFolderTo(const std::string& user) const;

 private:
  void WaitUntilAccepting(const std::string& name);
  void Stop();

  std::string directory_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// nginx as a reverse proxy to an upstream on 127.0.0.1, which it reaches over HTTP/1.1 with
// connections kept. It adds the header X-Client-Protocol to each request it passes on: the
// protocol the client spoke to nginx ("HTTP/1.1", "HTTP/2.0").
class Nginx : public RealServer {
 public:
  struct Options {
    int upstreamPort = 0;
    std::string keepAliveTimeout = "1s";  // how long nginx keeps an idle client connection
    bool tls = false;                      // https, with the certificate and key below
    bool http2 = false;                    // offers HTTP/2 (over TLS, by ALPN)
    std::string certificatePath, keyPath;
  };
  explicit Nginx(const Options& options);
  std::string url() const;  // http(s)://127.0.0.1:PORT/admin

 private:
  bool tls_;
};

// haproxy in HTTP mode in front of an upstream on 127.0.0.1.
class Haproxy : public RealServer {
 public:
  explicit Haproxy(int upstreamPort, const std::string& keepAliveTimeout = "1s");
  std::string url() const;  // http://127.0.0.1:PORT/admin
};

// lighttpd serving the endpoint itself as a CGI program that answers `reply` to every POST.
class Lighttpd : public RealServer {
 public:
  Lighttpd(const std::string& reply, int keepAliveIdleSeconds = 1);
  std::string url() const;  // http://127.0.0.1:PORT/admin
};

// squid as a forward proxy for loopback clients, caching nothing.
class Squid : public RealServer {
 public:
  explicit Squid(const std::string& clientIdleTimeout = "1 second");
  // A squid that asks for this user name and password (HTTP 407 without them), checked by the
  // basic-authentication helper Debian's squid ships.
  Squid(const std::string& user, const std::string& password);
  std::string proxyUrl() const;  // http://127.0.0.1:PORT

 private:
  Squid(const std::string& clientIdleTimeout, const std::string& user, const std::string& password);
  // The http_access lines: loopback clients, with the credentials when some are asked for.
  std::string AccessRules(const std::string& user, const std::string& password) const;
};

}  // namespace kestrow::test
