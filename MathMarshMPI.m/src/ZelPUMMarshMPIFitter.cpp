// Partition-of-unity fits over MPI: rank 0 prepares, every rank solves a share of the boxes,
// the local functions come back to rank 0 as stream records.
//
// Messages (on the fitter's own communicator): every message is a header of one 64-bit byte
// count followed by the bytes in chunks of at most 1 GiB, so that neither side counts more
// than an int holds. In a fit:
//   Work      0 -> r   the code of the preparation, then (when 0) the settings of the local
//                      solves and the rank's problems (id, rows, pinpoint constraints)
//   Progress  r -> 0   the rows the rank has solved so far (at most every 0.2 s)
//   Result    r -> 0   the rank's figures and, per problem, its code, reason and record
//   Stop      0 -> r   end the solves after the ones under way
//   Final     0 -> r   the fit's code and its failures
// Every wait polls (MPI_Iprobe, MPI_Test) and gives up after the timeout of silence.
#include "ZelPUMMarshMPIFitter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathProgressContext.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMFitStages.h"
#include "ZelPUMMarshFunction.h"
#include "ZelPUMMarshGeometry.h"

static const char* const kFile = "MathMarshMPI.m\\src\\ZelPUMMarshMPIFitter";

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

enum Tag { kWork = 11, kProgress = 12, kResult = 13, kStop = 14, kFinal = 15 };

// The stream version of the records sent between ranks: the highest the library writes, so
// that a record carries everything its function has.
constexpr int kRecordVersion = 1712;
constexpr std::size_t kChunk = std::size_t(1) << 30;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The peak resident memory of this process (VmHWM), in bytes; 0 when it cannot be read.
long long PeakResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      kb = std::atoll(line + 6);
      break;
    }
  std::fclose(f);
  return kb * 1024;
}

// ---- Packing --------------------------------------------------------------------------------

class Writer {
 public:
  template <class T>
  void Put(T v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    Out.insert(Out.end(), p, p + sizeof v);
  }
  void PutString(const std::string& s) {
    Put<std::uint64_t>(s.size());
    Out.insert(Out.end(), s.begin(), s.end());
  }
  void PutBytes(const Bytes& b) {
    Put<std::uint64_t>(b.size());
    Out.insert(Out.end(), b.begin(), b.end());
  }
  Bytes Out;
};

