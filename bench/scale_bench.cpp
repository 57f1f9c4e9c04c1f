// The scale bench: N loopback endpoints (in a process of their own) that answer each request
// after a fixed delay, and one ping to each, made three ways, each in a fresh process:
//   engine   one kestrow pool of 8 threads, every call submitted at once
//   threads  a kestrow handle and a thread for each endpoint, blocking calls
//   multi    plain libcurl: 8 threads, each with its own multi handle and the name cache off
// Reports wall time, CPU time, peak threads, peak resident memory and failed calls.
//   kestrow_scale_bench [--endpoints N,...] [--delays MS,...] [--threads 8] [--ways engine,...]
//   kestrow_scale_bench --serve N [--delays MS]   only the endpoints: prints their URLs, one a
//                                                  line, and serves until standard input closes
// KESTROW_BENCH_PHASES=1 also prints where the engine's time goes: submitting, waiting for the
// completions, freeing the pool, freeing the clients (making them is the rest).
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrow.h"
#include "support/fleet_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// The same 28 bytes that PingServer posts, so the plain libcurl way sends the same body as the
// other two.
constexpr const char* kPing = R"({"RequestType":"PingServer"})";

// Crosses a pipe as raw bytes from the measured process to the parent, so it must stay trivially
// copyable: no strings, no pointers. A failures value of -1 means that the figures never arrived.
struct Figures {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long peakThreads = 0;
  double peakRssMiB = 0;
  long failures = 0;
};

// Reads Linux's procfs; strtol skips the blank after the eight characters of "Threads:". Gives 0
// when the line cannot be found.
long ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Samples the process's thread count every millisecond while the work runs (the sampler's
// own thread not counted).
long PeakThreadsDuring(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      // Only the sampler writes peak, so a separate load and store lose nothing. A burst of
      // threads shorter than the sleep can go unseen.
      peak = std::max(peak.load(), ThreadsNow() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  sampler.join();
  // Work that ends before the first sample leaves 0, yet at least the calling thread ran.
  return std::max(peak.load(), 1L);
}

// ---- The three ways -----------------------------------------------------------------------

long ByEngine(const std::vector<std::string>& urls, int threads) {
  std::vector<kestrow_client*> clients;
  // One buffer for each call, since the calls overlap. The outer vector is never resized after
  // this, so the pointers handed to the pool stay valid; 256 is also the bound set on each client.
  std::vector<std::vector<char>> buffers(urls.size(), std::vector<char>(256));
  for (const auto& url : urls) {
    clients.push_back(MakeClient(url.c_str()));
    SetResponseBufferSize(clients.back(), 256);
  }
  // Shared by the submitting thread and the pool's callback, which gets its address as context;
  // both change it only under the mutex. It lives on this stack frame, so the pool is freed before
  // the function returns.
  struct Count {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    long failures = 0;
  } count;
  const auto t0 = Clock::now();
  kestrow_pool* pool = MakePool(threads);
  SetPoolCallback(
      pool,
      [](const kestrow_completion* completion, void* context) {
        auto& c = *static_cast<Count*>(context);
        std::lock_guard lock(c.mutex);
        if (completion->failure != KESTROW_OK || completion->httpStatus != 200) ++c.failures;
        ++c.done;
        // Notifying with the mutex held keeps the waiter from going on until this call has
        // returned.
        c.finished.notify_all();
      },
      &count);
  for (std::size_t index = 0; index < urls.size(); ++index) {
    // A submission that is refused counts as done as well as failed, or the wait below would never
    // end: with 1000 endpoints and 3 refusals, 997 completions bring done to 1000.
    if (SubmitOperation(pool, clients[index], KESTROW_OP_PING_SERVER, buffers[index].data(), nullptr, nullptr, 0,
                        nullptr, nullptr) != KESTROW_OK) {
      std::lock_guard lock(count.mutex);
      ++count.failures;
      ++count.done;
    }
  }
  const auto t1 = Clock::now();
  {
    std::unique_lock lock(count.mutex);
    count.finished.wait(lock, [&] { return count.done == urls.size(); });
  }
  const auto t2 = Clock::now();
  FreePool(pool);
  const auto t3 = Clock::now();
  for (auto* client : clients) FreeClient(client);
  const auto t4 = Clock::now();
  // Goes to standard error, so the table on standard output keeps its form.
  if (std::getenv("KESTROW_BENCH_PHASES") != nullptr) {
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::fprintf(stderr, "submit %.3f s, wait %.3f s, free the pool %.3f s, free the clients %.3f s\n",
                 seconds(t1 - t0), seconds(t2 - t1), seconds(t3 - t2), seconds(t4 - t3));
  }
  return count.failures;
}

// The thread count is unused and stays only to fit Way::run. The threads hold references to the
// caller's URLs and to failures, which is sound because all are joined before the return.
long ByThreadPerHandle(const std::vector<std::string>& urls, int /*threads*/) {
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(urls.size());
  for (const auto& url : urls) {
    threads.emplace_back([&failures, &url] {
      kestrow_client* client = MakeClient(url.c_str());
      char buffer[256];
      SetResponseBufferSize(client, sizeof buffer);
      PingServer(client, buffer);
      // Asked from the thread that made the call and before the client is freed, as the
      // diagnostics require. A NULL from MakeClient counts as a failure too, because LastFailure
      // then gives KESTROW_INVALID_ARGUMENT.
      if (LastFailure(client) != KESTROW_OK || LastHttpStatus(client) != 200) ++failures;
      FreeClient(client);
    });
  }
  for (auto& thread : threads) thread.join();
  return failures;
}

// Reports every byte as taken, since libcurl fails a transfer when the callback returns any other
// number. Without a callback libcurl would write the replies to standard output, among the table's
// rows.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

long ByPlainMulti(const std::vector<std::string>& urls, int threads) {
  std::atomic<long> failures{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < threads; ++worker) {
    workers.emplace_back([&, worker] {
      CURLM* multi = curl_multi_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      std::vector<CURL*> easies;
      // Deals the URLs out in strides: with 8 threads, worker 3 takes 3, 11, 19 and so on, and
      // 1000 endpoints make 125 for each worker.
      for (std::size_t index = static_cast<std::size_t>(worker); index < urls.size();
           index += static_cast<std::size_t>(threads)) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, urls[index].c_str());
        // libcurl keeps a pointer to this list and does not copy it, so one list serves all the
        // worker's handles and is freed only after they are cleaned up. The same holds for the
        // POST body, which is a constant.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kPing);
        // One second, the transfer limit that a kestrow handle has by default.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
        curl_multi_add_handle(multi, easy);
        easies.push_back(easy);
      }
      int running = 1;
      while (running > 0) {
        curl_multi_perform(multi, &running);
        while (CURLMsg* message = curl_multi_info_read(multi, &running)) {
          long status = 0;
          curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
          if (message->data.result != CURLE_OK || status != 200) ++failures;
        }
        // curl_multi_info_read has just overwritten running with the number of messages left in
        // its queue. This call puts the count of unfinished transfers back before the poll and the
        // loop test use it.
        curl_multi_perform(multi, &running);
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      // Each easy handle leaves the multi handle before its cleanup, and the multi handle goes
      // last, the order libcurl asks for.
      for (CURL* easy : easies) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
      }
      curl_slist_free_all(headers);
      curl_multi_cleanup(multi);
    });
  }
  for (auto& worker : workers) worker.join();
  return failures;
}

