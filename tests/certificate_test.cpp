// Which certificate authorities a handle trusts for https (SetCertificateAuthority): the host's
// file alone while one is set, the system's store otherwise, also in a child forked during a
// call. The system's store is one the test makes: a child process of the test puts it over the
// CA file and folder libcurl uses by default, in a mount namespace of its own.
#include <gtest/gtest.h>

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT) && !defined(_WIN32)
#include <curl/curl.h>
#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#endif

#include "kestrow.h"
#include "support/buffer.h"
#include "support/test_server.h"

namespace kestrow::test {
namespace {

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT) && !defined(_WIN32)

// ---- A child process, telling its parent what it saw --------------------------------------

// Runs `body` in a forked child and gives back the numbers it returned, through a pipe (the
// child's exit status may be a memory checker's). Empty when the child told nothing.
std::vector<int> InAChild(const std::function<std::vector<int>()>& body) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("no pipe");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("no fork");
  if (child == 0) {
    close(channel[0]);
    const std::vector<int> told = body();
    const auto bytes = static_cast<ssize_t>(told.size() * sizeof(int));
    _exit(write(channel[1], told.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
  }
  close(channel[1]);
  std::vector<int> told;
  int value = 0;
  while (read(channel[0], &value, sizeof value) == sizeof value) told.push_back(value);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return told;
}

// ---- The system's store, replaced by the test's own -----------------------------------------

// A self-signed certificate for 127.0.0.1, and its key, under a name of its own: OpenSSL finds
// an authority by its name, so two that shared one would hide each other.
struct NamedCertificate {
  explicit NamedCertificate(const std::string& name) {
    char pattern[] = "/tmp/kestrow-ca-XXXXXX";
    directory = mkdtemp(pattern);
    certificatePath = directory + "/cert.pem";
    keyPath = directory + "/key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/O=" + name +
                                "/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1 -keyout " + keyPath +
                                " -out " + certificatePath + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
  ~NamedCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  NamedCertificate(const NamedCertificate&) = delete;
  NamedCertificate& operator=(const NamedCertificate&) = delete;
  std::string directory, certificatePath, keyPath;
};

// Where the libcurl of this process finds the system's certificate authorities when a handle
// names none: its built-in CA file and CA folder ("" for one it was built without).
struct SystemStore {
  std::string file, folder;
};

// libcurl is in the process as the library's own dependency; the test asks it by name.
SystemStore LibcurlsDefaultStore() {
  using Init = CURL* (*)();
  using GetInfo = CURLcode (*)(CURL*, CURLINFO, ...);
  using Cleanup = void (*)(CURL*);
  const auto init = reinterpret_cast<Init>(dlsym(RTLD_DEFAULT, "curl_easy_init"));
  const auto getInfo = reinterpret_cast<GetInfo>(dlsym(RTLD_DEFAULT, "curl_easy_getinfo"));
  const auto cleanup = reinterpret_cast<Cleanup>(dlsym(RTLD_DEFAULT, "curl_easy_cleanup"));
  if (init == nullptr || getInfo == nullptr || cleanup == nullptr) throw std::runtime_error("libcurl is not loaded");
  CURL* handle = init();
  char* file = nullptr;
  char* folder = nullptr;
  const bool told = handle != nullptr && getInfo(handle, CURLINFO_CAINFO, &file) == CURLE_OK &&
                    getInfo(handle, CURLINFO_CAPATH, &folder) == CURLE_OK;
  SystemStore store{file != nullptr ? file : "", folder != nullptr ? folder : ""};
  if (handle != nullptr) cleanup(handle);
  if (!told) throw std::runtime_error("libcurl does not tell its default CA file and folder");
  if (store.file.empty() && store.folder.empty()) {
    throw std::runtime_error("libcurl names no default CA file or folder: the test cannot replace them");
  }
  return store;
}

// A system's store of the test's own that holds one certificate authority: a CA file and a
// CA folder (hashed as the openssl tool names them), to be put over libcurl's defaults.
struct TestStore {
  explicit TestStore(const std::string& authority, const SystemStore& system) {
    char pattern[] = "/tmp/kestrow-store-XXXXXX";
    directory = mkdtemp(pattern);
    file = directory + "/ca.pem";
    folder = directory + "/folder";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(authority, file);
    std::filesystem::copy_file(authority, folder + "/authority.pem");
    // The default file may lie in the default folder, which is covered first: it must be there.
    const std::filesystem::path systemFile(system.file);
    if (!system.file.empty() && systemFile.parent_path() == std::filesystem::path(system.folder)) {
      std::filesystem::copy_file(authority, folder + "/" + systemFile.filename().string());
    }
    if (std::system(("openssl rehash " + folder + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("openssl could not hash the test's CA folder");
    }
  }
  ~TestStore() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;
  std::string directory, file, folder;
};

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// A mount namespace for this process alone: as root, or else as root of a user namespace of its
// own (a forked child has one thread, as a user namespace needs).
bool MountNamespaceOfOwn() {
  if (unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && WriteFile("/proc/self/setgroups", "deny") &&
         WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// In this process only: libcurl's default CA folder and file show the test's store. "" when
// done, else what could not be done.
std::string PutOverTheSystemsStore(const TestStore& store, const SystemStore& system) {
  if (!MountNamespaceOfOwn()) return std::string("no mount namespace of its own: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts stay shared";
  if (!system.folder.empty() && mount(store.folder.c_str(), system.folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "cannot cover " + system.folder + ": " + std::strerror(errno);
  }
  if (!system.file.empty() && mount(store.file.c_str(), system.file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "cannot cover " + system.file + ": " + std::strerror(errno);
  }
  return "";
}

// ---- What a handle trusts ------------------------------------------------------------------

int PingCause(kestrow_client* client) {
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  PingServer(client, buffer.data());
  return LastFailure(client);
}

// Two https servers, each with a certificate authority of its own; the system's store (the
// test's) trusts the first one's only. Each step changes both handles' setting, then calls each
// server once: the file alone while one is set, the system's store once NULL is set, from a
// file straight back to NULL.
TEST(CertificateAuthority, AFileIsTrustedAloneAndNullGoesBackToTheSystemsStore) {
  const NamedCertificate inTheStore("kestrow test store"), inTheFile("kestrow test file");
  TestServer storeServer(inTheStore.certificatePath, inTheStore.keyPath);
  TestServer fileServer(inTheFile.certificatePath, inTheFile.keyPath);
  const SystemStore system = LibcurlsDefaultStore();
  const TestStore store(inTheStore.certificatePath, system);
  struct Step {
    const char* name;
    const char* file;  // what SetCertificateAuthority is given; nullptr: NULL
    bool set;          // false: the handles' first setting, never changed
    int storeServerCause, fileServerCause;
  };
  const Step steps[] = {
      {"never set: the system's store", nullptr, false, KESTROW_OK, KESTROW_TLS},
      {"a file: it alone, not the system's store", inTheFile.certificatePath.c_str(), true, KESTROW_TLS, KESTROW_OK},
      {"NULL after a file: the system's store, not the file", nullptr, true, KESTROW_OK, KESTROW_TLS},
      {"the file again", inTheFile.certificatePath.c_str(), true, KESTROW_TLS, KESTROW_OK},
  };
  const std::vector<int> told = InAChild([&] {
    const std::string replaced = PutOverTheSystemsStore(store, system);
    if (!replaced.empty()) {
      std::fprintf(stderr, "the test's store could not replace the system's: %s\n", replaced.c_str());
      return std::vector<int>{};
    }
    kestrow_client* toStoreServer = MakeClient(storeServer.url().c_str());
    kestrow_client* toFileServer = MakeClient(fileServer.url().c_str());
    std::vector<int> causes;
    for (const Step& step : steps) {
      for (kestrow_client* client : {toStoreServer, toFileServer}) {
        SetTimeout(client, 20000);
        if (step.set) SetCertificateAuthority(client, step.file);
        causes.push_back(PingCause(client));
      }
    }
    FreeClient(toStoreServer);
    FreeClient(toFileServer);
    return causes;
  });
  ASSERT_EQ(told.size(), 2 * std::size(steps)) << "the child told nothing (see its standard error)";
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(told[2 * i], steps[i].storeServerCause) << steps[i].name << ": the server the system's store trusts";
    EXPECT_EQ(told[2 * i + 1], steps[i].fileServerCause) << steps[i].name << ": the server the file trusts";
  }
}

// A child forked while a thread of the parent, or a pool, was in a call on a handle makes the
// handle a new session: it still trusts the handle's CA file, and nothing else.
TEST(CertificateAuthority, AChildForkedDuringACallKeepsTheHandlesFile) {
  SelfSignedCertificate certificate;
  TestServer server(certificate.certificatePath, certificate.keyPath);
  // Every answer waits, so that the parent's call is still in flight when the child is forked.
  server.Reply({200, "{\"ok\": true}", std::chrono::milliseconds(1500)});
  for (const bool throughAPool : {false, true}) {
    const char* where = throughAPool ? "a pool's call" : "a thread's blocking call";
    const std::size_t before = server.RequestCount();
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 60000);
    SetCertificateAuthority(client, certificate.certificatePath.c_str());
    CanaryBuffer first;
    SetResponseBufferSize(client, first.bound());
    kestrow_pool* pool = MakePool(1);
    ASSERT_NE(pool, nullptr);
    std::thread caller;
    int firstWritten = 0;
    if (throughAPool) {
      ASSERT_EQ(SubmitOperation(pool, client, KESTROW_OP_PING_SERVER, first.data(), nullptr, nullptr, 0, nullptr,
                                nullptr),
                KESTROW_OK);
    } else {
      caller = std::thread([&] { firstWritten = PingServer(client, first.data()); });
    }
    while (server.RequestCount() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only this thread may be doing anything when fork() is called: the server's thread waits out
    // its delay and the call's thread waits for the reply, holding nothing. (A thread caught in
    // the allocator, or in the memory checker's, would leave its lock held in the child for good.)
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The child changes no setting: its call runs on what the handle had when it was forked.
    const std::vector<int> told = InAChild([&] {
      CanaryBuffer own;
      const int written = PingServer(client, own.data());
      return std::vector<int>{LastFailure(client), own.Text(written) == "{\"ok\":true}"};
    });
    if (throughAPool) {
      kestrow_completion done{};
      while (PollPool(pool, &done, 1) == 0) {
        pollfd ready{static_cast<int>(PoolReadyHandle(pool)), POLLIN, 0};
        poll(&ready, 1, 1000);
      }
      firstWritten = done.result;
    } else {
      caller.join();
    }
    EXPECT_EQ(first.Text(firstWritten), "{\"ok\":true}") << where << ": the parent's call";
    ASSERT_EQ(told.size(), 2u) << where << ": the child told nothing";
    EXPECT_EQ(told[0], KESTROW_OK) << where << ": the child's call did not trust the handle's file";
    EXPECT_EQ(told[1], 1) << where << ": the child's reply";
    FreePool(pool);
    FreeClient(client);
  }
}

#endif

}  // namespace
}  // namespace kestrow::test
