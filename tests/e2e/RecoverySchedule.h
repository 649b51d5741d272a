// The schedules of the recovery model test: a seeded sequence of host
// actions (new subscriptions, re-subscriptions of live keys with new
// parameters, cancellations, cancelled keys coming back, flushes on other
// threads) interleaved with daemon faults (kills and orderly stops with a
// restart, hangs, dropped and stalled connections, refused batch sends), and
// the model of the host's live subscriptions after each step.
//
// Keys: key `id` is composed from type field 1 + id % kTypes, this process
// and `id`. Ids 0 to kTypes - 1 are the anchors, one per type field, never
// cancelled: data of every type then always has a listener to go to, so a
// key may be subscribed under any of the types whatever its own field says.
// Every subscription carries a fresh generation: its parameters, and a type
// other than the key's previous one, tell each re-subscription apart.
//
// Thread safety: plain values and functions without state.
#ifndef OVLEN_TESTS_E2E_RECOVERYSCHEDULE_H_
#define OVLEN_TESTS_E2E_RECOVERYSCHEDULE_H_

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace recovery_model {

inline constexpr LONG kTypes = 8;
// The largest live set a schedule builds: a new key beyond it is a cancel.
inline constexpr size_t kMaxLive = 400;
// A burst of large parameters: more than a frame (16 MiB) in all.
inline constexpr size_t kBigKeys = 18;
inline constexpr size_t kBigChars = size_t{1} << 20;

enum class Op : uint8_t {
  kSubscribe,       // key `id` under `type` with the parameters of `generation`
  kCancel,          // key `id`
  kFlushElsewhere,  // SendRequestThread `count` times on the helper thread
  kFlushHere,       // SendRequestThread on the window thread
  kPump,            // the message loop for `ms`
  // From here on the daemon's faults and their ends.
  kKill,         // the daemon is killed (SIGKILL, TerminateProcess) ...
  kStop,         // ... or stopped in order (SIGTERM, "OvlenDaemon.Stop"),
  kRestart,      // and a new one starts, down for `ms` at least
  kSuspend,      // the daemon hangs with its socket open (SIGSTOP) ...
  kResume,       // ... and goes on (SIGCONT), hung for `ms` at least
  kDrop,         // the proxy closes every connection
  kDropAtHello,  // ... and the next one too, as soon as it is up
  kStall,        // the proxy passes nothing on either way ...
  kUnstall,      // ... for `ms` at least
  kRefuse,       // "GetData" and "CancelTopics" sends fail while connected ...
  kAccept,       // ... for `ms` at least
  kFlakyBuilds,  // batches fail to build now and then (`count` seeds which) ...
  kSoundBuilds,  // ... for `ms` at least
};

// The faults and their ends, as against the host's actions.
inline bool IsFault(Op op) { return op >= Op::kKill; }

struct Step {
  Op op = Op::kPump;
  LONG id = 0;
  LONG type = 0;
  uint32_t generation = 0;
  uint32_t ms = 0;
  uint32_t count = 0;
  bool big = false;
};

// The kinds of fault a schedule may hold.
enum Fault : unsigned {
  kFaultKill = 1u << 0,    // kKill ... kRestart
  kFaultStop = 1u << 1,    // kStop ... kRestart
  kFaultHang = 1u << 2,    // kSuspend ... kResume: needs SIGSTOP and SIGCONT
  kFaultDrop = 1u << 3,    // kDrop
  kFaultStall = 1u << 4,   // kStall ... kUnstall
  kFaultRefuse = 1u << 5,  // kRefuse ... kAccept
  kFaultBig = 1u << 6,     // bursts of large parameters: batches beyond a frame
  kFaultBuild = 1u << 7,   // kFlakyBuilds ... kSoundBuilds: needs the stand-in's failure injection
  kAllFaults = (1u << 8) - 1,
};
// Parses a list of names ("kill,stop,hang,drop,stall,refuse,big,build",
// "all"):
// the set named, or, when the list begins with "-name", *faults without
// those; "all,-big" works too. False (and *faults unchanged) for a name it
// doesn't know.
bool ParseFaults(const std::string& text, unsigned* faults);
std::string FaultNames(unsigned faults);

struct Profile {
  size_t steps = 3000;
  unsigned faults = kAllFaults & ~kFaultBig;
  // The client's loss bound for a silent daemon: a hang or stall held this
  // long is noticed, a shorter one may not be.
  uint32_t lossBoundMs = 175;
};

struct Subscription {
  LONG type = 0;
  uint32_t generation = 0;
  bool big = false;
};
// The live subscriptions by id.
using Model = std::map<LONG, Subscription>;

// The type field of key `id`, and whether it is an anchor.
inline LONG FieldOf(LONG id) { return 1 + id % kTypes; }
inline bool IsAnchor(LONG id) { return id < kTypes; }

// The schedule of `seed`: profile.steps steps (the first kTypes subscribe
// the anchors). The same seed and profile always give the same schedule.
std::vector<Step> Generate(uint64_t seed, const Profile& profile);

// Applies a host step to the model; other steps leave it alone.
void Apply(const Step& step, Model* model);

// The parameters of a subscription (VT_I4 or VT_BSTR; a large one is a
// BSTR of kBigChars characters), made for the caller to clear; and the tag
// by which the check compares parameters ("i<n>", or "s<length>:<head>").
VARIANT ParamsOf(LONG id, uint32_t generation, bool big);
std::string ParamsTag(const VARIANT& params);
std::string ParamsTag(LONG id, const Subscription& subscription);

// One line for a step, for failure reports.
std::string Describe(const Step& step);

}  // namespace recovery_model

#endif  // OVLEN_TESTS_E2E_RECOVERYSCHEDULE_H_
