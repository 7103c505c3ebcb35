// Cached sUtils::DNS_Resolve from 1 and 8 threads: lookups per second and
// per-call latency percentiles. The cache holds 16 hosts, filled through a
// substitute system resolver, so nothing goes to the network.
//
//   bench_dns_cache [seconds per run, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "utils/sUtils.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHosts = 16;
constexpr int kSampleEvery = 64;  // latency of one call in 64 is recorded

// Installed by main through SetSystemResolver; it answers every name with the same address and
// reports success, so filling the cache never touches the network.
bool FixedResolver(const char*, unsigned char out[4]) {
  out[0] = 10, out[1] = 0, out[2] = 0, out[3] = 1;
  return true;
}

std::string HostName(int i) { return "host" + std::to_string(i) + ".bench.example"; }

struct Result {
  double perSecond = 0;
  std::vector<double> samplesNs;
};

// Each worker builds its own host list before spinning on go, so setting up the strings is not
// timed; main then sets go, sleeps for seconds and sets stop. Each thread writes only its own slot
// of counts and samples, and those are read only after join.
Result Run(int threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<long> counts(threads, 0);
  std::vector<std::vector<double>> samples(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      const VORN::sUtils utils;
      std::vector<VORN::u_string> hosts;
      for (int i = 0; i < kHosts; i++) hosts.emplace_back(HostName(i));
      while (!go) std::this_thread::yield();
      long n = 0;
      while (!stop) {
        // Adding t makes each thread start at a different host: thread 3 begins with host3 and
        // then moves through host4, host5 and so on.
        const VORN::u_string& host = hosts[(n + t) % kHosts];
        // Only one call in kSampleEvery is timed, so reading the clock adds little to the lookup
        // rate. An empty answer aborts, because every host resolves to the fixed address.
        if (n % kSampleEvery == 0) {
          auto t0 = Clock::now();
          VORN::u_string a = utils.DNS_Resolve(host);
          samples[t].push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
          if (a.empty()) std::abort();
        } else if (utils.DNS_Resolve(host).empty()) {
          std::abort();
        }
        n++;
      }
      counts[t] = n;
    });
  }
  auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Elapsed time runs from go to the end of the joins, so it is a little longer than seconds.
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Result r;
  long total = 0;
  for (int t = 0; t < threads; t++) {
    total += counts[t];
    r.samplesNs.insert(r.samplesNs.end(), samples[t].begin(), samples[t].end());
  }
  r.perSecond = total / elapsed;
  std::sort(r.samplesNs.begin(), r.samplesNs.end());
  return r;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The index is truncated, not rounded: with 1000 samples, p = 0.99 picks index 989. The min
  // keeps p above 1 inside the vector.
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1)));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  VORN::sUtils::SetSystemResolver(&FixedResolver);
  // Resolving every host once before the runs means the timed calls are answered from the filled
  // cache.
  for (int i = 0; i < kHosts; i++) VORN::sUtils().DNS_Resolve(HostName(i).c_str());

  std::printf("cached DNS_Resolve, %d hosts in the cache, %.1f s per run, %u hardware threads\n",
              kHosts, seconds, std::thread::hardware_concurrency());
  std::printf("%-8s %16s %12s %12s %12s\n", "threads", "lookups/s", "p50 ns", "p99 ns", "p99.9 ns");
  double single = 0;
  for (int threads : {1, 8}) {
    Result r = Run(threads, seconds);
    if (threads == 1) single = r.perSecond;
    std::printf("%-8d %16.0f %12.0f %12.0f %12.0f\n", threads, r.perSecond,
                Percentile(r.samplesNs, 0.50), Percentile(r.samplesNs, 0.99),
                Percentile(r.samplesNs, 0.999));
    // The ratio uses single from the 1-thread run, which comes first in the {1, 8} order.
    if (threads == 8) std::printf("ratio 8 threads / 1 thread: %.2f\n", r.perSecond / single);
  }
  return 0;
}
