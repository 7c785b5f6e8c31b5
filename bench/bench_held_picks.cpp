// The picks of REGPMM over held records against the rows: where a pick reads its donor's value
// and value as read. Records of RECORD bytes are held in one block (ROWS of them), 70 % of them
// donors, the others recipients; a search over the donors gives each recipient's K nearest, and
// the pick of each recipient (a uniform draw among its K) reads the donor's two values:
//   record  the list holds file ranks, and the pick reads the donor's held record, at a random
//           place in ROWS x RECORD bytes (the records of the lists 8 recipients ahead loaded
//           meanwhile, every listed donor's);
//   ordered each donor's two values are read beside its prediction in record order, laid out in
//           the search's order once the donors are ordered, the list holds places in that order,
//           and the pick reads the pair at its place (the pairs of the first and last listed 8
//           recipients ahead loaded meanwhile).
// Per round both layouts run one after the other (which goes first alternates), each timed in
// thread CPU and wall: the picks alone and the whole call (values read, donors ordered, lists
// sought, picks). Prints per layout the medians over the rounds in nanoseconds per recipient,
// with the one-minute load average at the start and the end, and checks that both layouts drew
// the same values.
// Usage: bench_held_picks [rows] [rounds] [record bytes] [K]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "sequential/donor_search.h"

namespace {

using sequential::DonorSearch;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

double median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  return a.empty() ? 0 : a[(a.size() - 1) / 2];
}

constexpr int64_t kAhead = 8;

struct Held {
  int64_t nRecord = 0;
  int64_t nStride = 0;  // doubles a record
  std::vector<double> aStore;
  std::vector<double> aPredicted;  // NaN for a recipient
  std::vector<double> aMu;         // the recipients' predictions
  double* record(int64_t i) { return aStore.data() + i * nStride; }
};

// The draw of a place among K (a 64-bit linear congruential stream, the same for both layouts).
struct Places {
  uint64_t state = 20261216;
  int32_t next(int32_t K) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(K));
  }
};

struct Timing {
  double picksCpu = 0, picksWall = 0, wholeCpu = 0, wholeWall = 0;
  double orderCpu = 0, searchCpu = 0;  // the donors ordered (with their values), the lists
  double check = 0;
};

// One call in the record layout.
Timing run_record(Held& held, int32_t K, DonorSearch& search) {
  Timing t;
  const double c0 = thread_seconds(), w0 = wall_seconds();
  std::vector<double> aRank(static_cast<size_t>(held.nRecord));
  for (int64_t i = 0; i < held.nRecord; ++i) aRank[static_cast<size_t>(i)] = static_cast<double>(i);
  search.assign(K, held.aPredicted, aRank);
  const double cOrdered = thread_seconds();
  const auto n = static_cast<int64_t>(held.aMu.size());
  std::vector<double> aY(static_cast<size_t>(n * K)), aD(aY.size());
  search.nearest_each(held.aMu.data(), n, aY.data(), aD.data(), [](double) { return true; });
  const double c1 = thread_seconds(), w1 = wall_seconds();
  t.orderCpu = cOrdered - c0;
  t.searchCpu = c1 - cOrdered;
  Places places;
  double sum = 0;
  for (int64_t k = 0; k < n; ++k) {
    if (k + kAhead < n) {
      const double* aNext = &aY[static_cast<size_t>((k + kAhead) * K)];
      for (int32_t j = 0; j < K; ++j)
        __builtin_prefetch(held.record(static_cast<int64_t>(aNext[j])));
    }
    const double rank = aY[static_cast<size_t>(k * K + places.next(K))];
    const double* pRecord = held.record(static_cast<int64_t>(rank));
    sum += pRecord[0] + pRecord[held.nStride - 1];
  }
  const double c2 = thread_seconds(), w2 = wall_seconds();
  t.picksCpu = c2 - c1;
  t.picksWall = w2 - w1;
  t.wholeCpu = c2 - c0;
  t.wholeWall = w2 - w0;
  t.check = sum;
  return t;
}

