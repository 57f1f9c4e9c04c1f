// Benchmarks: small round trips against plain libcurl, request building, and reply handling
// alone and end to end beside other JSON libraries on the same bytes, with the memory a call adds
// to the process at its peak (all its threads and mappings) as a multiple of the reply.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "json/normalised_text.h"
#include "json/value_boundaries.h"
#include "heap_meter.h"
#include "kestrow.h"
#include "peers.h"
#include "reply_shapes.h"
#include "requests/request_texts.h"
#include "requests/request_types.h"

namespace kestrow::bench {
namespace {


// A keep-alive loopback server answering every POST with the reply currently set.
class ReplyServer {
 public:
  ReplyServer() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    server_.set_payload_max_length(64u << 20);
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      auto reply = reply_;
      if (!encoding_.empty()) response.set_header("Content-Encoding", encoding_);
      response.set_content_provider(reply->size(), "application/json",
                                    [reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      sink.write(reply->data() + offset, std::min(length, reply->size() - offset));
                                      return true;
                                    });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReplyServer() {
    server_.stop();
    thread_.join();
  }
  // Every later answer: `body`, sent as it is, with `encoding` as its Content-Encoding if given.
  void Reply(std::string body, std::string encoding = {}) {
    reply_ = std::make_shared<const std::string>(std::move(body));
    encoding_ = std::move(encoding);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/admin"; }

 private:
  httplib::Server server_;
  std::shared_ptr<const std::string> reply_ = std::make_shared<const std::string>(R"({"Status":"OK"})");
  std::string encoding_;
  std::thread thread_;
  int port_ = 0;
};

ReplyServer& Server() {
  static ReplyServer server;
  return server;
}

std::string benchPath;  // this program, to start the small-reply server from

// The endpoint of the small round trips: this program again, with --serve, in a process of its
// own, so that neither callgrind nor the clock counts the server's work as the caller's.
class ServerProcess {
 public:
  ServerProcess() {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* const arguments[] = {benchPath.data(), const_cast<char*>("--serve"), nullptr};
    if (posix_spawn(&pid_, benchPath.c_str(), &actions, nullptr, arguments, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    if (std::fscanf(reader, "%d", &port_) != 1) std::abort();
    std::fclose(reader);
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/admin"; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

const std::string& SmallReplyUrl() {
  static ServerProcess server;
  static const std::string url = server.url();
  return url;
}

// The small calls' reply: a few members, several of them out of key order, as a server's replies
// come (its members in the order the server's code writes them).
constexpr const char* kSmallReply = R"({"Status":"OK","Uptime":86400,"Players":12,"Name":"Main","Map":"Island"})";

int Serve() {
  Server().Reply(kSmallReply);
  std::printf("%d\n", Server().port());
  std::fflush(stdout);
  for (;;) pause();
}

const char* const kTwoIds[] = {"76561198000000001", "76561198000000002"};

// ---- small round trips -------------------------------------------------------------------

// The library's own allocations per call, outside the transfer.
void ReportAllocations(benchmark::State& state) {
  state.counters["allocs"] = static_cast<double>(HeapMeter::Allocations()) / static_cast<double>(state.iterations());
  HeapMeter::StopOnThisThread();
}

void LibraryPing(benchmark::State& state) {
  kestrow_client* client = MakeClient(SmallReplyUrl().c_str());
  char response[4096];
  PingServer(client, response);  // connected, buffers grown
  HeapMeter::StartOnThisThread();
  for (auto _ : state) benchmark::DoNotOptimize(PingServer(client, response));
  ReportAllocations(state);
  FreeClient(client);
}

void LibraryKick(benchmark::State& state) {
  kestrow_client* client = MakeClient(SmallReplyUrl().c_str());
  char response[4096];
  KickPlayerRequest(client, response, kTwoIds, 2, "pw");
  HeapMeter::StartOnThisThread();
  for (auto _ : state) benchmark::DoNotOptimize(KickPlayerRequest(client, response, kTwoIds, 2, "pw"));
  ReportAllocations(state);
  FreeClient(client);
}

std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One POST by plain libcurl on a reused handle, with the library's options set for the call and
// reset after it; the body is kept and nothing is parsed: the floor of a call's cost.
CURLcode CurlPost(CURL* curl, curl_slist* headers, const std::string& url, const std::string& body,
                  std::string& reply) {
  reply.clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_reset(curl);
  return result;
}

// The floor that counts: a host's own call by plain libcurl, the options the library sets on its
// handle set once for all calls, nothing reset between them, the body kept and nothing parsed.
class CurlKeptOptions {
 public:
  CurlKeptOptions(const std::string& url, const std::string& body) : body_(body) {
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Accept-Encoding:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 1000L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  }
  ~CurlKeptOptions() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  CURLcode Post() {
    reply_.clear();
    return curl_easy_perform(curl_);
  }

 private:
  CURL* curl_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
  std::string body_, reply_;
};

void CurlKeptRoundTrip(benchmark::State& state, const std::string& body) {
  CurlKeptOptions curl(SmallReplyUrl(), body);
  curl.Post();  // connected, buffers grown
  for (auto _ : state) benchmark::DoNotOptimize(curl.Post());
}

void CurlRoundTrip(benchmark::State& state, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  const std::string& url = SmallReplyUrl();
  for (auto _ : state) benchmark::DoNotOptimize(CurlPost(curl, headers, url, body, reply));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

constexpr const char* kPingBody = R"({"RequestType":"PingServer"})";
constexpr const char* kKickBody =
    R"({"Password":"pw","PlayerIDs":["76561198000000001","76561198000000002"],"RequestType":"KickPlayer"})";

void CurlPing(benchmark::State& state) { CurlRoundTrip(state, kPingBody); }
void CurlKick(benchmark::State& state) { CurlRoundTrip(state, kKickBody); }
void CurlKeptPing(benchmark::State& state) { CurlKeptRoundTrip(state, kPingBody); }
void CurlKeptKick(benchmark::State& state) { CurlKeptRoundTrip(state, kKickBody); }

// ---- request building ----------------------------------------------------------------------

void BuildPasswordOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(requests::SimpleText(request_type::kPlayerSync, "secret"));
}

void BuildSingleField(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        requests::SingleFieldText(request_type::kAnnounce, "Announcement", "Restart in 5 minutes", "secret"));
  }
}

void BuildPlayerList100(benchmark::State& state) {
  std::vector<std::string> ids;
  std::vector<const char*> pointers;
  for (int i = 0; i < 100; ++i) ids.push_back(std::to_string(76561198000000000ULL + i));
  for (const auto& id : ids) pointers.push_back(id.c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(requests::PlayerListText(request_type::kKickPlayer, pointers.data(), 100, "secret"));
  }
}

void BuildConfigPush100(benchmark::State& state) {
  std::vector<std::string> items;
  std::vector<const char*> pointers;
  for (int i = 0; i < 100; ++i) {
    items.push_back(R"({"Value": )" + std::to_string(i) + R"(, "Key": "Setting)" + std::to_string(i) + R"("})");
  }
  for (const auto& item : items) pointers.push_back(item.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(requests::ConfigSyncText(pointers.data(), 100, "secret"));
}

// ---- reply handling --------------------------------------------------------------------------
//
// Every shape at every size, normalised by the library (alone, and through the exports over
// loopback), by the peers, and by parse-then-dump; memcpy and a scan that reads every byte are
// the machine's limit. Every output is checked against parse-then-dump's before it is timed.

struct ShapeInfo {
  const char* name;
  std::string (*make)(std::size_t bytes);
};
constexpr ShapeInfo kShapes[] = {
    {"log", LogShapedReply}, {"players", PlayerShapedReply}, {"pretty", PrettyReply}, {"deep", DeepTreeReply}};
constexpr std::size_t kReplySizes[] = {100 << 10, 1 << 20, 10 << 20, 50 << 20};

struct Sample {
  std::string reply, reference;  // the reply, and what parse-then-dump makes of it
};

const Sample& SampleOf(const ShapeInfo& shape, std::size_t bytes) {
  static std::map<std::pair<std::string, std::size_t>, Sample> cache;
  Sample& sample = cache[{shape.name, bytes}];
  if (sample.reply.empty()) {
    sample.reply = shape.make(bytes);
    sample.reference = nlohmann::json::parse(sample.reply).dump();
  }
  return sample;
}

// False, with the benchmark marked failed, unless `out` is parse-then-dump's text.
bool Matches(benchmark::State& state, std::string_view out, const Sample& sample) {
  if (out == sample.reference) return true;
  state.SkipWithError("the output differs from parse-then-dump's");
  return false;
}

void ReportBytes(benchmark::State& state, const Sample& sample) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.reply.size()));
}

void ReportPeak(benchmark::State& state, std::size_t peak, const Sample& sample, const char* counter = "peak_x") {
  state.counters[counter] = static_cast<double>(peak) / static_cast<double>(sample.reply.size());
}

// What `run` adds at its most to the pages resident in the process, every thread and mapping
// counted (ResidentMeter), the most over `runs` runs; 0 where the system keeps no high-water mark.
// Measured apart from the timed runs: reading the process's status costs more than a short call.
template <typename Run>
std::size_t MostResidentGrowth(int runs, Run&& run) {
  std::size_t most = 0;
  for (int i = 0; i < runs; ++i) {
    if (!ResidentMeter::Restart()) return 0;
    const std::size_t before = ResidentMeter::Resident();
    const std::size_t extra = run();
    const std::size_t peak = ResidentMeter::Peak();
    most = std::max(most, (peak > before ? peak - before : 0) + extra);
  }
  return most;
}
constexpr int kPeakRuns = 3;

long MinorPageFaultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A whole call's faults are those of every thread it runs on (a long reply is normalised on a
// thread of its own), the in-process server's included: the plain transfer's row counts the same
// server, so the two compare.
long MinorPageFaultsOfThisProcess() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void ReportPageFaults(benchmark::State& state, long before, long after) {
  state.counters["page_faults"] = static_cast<double>(after - before) / static_cast<double>(state.iterations());
}

// The normaliser as a call uses it: the reply normalised and copied into the host's buffer, then
// every buffer over 1 MiB given back, as the handle gives it back after each call. Buffers given
// back come fresh from the kernel on the next call: the page faults per call show what that costs.
void ByNormaliser(benchmark::State& state, const Sample& sample) {
  std::vector<char> hostBuffer(sample.reply.size());
  NormalisedText normalised;
  if (!NormaliseJsonText(sample.reply, normalised) || normalised.size() > hostBuffer.size()) std::abort();
  normalised.CopyTo(hostBuffer.data());
  if (!Matches(state, std::string_view(hostBuffer.data(), normalised.size()), sample)) return;
  normalised.ReleaseBuffersOver(1 << 20);
  std::size_t heapPeak = 0;
  const long faultsBefore = MinorPageFaultsOfThisThread();
  for (auto _ : state) {
    HeapMeter::StartOnThisThread();
    if (!NormaliseJsonText(sample.reply, normalised)) std::abort();
    normalised.CopyTo(hostBuffer.data());
    normalised.ReleaseBuffersOver(1 << 20);
    heapPeak = std::max(heapPeak, HeapMeter::Peak());
    HeapMeter::StopOnThisThread();
  }
  state.counters["page_faults"] = static_cast<double>(MinorPageFaultsOfThisThread() - faultsBefore) /
                                 static_cast<double>(state.iterations());
  // The normaliser's own memory: what it adds to the process while it runs (the reply it reads
  // and the host's buffer are there before it starts, and are not counted).
  const std::size_t peak = MostResidentGrowth(kPeakRuns, [&] {
    if (!NormaliseJsonText(sample.reply, normalised)) std::abort();
    normalised.CopyTo(hostBuffer.data());
    normalised.ReleaseBuffersOver(1 << 20);
    return std::size_t{0};
  });
  ReportPeak(state, heapPeak, sample, "heap_x");
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(sample.reply.size()) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  ReportPeak(state, peak, sample);
  ReportBytes(state, sample);
}

// A whole call through the exports: the reply served over loopback, received, normalised and
// written into the host's buffer. Timed by the clock (the benchmark's real time): the host waits
// for the whole call, the transfer included, not only for the time its thread runs.
void ByExportsServed(benchmark::State& state, const Sample& sample) {
  kestrow_client* client = MakeClient(Server().url().c_str());
  SetTimeout(client, 30000);
  std::unique_ptr<char[]> response(new char[sample.reply.size() + 4096]);
  const int first = RawRequest(client, "{}", response.get());
  if (Matches(state, std::string_view(response.get(), static_cast<std::size_t>(first)), sample)) {
    std::size_t heapPeak = 0;
    const long faultsBefore = MinorPageFaultsOfThisProcess();
    for (auto _ : state) {
      HeapMeter::StartOnThisThread();
      const int written = RawRequest(client, "{}", response.get());
      heapPeak = std::max(heapPeak, HeapMeter::Peak());
      HeapMeter::StopOnThisThread();
      if (LastFailure(client) != KESTROW_OK) state.SkipWithError(std::string(response.get(), written).c_str());
    }
    ReportPageFaults(state, faultsBefore, MinorPageFaultsOfThisProcess());
    // The whole call as the host's process holds it at its peak: all it adds while the call runs
    // (the reply's room, the thread that normalises it, libcurl's buffers, the server's side of
    // the loopback in this process too), plus the host's buffer with the text written in it,
    // which the host holds before the call already.
    const std::size_t peak = MostResidentGrowth(
        kPeakRuns, [&] { return static_cast<std::size_t>(std::max(0, RawRequest(client, "{}", response.get()))); });
    // The same call written into a buffer the host has just allocated, not yet resident: what the
    // process holds at its peak, the host's buffer's pages included as the call writes them.
    const std::size_t freshPeak = MostResidentGrowth(kPeakRuns, [&] {
      const std::unique_ptr<char[]> fresh(new char[sample.reply.size() + 4096]);
      benchmark::DoNotOptimize(RawRequest(client, "{}", fresh.get()));
      return std::size_t{0};
    });
    ReportPeak(state, heapPeak, sample, "heap_x");
    ReportPeak(state, peak, sample);
    ReportPeak(state, freshPeak, sample, "fresh_peak_x");
    ReportBytes(state, sample);
  }
  FreeClient(client);
}

void ByExports(benchmark::State& state, const Sample& sample) {
  Server().Reply(sample.reply);
  ByExportsServed(state, sample);
}

std::string Gzipped(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string compressed(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  return compressed;
}

// What a server's compression costs a whole call: the same reply served gzip-encoded (compressed
// once, before the timing), received, decoded, normalised and written. Requests ask for no
// encoding; this is the price of a server that encodes all the same, and what asking for it would
// cost on loopback, beside Reply/<shape>/<bytes>/exports.
void ByExportsGzipEncoded(benchmark::State& state, const Sample& sample) {
  const std::string encoded = Gzipped(sample.reply);
  Server().Reply(encoded, "gzip");
  state.counters["encoded_share"] = static_cast<double>(encoded.size()) / static_cast<double>(sample.reply.size());
  ByExportsServed(state, sample);
  Server().Reply(R"({"Status":"OK"})");
}

// The floor of a whole call: plain libcurl posting to the same server, with its defaults, the
// reply appended to a string that already has room for it and nothing parsed. Timed by the clock,
// as the exports are.
void ByCurl(benchmark::State& state, const Sample& sample) {
  Server().Reply(sample.reply);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = Server().url();
  std::string reply;
  reply.reserve(sample.reply.size());
  if (CurlPost(curl, headers, url, "{}", reply) == CURLE_OK && reply == sample.reply) {
    const long faultsBefore = MinorPageFaultsOfThisProcess();
    for (auto _ : state) {
      if (CurlPost(curl, headers, url, "{}", reply) != CURLE_OK) state.SkipWithError("the transfer failed");
    }
    ReportPageFaults(state, faultsBefore, MinorPageFaultsOfThisProcess());
    ReportBytes(state, sample);
  } else {
    state.SkipWithError("the transfer failed or the reply differs from what was served");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void ByPeer(benchmark::State& state, const Sample& sample, std::unique_ptr<Peer> peer) {
  peer->Load(sample.reply);
  std::string out;
  if (!peer->Normalise(out) || !Matches(state, out, sample)) return;
  for (auto _ : state) {
    if (!peer->Normalise(out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  ReportBytes(state, sample);
}

void BySimdjson(benchmark::State& state, const Sample& sample) { ByPeer(state, sample, MakeSimdjsonPeer()); }
void ByOnDemand(benchmark::State& state, const Sample& sample) { ByPeer(state, sample, MakeOnDemandPeer()); }
void ByRapidjson(benchmark::State& state, const Sample& sample) { ByPeer(state, sample, MakeRapidjsonPeer()); }

void ByParseThenDump(benchmark::State& state, const Sample& sample) {
  std::size_t peak = 0;
  for (auto _ : state) {
    HeapMeter::StartOnThisThread();
    {
      const std::string out = nlohmann::json::parse(sample.reply).dump();
      benchmark::DoNotOptimize(out.data());
    }
    peak = std::max(peak, HeapMeter::Peak());
    HeapMeter::StopOnThisThread();
  }
  ReportPeak(state, peak, sample);
  ReportBytes(state, sample);
}

void ByMemcpy(benchmark::State& state, const Sample& sample) {
  std::vector<char> hostBuffer(sample.reply.size());
  for (auto _ : state) {
    std::memcpy(hostBuffer.data(), sample.reply.data(), sample.reply.size());
    benchmark::DoNotOptimize(hostBuffer.data());
    benchmark::ClobberMemory();
  }
  ReportBytes(state, sample);
}

// Reads every byte once, 16 at a time where SSE2 is there: counts the quotation marks.
std::size_t CountQuotes(std::string_view text) {
  std::size_t count = 0, i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  while (i + 16 <= text.size()) {
    // Byte counters, summed before any can pass 255.
    __m128i counters = _mm_setzero_si128();
    for (int round = 0; round < 255 && i + 16 <= text.size(); ++round, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, quote));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < text.size(); ++i) count += text[i] == '"';
  return count;
}

void ByScan(benchmark::State& state, const Sample& sample) {
  for (auto _ : state) benchmark::DoNotOptimize(CountQuotes(sample.reply));
  ReportBytes(state, sample);
}

struct Way {
  const char* name;
  void (*run)(benchmark::State&, const Sample&);
  bool byClock;  // a whole call over loopback: timed by the clock, not by the thread's CPU time
};
constexpr Way kWays[] = {{"normaliser", ByNormaliser, false},
                         {"exports", ByExports, true},
                         {"curl", ByCurl, true},
                         {"simdjson", BySimdjson, false},
                         {"ondemand", ByOnDemand, false},
                         {"rapidjson", ByRapidjson, false},
                         {"parse_then_dump", ByParseThenDump, false},
                         {"memcpy", ByMemcpy, false},
                         {"scan", ByScan, false}};

// Reply/<shape>/<bytes>/<way>, for report.py to lay out side by side.
void RegisterReplyBenchmarks() {
  for (const auto& shape : kShapes) {
    for (const std::size_t bytes : kReplySizes) {
      for (const auto& way : kWays) {
        const std::string name = std::string("Reply/") + shape.name + "/" + std::to_string(bytes) + "/" + way.name;
        auto* registered = benchmark::RegisterBenchmark(name.c_str(), [&shape, bytes, &way](benchmark::State& state) {
          way.run(state, SampleOf(shape, bytes));
        });
        registered->Unit(benchmark::kMillisecond)->MinTime(0.2);
        if (way.byClock) registered->UseRealTime();
      }
    }
  }
}

// Encoded/<shape>/<bytes>/exports-gzip: the 50 MiB log reply served gzip-encoded.
void RegisterEncodedBenchmarks() {
  constexpr std::size_t kBytes = std::size_t{50} << 20;
  for (const auto& shape : kShapes) {
    if (std::string_view(shape.name) != "log") continue;
    const std::string name = std::string("Encoded/") + shape.name + "/" + std::to_string(kBytes) + "/exports-gzip";
    benchmark::RegisterBenchmark(name.c_str(), [&shape](benchmark::State& state) {
      ByExportsGzipEncoded(state, SampleOf(shape, kBytes));
    })->Unit(benchmark::kMillisecond)->MinTime(0.2)->UseRealTime();
  }
}

// What reading a long reply as it arrives costs the thread that receives it: following each
// 64 KiB piece for the places where the reader may stop, in each way of reading chunks this
// processor has.
void FollowBoundaries(benchmark::State& state, const Sample& sample, ValueBoundaries::Chunks chunks) {
  constexpr std::size_t kPieceBytes = 64 << 10;
  const char* const text = sample.reply.data();
  const std::size_t size = sample.reply.size();
  for (auto _ : state) {
    ValueBoundaries boundaries(chunks);
    const char* place = nullptr;
    for (std::size_t at = 0; at < size; at += kPieceBytes) place = boundaries.Read(text + at, text + std::min(at + kPieceBytes, size));
    benchmark::DoNotOptimize(place);
  }
  ReportBytes(state, sample);
}

// Boundaries/<shape>/<way>, at 10 MiB.
void RegisterBoundaryBenchmarks() {
  for (const auto& shape : kShapes) {
    for (const auto& way : ValueBoundaries::kWays) {
      if (ValueBoundaries::Lacks(way.chunks) != nullptr) continue;
      const std::string name = std::string("Boundaries/") + shape.name + "/" + way.name;
      benchmark::RegisterBenchmark(name.c_str(), [&shape, chunks = way.chunks](benchmark::State& state) {
        FollowBoundaries(state, SampleOf(shape, 10 << 20), chunks);
      })->Unit(benchmark::kMillisecond)->MinTime(0.2);
    }
  }
}

// The same 20 MB in objects nested state.range(0) deep, each with its members out of order:
// normalising must cost about what the flat object costs.
constexpr std::size_t kDeepReplyBytes = 20 << 20;

const std::string& DeepReply(std::size_t depth) {
  static std::map<std::size_t, std::string> cache;
  auto& reply = cache[depth];
  if (reply.empty()) reply = DeepOutOfOrderReply(kDeepReplyBytes, depth);
  return reply;
}

void NormaliseDeep(benchmark::State& state) {
  const std::string& reply = DeepReply(static_cast<std::size_t>(state.range(0)));
  NormalisedText normalised;
  std::vector<char> hostBuffer(reply.size());
  for (auto _ : state) {
    if (!NormaliseJsonText(reply, normalised)) std::abort();
    normalised.CopyTo(hostBuffer.data());
    normalised.ReleaseBuffersOver(1 << 20);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void ApplyDepths(benchmark::internal::Benchmark* benchmark) {
  for (const int depth : {1, 10, 100, 500}) benchmark->Arg(depth);
  benchmark->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

BENCHMARK(LibraryPing)->Unit(benchmark::kMicrosecond);
BENCHMARK(CurlPing)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibraryKick)->Unit(benchmark::kMicrosecond);
BENCHMARK(CurlKick)->Unit(benchmark::kMicrosecond);
BENCHMARK(CurlKeptPing)->Unit(benchmark::kMicrosecond);
BENCHMARK(CurlKeptKick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BuildPasswordOnly);
BENCHMARK(BuildSingleField);
BENCHMARK(BuildPlayerList100);
BENCHMARK(BuildConfigPush100);
BENCHMARK(NormaliseDeep)->Apply(ApplyDepths);

}  // namespace
}  // namespace kestrow::bench

namespace kestrow::bench {
namespace {

// Makes `calls` small calls of one kind, nothing else: run under callgrind at two counts, the
// difference gives the instructions of one call.
int MakeCalls(const std::string& kind, long calls) {
  const std::string ping = kPingBody;
  const std::string kick = kKickBody;
  if (kind == "curl-kept-ping" || kind == "curl-kept-kick") {
    CurlKeptOptions curl(SmallReplyUrl(), kind == "curl-kept-ping" ? ping : kick);
    for (long i = 0; i < calls; ++i) {
      if (curl.Post() != CURLE_OK) return 1;
    }
    return 0;
  }
  if (kind == "curl-ping" || kind == "curl-kick") {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    const std::string& url = SmallReplyUrl();
    const std::string& body = kind == "curl-ping" ? ping : kick;
    std::string reply;
    for (long i = 0; i < calls; ++i) {
      if (CurlPost(curl, headers, url, body, reply) != CURLE_OK) return 1;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return 0;
  }
  kestrow_client* client = MakeClient(SmallReplyUrl().c_str());
  char response[4096];
  if (kind == "engine-ping" || kind == "engine-kick") {
    // The same calls through a pool of one thread, waited for on its ready descriptor.
    kestrow_pool* pool = MakePool(1);
    for (long i = 0; i < calls; ++i) {
      const int taken = kind == "engine-ping"
                            ? SubmitOperation(pool, client, KESTROW_OP_PING_SERVER, response, nullptr, nullptr, 0, nullptr, nullptr)
                            : SubmitOperation(pool, client, KESTROW_OP_KICK_PLAYER, response, nullptr, kTwoIds, 2, "pw", nullptr);
      if (taken != KESTROW_OK) return 1;
      kestrow_completion done{};
      while (PollPool(pool, &done, 1) == 0) {
        pollfd ready{static_cast<int>(PoolReadyHandle(pool)), POLLIN, 0};
        poll(&ready, 1, 1000);
      }
      if (done.failure != KESTROW_OK) return 1;
    }
    FreePool(pool);
    FreeClient(client);
    return 0;
  }
  // The kind is told once, before the calls: the loop holds the export and nothing else, as the
  // plain transfers' loops hold curl_easy_perform.
  using SmallCall = void (*)(kestrow_client*, char*);
  const SmallCall pingCall = [](kestrow_client* c, char* r) { PingServer(c, r); };
  const SmallCall kickCall = [](kestrow_client* c, char* r) { KickPlayerRequest(c, r, kTwoIds, 2, "pw"); };
  if (kind != "ping" && kind != "kick") return 1;
  const SmallCall call = kind == "ping" ? pingCall : kickCall;
  for (long i = 0; i < calls; ++i) {
    call(client, response);
    if (LastFailure(client) != KESTROW_OK) return 1;
  }
  FreeClient(client);
  return 0;
}

}  // namespace
}  // namespace kestrow::bench

int main(int argc, char** argv) {
  // Every request goes to the in-process server on loopback, whatever proxy the environment names.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  kestrow::bench::benchPath = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return kestrow::bench::Serve();
  if (argc == 3 && std::strncmp(argv[1], "--calls=", 8) == 0) {
    return kestrow::bench::MakeCalls(argv[2], std::atol(argv[1] + 8));
  }
  benchmark::Initialize(&argc, argv);
  kestrow::bench::RegisterReplyBenchmarks();
  kestrow::bench::RegisterBoundaryBenchmarks();
  kestrow::bench::RegisterEncodedBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