// Reads what Writer wrote; every read is checked against what is left (a short or damaged
// message leaves the reader failed and the values zero).
class Reader {
 public:
  explicit Reader(const Bytes& in) : In(in) {}
  template <class T>
  T Get() {
    T v{};
    if (Failed || In.size() - Pos < sizeof v) {
      Failed = true;
      return v;
    }
    std::memcpy(&v, In.data() + Pos, sizeof v);
    Pos += sizeof v;
    return v;
  }
  std::size_t Count(std::size_t itemBytes) {
    const std::uint64_t n = Get<std::uint64_t>();
    if (Failed || itemBytes == 0 || n > (In.size() - Pos) / itemBytes) {
      Failed = true;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  std::string GetString() {
    const std::size_t n = Count(1);
    std::string s(reinterpret_cast<const char*>(In.data() + Pos), n);
    Pos += n;
    return s;
  }
  Bytes GetBytes() {
    const std::size_t n = Count(1);
    Bytes b(In.begin() + static_cast<std::ptrdiff_t>(Pos),
            In.begin() + static_cast<std::ptrdiff_t>(Pos + n));
    Pos += n;
    return b;
  }
  const Bytes& In;
  std::size_t Pos = 0;
  bool Failed = false;
};

constexpr std::size_t kConstraintBytes = 6 * sizeof(double) + sizeof(std::uint32_t);

void PutConstraint(Writer& w, const ZelMathMarshPinpointConstraint& c) {
  for (int k = 0; k < 3; ++k) w.Put<double>(c.Pnt()[k]);
  for (int k = 0; k < 3; ++k) w.Put<double>(c.Value()[k]);
  w.Put<std::uint32_t>(c.GetOrderWord());
}

ZelMathMarshPinpointConstraint GetConstraint(Reader& r) {
  double v[6];
  for (double& x : v) x = r.Get<double>();
  const std::uint32_t orders = r.Get<std::uint32_t>();
  return ZelMathMarshPinpointConstraint(ZelMathVector(v[0], v[1], v[2]),
                                        ZelMathVector(v[3], v[4], v[5]), orders & 3u,
                                        (orders >> 2) & 3u, (orders >> 4) & 3u);
}

// The settings of the local solves that rank 0 gives the others (the kernel object is each
// rank's own).
void PutSettings(Writer& w, const ZelPUMFitSettings& s) {
  w.Put<int>(s.Order);
  w.Put<double>(s.Confusion);
  w.Put<double>(s.RadiusDivisor);
  w.Put<double>(s.MaxDimScale);
  w.Put<double>(s.MultiQuadC);
  w.Put<double>(s.Smoothing);
  w.Put<unsigned char>(s.Mute ? 1 : 0);
}

void ReadSettings(Reader& r, ZelPUMFitSettings& s) {
  s.Order = r.Get<int>();
  s.Confusion = r.Get<double>();
  s.RadiusDivisor = r.Get<double>();
  s.MaxDimScale = r.Get<double>();
  s.MultiQuadC = r.Get<double>();
  s.Smoothing = r.Get<double>();
  s.Mute = r.Get<unsigned char>() != 0;
}

void PutFailures(Writer& w, const std::vector<ZelPUMFitFailure>& failures) {
  w.Put<std::uint64_t>(failures.size());
  for (const ZelPUMFitFailure& f : failures) {
    w.Put<int>(f.Id);
    w.Put<int>(f.Code);
    w.PutString(f.Reason);
  }
}

std::vector<ZelPUMFitFailure> ReadFailures(Reader& r) {
  std::vector<ZelPUMFitFailure> failures(r.Count(2 * sizeof(int) + sizeof(std::uint64_t)));
  for (ZelPUMFitFailure& f : failures) {
    f.Id = r.Get<int>();
    f.Code = r.Get<int>();
    f.Reason = r.GetString();
  }
  return failures;
}

// The stream record of a local function; empty when it cannot be written.
Bytes RecordOf(const ZelMathMarshSolvingFunction& f) {
  ZelMathMemoryStream stream(kRecordVersion, false);
  if (f.Stream(stream) != 0 || stream.IsFailed()) return Bytes();
  return stream.GetBytes();
}

// The local function of a record (one reference held), or null.
ZelMathMarshSolvingFunction* FunctionOf(const Bytes& record) {
  if (record.empty()) return nullptr;
  ZelMathMemoryStream stream(record);
  ZelMathMarshFunction* f = CreateZelMathMarshFunction(stream);
  if (!f) return nullptr;
  f->AddRef();
  if (!f->IsAKindOf("ZelMathMarshSolvingFunction")) {
    f->Release();
    return nullptr;
  }
  return static_cast<ZelMathMarshSolvingFunction*>(f);
}

}  // namespace

// ---- One fit ----------------------------------------------------------------------------------

// The state of one fit on one rank: the messages in flight and the waits.
class ZelPUMMarshMPIFitter::Run {
 public:
  Run(ZelPUMMarshMPIFitter& owner) : F(owner), Started(Clock::now()) {}
  ~Run() { Drain(1.0); }

  // Posts `bytes` to `dest`; the buffer lives until the sends complete.
  void Post(int dest, int tag, Bytes bytes) {
    auto message = std::make_shared<Outgoing>();
    message->Size = bytes.size();
    message->Data = std::move(bytes);
    MPI_Request request;
    MPI_Isend(&message->Size, 1, MPI_UINT64_T, dest, tag, F._Comm, &request);
    message->Requests.push_back(request);
    for (std::size_t at = 0; at < message->Data.size(); at += kChunk) {
      const int n = static_cast<int>(std::min(kChunk, message->Data.size() - at));
      MPI_Isend(message->Data.data() + at, n, MPI_BYTE, dest, tag, F._Comm, &request);
      message->Requests.push_back(request);
    }
    Sent += static_cast<long long>(message->Data.size());
    Outbox.push_back(message);
  }