// One call in the ordered layout.
Timing run_ordered(Held& held, int32_t K, DonorSearch& search, std::vector<double>& aCarried,
                   std::vector<double>& aOrdered) {
  Timing t;
  const double c0 = thread_seconds(), w0 = wall_seconds();
  aCarried.resize(static_cast<size_t>(2 * held.nRecord));
  for (int64_t i = 0; i < held.nRecord; ++i) {
    const double* pRecord = held.record(i);
    aCarried[static_cast<size_t>(2 * i)] = pRecord[0];
    aCarried[static_cast<size_t>(2 * i + 1)] = pRecord[held.nStride - 1];
  }
  search.assign_places(K, held.aPredicted);
  const std::span<const int64_t> aRank = search.ranks();
  aOrdered.resize(2 * aRank.size());
  for (size_t i = 0; i < aRank.size(); ++i) {
    aOrdered[2 * i] = aCarried[static_cast<size_t>(2 * aRank[i])];
    aOrdered[2 * i + 1] = aCarried[static_cast<size_t>(2 * aRank[i] + 1)];
  }
  const double cOrdered = thread_seconds();
  const auto n = static_cast<int64_t>(held.aMu.size());
  std::vector<double> aY(static_cast<size_t>(n * K)), aD(aY.size());
  search.nearest_each(held.aMu.data(), n, aY.data(), aD.data(), [](double) { return true; });
  const double c1 = thread_seconds(), w1 = wall_seconds();
  t.orderCpu = cOrdered - c0;
  t.searchCpu = c1 - cOrdered;
  Places places;
  double sum = 0;
  for (int64_t k = 0; k < n; ++k) {
    if (k + kAhead < n) {
      const double* aNext = &aY[static_cast<size_t>((k + kAhead) * K)];
      __builtin_prefetch(&aOrdered[static_cast<size_t>(2 * aNext[0])]);
      __builtin_prefetch(&aOrdered[static_cast<size_t>(2 * aNext[K - 1])]);
    }
    const auto place = static_cast<size_t>(aY[static_cast<size_t>(k * K + places.next(K))]);
    sum += aOrdered[2 * place] + aOrdered[2 * place + 1];
  }
  const double c2 = thread_seconds(), w2 = wall_seconds();
  t.picksCpu = c2 - c1;
  t.picksWall = w2 - w1;
  t.wholeCpu = c2 - c0;
  t.wholeWall = w2 - w0;
  t.check = sum;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t nRow = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int nRound = argc > 2 ? std::atoi(argv[2]) : 7;
  const int64_t nBytes = argc > 3 ? std::atoll(argv[3]) : 208;
  const int32_t K = argc > 4 ? std::atoi(argv[4]) : 5;
  Held held;
  held.nRecord = nRow;
  held.nStride = std::max<int64_t>(nBytes / 8, 2);
  held.aStore.resize(static_cast<size_t>(nRow * held.nStride));
  held.aPredicted.resize(static_cast<size_t>(nRow));
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  for (int64_t i = 0; i < nRow; ++i) {
    const double x = normal(gen);
    double* pRecord = held.record(i);
    for (int64_t j = 0; j < held.nStride; ++j) pRecord[j] = static_cast<double>(j);
    pRecord[0] = x + 0.5 * normal(gen);
    pRecord[held.nStride - 1] = std::round(100 * pRecord[0]) / 100;
    const bool bDonor = uniform(gen) < 0.7;
    held.aPredicted[static_cast<size_t>(i)] =
        bDonor ? 0.8 * x : std::numeric_limits<double>::quiet_NaN();
    if (!bDonor) held.aMu.push_back(0.8 * x);
  }
  DonorSearch searchRecord, searchOrdered;
  std::vector<double> aCarried, aOrdered;
  std::vector<double> aPicks[2][2], aWhole[2][2];  // [layout][cpu, wall]
  std::vector<double> aOrder[2], aSearch[2];       // [layout], CPU
  const double load0 = load_average();
  bool bSame = true;
  for (int iRound = 0; iRound < nRound; ++iRound) {
    Timing t[2];
    for (int iSide = 0; iSide < 2; ++iSide) {
      const int iLayout = (iRound + iSide) % 2;
      t[iLayout] = iLayout == 0 ? run_record(held, K, searchRecord)
                                : run_ordered(held, K, searchOrdered, aCarried, aOrdered);
    }
    bSame &= t[0].check == t[1].check;
    for (int iLayout = 0; iLayout < 2; ++iLayout) {
      aPicks[iLayout][0].push_back(t[iLayout].picksCpu);
      aPicks[iLayout][1].push_back(t[iLayout].picksWall);
      aWhole[iLayout][0].push_back(t[iLayout].wholeCpu);
      aWhole[iLayout][1].push_back(t[iLayout].wholeWall);
      aOrder[iLayout].push_back(t[iLayout].orderCpu);
      aSearch[iLayout].push_back(t[iLayout].searchCpu);
    }
  }
  const double load1 = load_average();
  const double nRecipient = static_cast<double>(held.aMu.size());
  std::printf("rows %lld, record %lld bytes, K %d, recipients %.0f, rounds %d, load %.1f-%.1f\n",
              static_cast<long long>(nRow), static_cast<long long>(held.nStride * 8), K, nRecipient,
              nRound, load0, load1);
  const char* aName[2] = {"record ", "ordered"};
  for (int iLayout = 0; iLayout < 2; ++iLayout) {
    std::printf(
        "%s picks %.1f ns CPU %.1f ns wall; whole call %.1f ns CPU %.1f ns wall "
        "(per recipient, medians)\n",
        aName[iLayout], 1e9 * median(aPicks[iLayout][0]) / nRecipient,
        1e9 * median(aPicks[iLayout][1]) / nRecipient,
        1e9 * median(aWhole[iLayout][0]) / nRecipient,
        1e9 * median(aWhole[iLayout][1]) / nRecipient);
    std::printf("        of which the ordering %.1f ns CPU, the lists %.1f ns CPU\n",
                1e9 * median(aOrder[iLayout]) / nRecipient,
                1e9 * median(aSearch[iLayout]) / nRecipient);
  }
  std::printf("%s\n", bSame ? "the same values drawn" : "VALUES DIFFER");
  return bSame ? 0 : 1;
}