struct Way {
  const char* name;
  long (*run)(const std::vector<std::string>&, int);
};
// The names are what --ways is matched against, and the order here is the order of the runs,
// whatever order --ways gives.
constexpr Way kWays[] = {{"engine", ByEngine}, {"threads", ByThreadPerHandle}, {"multi", ByPlainMulti}};

// Runs one way in a fresh process, so that its threads and memory are its own.
Figures Measure(const Way& way, const std::vector<std::string>& urls, int threads) {
  int channel[2];
  if (pipe(channel) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // Done before the way starts any thread and before the clock starts. The CPU time still
    // includes it, as getrusage covers the whole life of this process.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Figures figures;
    const auto start = Clock::now();
    figures.peakThreads = PeakThreadsDuring([&] { figures.failures = way.run(urls, threads); });
    figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux gives ru_maxrss in KiB.
    figures.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // _exit skips the flushing of stdio, so table text still in the buffer copied by fork is not
    // printed a second time.
    _exit(write(channel[1], &figures, sizeof figures) == sizeof figures ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 instead of blocking for good.
  close(channel[1]);
  Figures figures;
  if (read(channel[0], &figures, sizeof figures) != sizeof figures) figures.failures = -1;
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return figures;
}

// The endpoints, in a process of their own (four serving threads), until the bench ends.
struct Endpoints {
  Endpoints(int count, int delayMs) {
    // Two pipes: channel brings the port numbers up from the child, and stop tells the child to
    // end when its write side closes.
    int channel[2];
    int stop[2];
    if (pipe(channel) != 0 || pipe(stop) != 0) std::exit(1);
    server = fork();
    if (server == 0) {
      close(channel[0]);
      // The child must drop its own copy of the write end, or its read on stop would never see the
      // end of the pipe.
      close(stop[1]);
      std::vector<std::unique_ptr<kestrow::test::FleetServer>> parts;
      std::string ports;
      constexpr int kParts = 4;
      for (int part = 0; part < kParts; ++part) {
        // The first parts take the remainder, so 10 endpoints split into 3, 3, 2 and 2; with fewer
        // than four, the empty parts are skipped.
        const int endpoints = count / kParts + (part < count % kParts ? 1 : 0);
        if (endpoints == 0) continue;
        parts.push_back(std::make_unique<kestrow::test::FleetServer>(
            kestrow::test::FleetServer::Options{endpoints, std::chrono::milliseconds(delayMs), "{\"ok\": true}", false}));
        for (const int port : parts.back()->ports()) ports += std::to_string(port) + "\n";
      }
      ports += "end\n";
      if (write(channel[1], ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) _exit(1);
      char byte;
      // Nothing is ever written to this pipe. The read blocks until the parent closes its end,
      // which also happens if the parent dies.
      while (read(stop[0], &byte, 1) > 0) {
      }
      parts.clear();
      _exit(0);
    }
    close(channel[1]);
    close(stop[0]);
    stopWrite = stop[1];
    std::string text;
    char chunk[65536];
    // The list may arrive in several pieces and the child keeps the pipe open, so the "end" line
    // marks completion. The whole text is searched each time because that mark can be split
    // between two reads.
    while (text.find("end\n") == std::string::npos) {
      const auto got = read(channel[0], chunk, sizeof chunk);
      if (got <= 0) std::exit(1);
      text.append(chunk, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && line != "end") urls.push_back("http://127.0.0.1:" + line + "/");
  }
  ~Endpoints() {
    // Measured children inherit this descriptor too, but Measure waits for each of them, so this
    // closes the last copy and the server's read ends.
    close(stopWrite);
    waitpid(server, nullptr, 0);
  }
  pid_t server;
  int stopWrite;
  std::vector<std::string> urls;
};

std::vector<int> Numbers(const char* text) {
  std::vector<int> numbers;
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) numbers.push_back(std::atoi(item.c_str()));
  return numbers;
}

// Room for every socket of the process with the most: the endpoints', with a listener and an
// accepted connection for each endpoint.
void RaiseDescriptorLimit(int endpoints) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // For 5000 endpoints this asks for 11024: two sockets for each and 1024 to spare. The soft limit
  // is only raised, up to the hard one, and this has to run before the forks, since children
  // inherit it.
  const rlim_t wanted = static_cast<rlim_t>(2 * endpoints + 1024);
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(wanted, limit.rlim_max));
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    std::fprintf(stderr, "only %llu file descriptors may be opened; %llu are needed\n",
                 static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(wanted));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{1000, 5000};
  std::vector<int> delays{0, 50};
  int threads = 8;
  std::string ways = "engine,threads,multi";
  int serve = 0;
  // Options are read in pairs; an unknown name is passed over with its value, and a last option
  // without a value is ignored.
  for (int index = 1; index + 1 < argc; index += 2) {
    if (std::strcmp(argv[index], "--endpoints") == 0) counts = Numbers(argv[index + 1]);
    if (std::strcmp(argv[index], "--delays") == 0) delays = Numbers(argv[index + 1]);
    if (std::strcmp(argv[index], "--threads") == 0) threads = std::atoi(argv[index + 1]);
    if (std::strcmp(argv[index], "--ways") == 0) ways = argv[index + 1];
    if (std::strcmp(argv[index], "--serve") == 0) serve = std::atoi(argv[index + 1]);
  }
  if (serve > 0) {
    RaiseDescriptorLimit(serve);
    const Endpoints endpoints(serve, delays.front());
    for (const auto& url : endpoints.urls) std::printf("%s\n", url.c_str());
    // Standard output is fully buffered when it is a pipe, so without this a program reading the
    // URLs would wait for them while this one waits for its input to close.
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  std::printf("%9s %7s  %-8s %9s %9s %8s %10s %9s\n", "endpoints", "delay", "way", "wall s", "CPU s", "threads",
              "peak MiB", "failures");
  for (const int count : counts) {
    RaiseDescriptorLimit(count);
    for (const int delay : delays) {
      // A new server process for each count and delay, since both are fixed when it starts; the
      // ways chosen share it in turn.
      const Endpoints endpoints(count, delay);
      for (const Way& way : kWays) {
        // Commas around both sides make only whole names match, so "multi" is not found inside a
        // longer word.
        if (("," + ways + ",").find(std::string(",") + way.name + ",") == std::string::npos) continue;
        const Figures f = Measure(way, endpoints.urls, threads);
        std::printf("%9d %5d ms  %-8s %9.3f %9.3f %8ld %10.1f %9ld\n", count, delay, way.name, f.wallSeconds,
                    f.cpuSeconds, f.peakThreads, f.peakRssMiB, f.failures);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