  // Lets the sends progress; drops those that are complete.
  void Pump() {
    while (!Outbox.empty()) {
      int done = 0;
      std::vector<MPI_Request>& r = Outbox.front()->Requests;
      MPI_Testall(static_cast<int>(r.size()), r.data(), &done, MPI_STATUSES_IGNORE);
      if (!done) return;
      Outbox.pop_front();
    }
  }

  // Waits at most `seconds` for the sends to complete; false when some did not.
  bool Drain(double seconds) {
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    for (;;) {
      Pump();
      if (Outbox.empty()) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // A message from `source` (MPI_ANY_SOURCE) with `tag` (MPI_ANY_TAG) if one has come: true
  // with its source, tag and bytes. False when none has, or when its body did not follow
  // within the timeout (then Lost is set).
  bool TryReceive(int source, int tag, int& from, int& got, Bytes& bytes) {
    int flag = 0;
    MPI_Status status;
    MPI_Iprobe(source, tag, F._Comm, &flag, &status);
    if (!flag) return false;
    from = status.MPI_SOURCE;
    got = status.MPI_TAG;
    std::uint64_t size = 0;
    MPI_Recv(&size, 1, MPI_UINT64_T, from, got, F._Comm, MPI_STATUS_IGNORE);
    bytes.assign(static_cast<std::size_t>(size), 0);
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const int n = static_cast<int>(std::min(kChunk, bytes.size() - at));
      MPI_Request request;
      MPI_Irecv(bytes.data() + at, n, MPI_BYTE, from, got, F._Comm, &request);
      const Clock::time_point since = Clock::now();
      for (int done = 0; !done;) {
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) break;
        Pump();
        if (Since(since) > F._Timeout) {
          MPI_Cancel(&request);
          LoseRank(from, "sent the start of a message but not its end");
          return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    Received += static_cast<long long>(bytes.size());
    return true;
  }

  // Waits for a message with `tag` from `source`, at most the timeout of silence; messages
  // with other tags from the same source are dropped (a Stop that crossed a Result). False
  // (Lost set) on a timeout.
  bool Receive(int source, int tag, Bytes& bytes) {
    const Clock::time_point since = Clock::now();
    for (;;) {
      int from = 0, got = 0;
      if (TryReceive(source, MPI_ANY_TAG, from, got, bytes)) {
        if (got == tag) return true;
        continue;
      }
      if (Lost >= 0) return false;
      if (Since(since) > F._Timeout) {
        LoseRank(source, "did not answer");
        return false;
      }
      Pump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void LoseRank(int rank, const char* what) {
    if (Lost >= 0) return;
    Lost = rank;
    char text[256];
    std::snprintf(text, sizeof text, "Rank %d of %d: rank %d %s within %g s; the fit fails",
                  F._Rank, F._Size, rank, what, F._Timeout);
    F._Transport = text;
    ZelMathErrorMessg(text, kLostRank, kFile, __LINE__);
  }

  ZelPUMMarshMPIFitter& F;
  Clock::time_point Started;
  long long Sent = 0, Received = 0;
  int Lost = -1;

 private:
  struct Outgoing {
    std::uint64_t Size = 0;
    Bytes Data;
    std::vector<MPI_Request> Requests;
  };
  std::deque<std::shared_ptr<Outgoing>> Outbox;
};

// ---- The fitter -------------------------------------------------------------------------------

ZelPUMMarshMPIFitter::ZelPUMMarshMPIFitter(MPI_Comm comm) {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (!initialized) {
    ZelMathErrorMessg("MPI is not initialized: no distributed fit", ZelMathMarsh_NotReady, kFile,
                      __LINE__);
    return;
  }
  MPI_Comm_dup(comm, &_Comm);
  MPI_Comm_rank(_Comm, &_Rank);
  MPI_Comm_size(_Comm, &_Size);
}

ZelPUMMarshMPIFitter::~ZelPUMMarshMPIFitter() {
  DropResult();
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (_Comm != MPI_COMM_NULL && !finalized) MPI_Comm_free(&_Comm);
}

void ZelPUMMarshMPIFitter::DropResult() {
  if (_Result) _Result->Release();
  _Result = nullptr;
}

namespace {

// The ranks' shares of the problems: the largest first, each to the rank with the fewest rows
// so far (the lowest rank on a tie); problems with linear XYZ records stay on rank 0, whose
// lists they read.
std::vector<std::vector<std::size_t>> Balance(const std::vector<ZelPUMFit::SubProblem>& problems,
                                              int ranks) {
  std::vector<std::vector<std::size_t>> shares(static_cast<std::size_t>(ranks));
  std::vector<long long> load(static_cast<std::size_t>(ranks), 0);
  std::vector<std::size_t> order(problems.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return problems[a].Rows > problems[b].Rows;
  });
  for (const std::size_t i : order)
    if (!problems[i].Lxyzc.empty()) {
      shares[0].push_back(i);
      load[0] += problems[i].Rows;
    }
  for (const std::size_t i : order) {
    if (!problems[i].Lxyzc.empty()) continue;
    const std::size_t r = static_cast<std::size_t>(
        std::min_element(load.begin(), load.end()) - load.begin());
    shares[r].push_back(i);
    load[r] += problems[i].Rows;
  }
  return shares;
}

Bytes WorkOf(int code, const std::vector<ZelPUMFitFailure>& failures, const ZelPUMFitSettings& s,
             const std::vector<ZelPUMFit::SubProblem>& problems,
             const std::vector<std::size_t>& share) {
  Writer w;
  w.Put<int>(code);
  if (code != 0) {
    PutFailures(w, failures);
    return std::move(w.Out);
  }
  PutSettings(w, s);
  std::size_t size = w.Out.size() + sizeof(std::uint64_t);
  for (const std::size_t i : share)
    size += 2 * sizeof(long long) + sizeof(int) + problems[i].Ppc.size() * kConstraintBytes;
  w.Out.reserve(size);
  w.Put<std::uint64_t>(share.size());
  for (const std::size_t i : share) {
    const ZelPUMFit::SubProblem& p = problems[i];
    w.Put<int>(p.Id);
    w.Put<long long>(p.Rows);
    w.Put<std::uint64_t>(p.Ppc.size());
    for (const ZelMathMarshPinpointConstraint& c : p.Ppc) PutConstraint(w, c);
  }
  return std::move(w.Out);
}

}  // namespace

int ZelPUMMarshMPIFitter::Fit(const ZelListPtrZelIMathMarshPPCArray& ppc,
                              const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
                              ZelMathProgressContext* progress) {
  DropResult();
  _Failures.clear();
  _Statistics = ZelPUMFitStatistics();
  _Ranks.clear();
  _Transport.clear();
  if (_Comm == MPI_COMM_NULL)
    return ZelMathErrorMessg("MPI is not initialized: no distributed fit", ZelMathMarsh_NotReady,
                             kFile, __LINE__);
  Run run(*this);
  ZelPUMRankStatistics mine;
  mine.Rank = _Rank;

  // ---- Ranks other than 0: their share, its solves, the records back.
  if (_Rank != 0) {
    Bytes work;
    if (!run.Receive(0, kWork, work)) {
      _Failures.push_back({-2, kLostRank, _Transport});
      return kLostRank;
    }
    mine.WaitSeconds = Since(run.Started);
    Reader in(work);
    const int prepared = in.Get<int>();
    if (prepared != 0) {
      _Failures = ReadFailures(in);
      return prepared;
    }
    ZelPUMFitSettings s = _Settings;
    ReadSettings(in, s);
    std::vector<ZelPUMFit::SubProblem> problems(
        in.Count(2 * sizeof(long long) + sizeof(int)));
    for (ZelPUMFit::SubProblem& p : problems) {
      p.Id = in.Get<int>();
      p.Rows = in.Get<long long>();
      p.Ppc.resize(in.Count(kConstraintBytes));
      for (ZelMathMarshPinpointConstraint& c : p.Ppc) c = GetConstraint(in);
    }
    if (in.Failed) {
      // Nothing to solve with: the rank reports a damaged message as its failure.
      ZelMathErrorMessg("Damaged message of problems from rank 0", ZelMathMarsh_InternalFailure,
                        kFile, __LINE__);
      problems.clear();
    }
    work = Bytes();
    mine.BytesReceived = run.Received;

    ZelPUMFit::Control control;
    const bool shareKernel = !ZelPUMFit::KernelCanBeCopied(s);
    const int threads = ZelPUMFit::WorkerCount(s, shareKernel, problems.size());
    std::vector<std::size_t> all(problems.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<ZelPUMFit::Outcome> outcomes(problems.size());
    std::atomic<long long> rowsDone{0};
    long long reported = 0;
    Clock::time_point lastReport = Clock::now();
    auto idle = [&]() {
      Bytes message;
      int from = 0, got = 0;
      while (run.TryReceive(0, kStop, from, got, message)) control.Stop = true;
      const long long done = rowsDone.load();
      if (done != reported && Since(lastReport) > 0.2) {
        Writer w;
        w.Put<long long>(done);
        run.Post(0, kProgress, std::move(w.Out));
        reported = done;
        lastReport = Clock::now();
      }
      run.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const Clock::time_point solving = Clock::now();
    ZelPUMFit::SolveBoxes(s, problems, all, ZelListPtrZelIMathMarshLXYZCArray(), control,
                          shareKernel, threads, 0.0, 1, rowsDone, outcomes, idle);
    mine.SolveSeconds = Since(solving);
    mine.Threads = threads;

    Writer w;
    w.Put<std::uint64_t>(problems.size());
    for (std::size_t i = 0; i < problems.size(); ++i) {
      ZelPUMFit::Outcome& o = outcomes[i];
      Bytes record;
      if (o.Code == 0 && o.Function) {
        record = RecordOf(*o.Function);
        if (record.empty()) {
          o.Code = ZelMathMarsh_InternalFailure;
          o.Reason = "the fitted function could not be written";
        } else {
          mine.Boxes += 1;
          mine.Rows += problems[i].Rows;
        }
      }
      w.Put<int>(problems[i].Id);
      w.Put<int>(o.Code);
      w.PutString(o.Reason);
      w.PutBytes(record);
      if (o.Function) {
        o.Function->Release();
        o.Function = nullptr;
      }
    }
    if (in.Failed) {  // the damaged message stands for one failed problem of this rank
      w.Out.clear();
      w.Put<std::uint64_t>(1);
      w.Put<int>(-2);
      w.Put<int>(ZelMathMarsh_InternalFailure);
      w.PutString("the problems sent to rank " + std::to_string(_Rank) + " were damaged");
      w.PutBytes(Bytes());
    }
    mine.PeakResidentBytes = PeakResidentBytes();
    mine.BytesSent = run.Sent + static_cast<long long>(w.Out.size());
    w.Put<int>(mine.Boxes);
    w.Put<long long>(mine.Rows);
    w.Put<int>(mine.Threads);
    w.Put<double>(mine.WaitSeconds);
    w.Put<double>(mine.SolveSeconds);
    w.Put<long long>(mine.BytesReceived);
    w.Put<long long>(mine.BytesSent);
    w.Put<long long>(mine.PeakResidentBytes);
    run.Post(0, kResult, std::move(w.Out));

    Bytes final;
    if (!run.Receive(0, kFinal, final)) {
      _Failures.push_back({-2, kLostRank, _Transport});
      return kLostRank;
    }
    Reader r(final);
    const int code = r.Get<int>();
    _Failures = ReadFailures(r);
    run.Drain(_Timeout);
    return r.Failed ? ZelMathMarsh_InternalFailure : code;
  }

  // ---- Rank 0: the preparation, the shares, its own solves, the records in, the result.
  const ZelPUMFitSettings s = _Settings;
  ZelPUMFit::Control control;
  control.Progress = progress;
  ZelPUMFit::Plan plan;
  const int prepared = ZelPUMFit::Prepare(s, ppc, lxyzc, control, plan, _Statistics, _Failures);
  mine.WaitSeconds = Since(run.Started);
  std::vector<ZelPUMFit::SubProblem>& problems = plan.Problems;
  const std::vector<std::vector<std::size_t>> shares =
      prepared == 0 ? Balance(problems, _Size) : std::vector<std::vector<std::size_t>>(_Size);
  for (int r = 1; r < _Size; ++r) {
    run.Post(r, kWork, WorkOf(prepared, _Failures, s, problems, shares[r]));
    // Rank 0 keeps only the ids and rows of the problems it gave away.
    for (const std::size_t i : shares[r])
      std::vector<ZelMathMarshPinpointConstraint>().swap(problems[i].Ppc);
  }
  if (prepared != 0) {
    run.Drain(_Timeout);
    return prepared;
  }

  std::vector<ZelPUMFit::Outcome> outcomes(problems.size());
  std::vector<bool> answered(static_cast<std::size_t>(_Size), false);
  std::vector<long long> remoteRows(static_cast<std::size_t>(_Size), 0);
  std::vector<Clock::time_point> heard(static_cast<std::size_t>(_Size), Clock::now());
  _Ranks.assign(static_cast<std::size_t>(_Size), ZelPUMRankStatistics());
  for (int r = 0; r < _Size; ++r) _Ranks[r].Rank = r;
  answered[0] = true;
  int waiting = _Size - 1;
  bool stopSent = false;
  std::atomic<long long> rowsDone{0};
  const double start = control.Done;
  std::map<int, std::size_t> indexOf;
  for (std::size_t i = 0; i < problems.size(); ++i) indexOf[problems[i].Id] = i;

  auto report = [&]() {
    control.Report(start + (1.0 - start) * static_cast<double>(rowsDone.load()) /
                               static_cast<double>(std::max<long long>(1, plan.TotalRows)));
  };
  auto onResult = [&](int from, const Bytes& bytes) {
    Reader in(bytes);
    const std::size_t n = in.Count(2 * sizeof(int) + 2 * sizeof(std::uint64_t));
    for (std::size_t k = 0; k < n && !in.Failed; ++k) {
      const int id = in.Get<int>();
      ZelPUMFit::Outcome o;
      o.Code = in.Get<int>();
      o.Reason = in.GetString();
      const Bytes record = in.GetBytes();
      const auto it = indexOf.find(id);
      if (o.Code == 0 && !record.empty()) {
        o.Function = FunctionOf(record);
        if (!o.Function) {
          o.Code = ZelMathMarsh_InternalFailure;
          o.Reason = "the record of the fitted function from rank " + std::to_string(from) +
                     " could not be read";
        }
      }
      if (o.Code != 0 && o.Code != ZelMathMarsh_Interrupted) control.Stop = true;
      if (it != indexOf.end()) {
        outcomes[it->second] = std::move(o);
      } else if (o.Code != 0) {
        _Failures.push_back({id, o.Code, o.Reason});
        control.Stop = true;
      }
    }
    ZelPUMRankStatistics& st = _Ranks[static_cast<std::size_t>(from)];
    st.Boxes = in.Get<int>();
    st.Rows = in.Get<long long>();
    st.Threads = in.Get<int>();
    st.WaitSeconds = in.Get<double>();
    st.SolveSeconds = in.Get<double>();
    st.BytesReceived = in.Get<long long>();
    st.BytesSent = in.Get<long long>();
    st.PeakResidentBytes = in.Get<long long>();
    if (in.Failed) {
      _Failures.push_back({-2, ZelMathMarsh_InternalFailure,
                           "damaged results from rank " + std::to_string(from)});
      control.Stop = true;
    }
    rowsDone += st.Rows - remoteRows[static_cast<std::size_t>(from)];
    remoteRows[static_cast<std::size_t>(from)] = st.Rows;
    answered[static_cast<std::size_t>(from)] = true;
    --waiting;
  };
  // Messages in, progress out, the stop given to every rank still at work, lost ranks found.
  auto poll = [&]() {
    Bytes bytes;
    int from = 0, tag = 0;
    bool any = false;
    while (run.Lost < 0 && run.TryReceive(MPI_ANY_SOURCE, MPI_ANY_TAG, from, tag, bytes)) {
      any = true;
      heard[static_cast<std::size_t>(from)] = Clock::now();
      if (tag == kProgress && bytes.size() == sizeof(long long) && !answered[from]) {
        long long done = 0;
        std::memcpy(&done, bytes.data(), sizeof done);
        rowsDone += done - remoteRows[static_cast<std::size_t>(from)];
        remoteRows[static_cast<std::size_t>(from)] = done;
        report();
      } else if (tag == kResult && !answered[from]) {
        onResult(from, bytes);
      }
    }
    control.Poll();
    for (int r = 1; r < _Size && run.Lost < 0; ++r)
      if (!answered[r] && Since(heard[r]) > _Timeout) run.LoseRank(r, "sent no word");
    if (run.Lost >= 0) control.Stop = true;
    if (control.Stop.load() && !stopSent) {
      for (int r = 1; r < _Size; ++r)
        if (!answered[r]) run.Post(r, kStop, Bytes());
      stopSent = true;
    }
    run.Pump();
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  const int threads = ZelPUMFit::WorkerCount(s, plan.ShareKernel, shares[0].size());
  _Statistics.Threads = threads;
  const Clock::time_point solving = Clock::now();
  ZelPUMFit::SolveBoxes(s, problems, shares[0], lxyzc, control, plan.ShareKernel, threads, start,
                        plan.TotalRows, rowsDone, outcomes,
                        _Size > 1 ? std::function<void()>(poll) : std::function<void()>());
  ZelPUMRankStatistics& own = _Ranks[0];
  own.WaitSeconds = mine.WaitSeconds;
  own.SolveSeconds = Since(solving);
  own.Threads = threads;
  while (waiting > 0 && run.Lost < 0) poll();
  _Statistics.BoxSeconds = plan.Elapsed() - _Statistics.SetupSeconds - _Statistics.ComplementSeconds;
  for (const std::size_t i : shares[0])
    if (outcomes[i].Code == 0 && outcomes[i].Function) {
      own.Boxes += 1;
      own.Rows += problems[i].Rows;
    }

  int code = 0;
  if (run.Lost >= 0) {
    code = kLostRank;
    _Failures.push_back({-2, kLostRank, _Transport});
  } else {
    std::vector<ZelPUMFitFailure> early;  // failures that no problem of the plan stands for
    early.swap(_Failures);
    code = ZelPUMFit::Finish(plan, outcomes, control, _Failures, _Result);
    _Failures.insert(_Failures.begin(), early.begin(), early.end());
    if (code == 0 && !early.empty()) {
      DropResult();
      code = early.front().Code;
    }
  }
  own.BytesReceived = run.Received;
  own.PeakResidentBytes = PeakResidentBytes();
  Writer w;
  w.Put<int>(code);
  PutFailures(w, _Failures);
  for (int r = 1; r < _Size; ++r)
    if (r != run.Lost) run.Post(r, kFinal, w.Out);
  own.BytesSent = run.Sent;
  if (run.Lost < 0) run.Drain(_Timeout);
  return code;
}
