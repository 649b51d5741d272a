/*
 * Turns a seed and a profile into a repeatable list of steps: subscriptions, cancellations,
 * flushes, pumps, and faults with their ends. While generating, each step goes through Emit, which
 * runs Apply on a model of the live subscriptions, and later choices are drawn from that model.
 * Run sets up the anchors, then alternates between closing what is due and choosing something new.
 * The free functions after it read and print fault sets, build the parameters a subscription
 * carries, reduce them to short tags that can be compared, and put a step into words.
 */
#include "RecoverySchedule.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <iterator>
#include <random>

namespace recovery_model {

namespace {

// Builds one schedule. mt19937_64 is the same everywhere, and every draw
// goes through Below and Chance, so a seed means one schedule on every
// platform.
class Generator {
 public:
  Generator(uint64_t seed, const Profile& profile) : m_random(seed), m_profile(profile) {}

  // Good for one call per Generator, since the steps are moved out at the end. The first kTypes
  // ids are the anchors: they are subscribed first and Cancel, Churn and the burst closing all
  // pass them over, so the model never runs empty.
  std::vector<Step> Run() {
    for (LONG id = 0; id < kTypes; ++id) Subscribe(id, FieldOf(id), false);
    m_nextId = kTypes;
    while (m_steps.size() < m_profile.steps) {
      // Closings take precedence over new choices, and each call emits at most one step, so the
      // length is tested again after each of them.
      if (CloseDueFault() || CloseDueBigBurst()) continue;
      Choose();
    }
    m_steps.resize(m_profile.steps);  // a burst may have gone past the end
    return std::move(m_steps);
  }

 private:
  // An open fault: the step that ends it, when it is due, and how long the
  // fault is held at least.
  struct Open {
    Op close;
    size_t due;
    uint32_t ms;
  };

  // A range of zero gives 0 and uses up no draw. Adding, dropping or reordering draws anywhere in
  // this class changes the schedule that a seed stands for.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : m_random() % n; }
  // The top 53 bits scaled by 2^-53 give a double from 0 up to but not including 1, so a p of 0
  // never hits and a p of 1 always does.
  bool Chance(double p) { return static_cast<double>(m_random() >> 11) * 0x1p-53 < p; }

  // The one way a step enters the schedule. It keeps the cancelled list, the recent ring, the
  // model and the steps in agreement, so nothing should push to m_steps directly.
  void Emit(const Step& step) {
    if (step.op == Op::kCancel) m_cancelled.push_back(step.id);
    if (step.op == Op::kSubscribe || step.op == Op::kCancel) {
      // The ring has 12 slots, so the 13th entry overwrites the first. A key touched several times
      // fills several slots and is picked that much more often.
      m_recent[m_recentNext++ % m_recent.size()] = step.id;
    }
    Apply(step, &m_model);
    m_steps.push_back(step);
  }
  void Subscribe(LONG id, LONG type, bool big) {
    Step step;
    step.op = Op::kSubscribe;
    step.id = id;
    step.type = type;
    // Each subscription gets a fresh generation, even under an id used before, which is what tells
    // a key's successive requests apart.
    step.generation = m_nextGeneration++;
    step.big = big;
    Emit(step);
  }
  LONG AnyType() { return 1 + static_cast<LONG>(Below(kTypes)); }
  // Any type but `type`.
  LONG OtherType(LONG type) { return 1 + (type - 1 + 1 + static_cast<LONG>(Below(kTypes - 1))) % kTypes; }
  void Simple(Op op, uint32_t ms = 0, uint32_t count = 0) {
    Step step;
    step.op = op;
    step.ms = ms;
    step.count = count;
    Emit(step);
  }

  void SubscribeNew(bool big = false) {
    // At the limit a cancellation takes the place of the subscription, so the call still yields
    // one step.
    if (m_model.size() >= kMaxLive) return Cancel();
    Subscribe(m_nextId++, AnyType(), big);
  }
  // Half the time a key touched lately, so that one key's requests follow
  // each other closely (and meet the flushes, failed or not, in between).
  template <class Wanted>
  bool PickRecent(Wanted wanted, LONG* id) {
    if (!Chance(0.5)) return false;
    std::vector<LONG> candidates;
    for (const LONG recent : m_recent) {
      // Slots not yet used hold -1 and are skipped.
      if (recent >= 0 && wanted(recent)) candidates.push_back(recent);
    }
    if (candidates.empty()) return false;
    *id = candidates[static_cast<size_t>(Below(candidates.size()))];
    return true;
  }
  void Resubscribe() {
    LONG id = 0;
    if (!PickRecent([this](LONG r) { return m_model.count(r) != 0; }, &id)) {
      // Otherwise any live key will do, anchors included.
      id = std::next(m_model.begin(), static_cast<ptrdiff_t>(Below(m_model.size())))->first;
    }
    const Subscription& now = m_model.at(id);
    // The big flag is carried over so that the closing of the burst still finds the key.
    Subscribe(id, OtherType(now.type), now.big);
  }
  void Cancel() {
    // With nothing but anchors live there is nothing to cancel, so a short pump fills the step.
    if (m_model.size() <= static_cast<size_t>(kTypes)) return Simple(Op::kPump, 1);
    Step step;
    step.op = Op::kCancel;
    if (!PickRecent([this](LONG r) { return !IsAnchor(r) && m_model.count(r) != 0; }, &step.id)) {
      // Skipping kTypes entries skips the anchors, which relies on the model iterating in id order
      // and on the anchors having the lowest ids.
      step.id = std::next(m_model.begin(), static_cast<ptrdiff_t>(kTypes + Below(m_model.size() - kTypes)))->first;
    }
    Emit(step);
  }
  void SubscribeAgain() {
    if (m_cancelled.empty() || m_model.size() >= kMaxLive) return SubscribeNew();
    size_t at = static_cast<size_t>(Below(m_cancelled.size()));
    LONG recent = 0;
    if (PickRecent([this](LONG r) { return m_model.count(r) == 0; }, &recent)) {
      // A recent key that is not live was last cancelled, so Emit has put it in the list and the
      // search finds it.
      at = static_cast<size_t>(std::find(m_cancelled.begin(), m_cancelled.end(), recent) - m_cancelled.begin());
    }
    const LONG id = m_cancelled[at];
    // The order of the list carries no meaning, so the last entry fills the gap.
    m_cancelled[at] = m_cancelled.back();
    m_cancelled.pop_back();
    Subscribe(id, AnyType(), false);
  }

  bool Has(Fault fault) const { return (m_profile.faults & fault) != 0; }
  // One key's requests in quick succession, with flushes between them.
  void Churn() {
    LONG id = 0;
    if (!PickRecent([](LONG) { return true; }, &id)) id = kTypes + static_cast<LONG>(Below(m_nextId - kTypes));
    const size_t n = 3 + static_cast<size_t>(Below(6));
    for (size_t i = 0; i < n; ++i) {
      // For a live key that is no anchor, one pass in four flushes, one in four cancels and two in
      // four change the type. A key that is not live is subscribed in three passes out of four.
      const uint64_t what = Below(4);
      // Looked up afresh on each pass, because the step before may have removed the entry.
      const auto live = m_model.find(id);
      if (what == 0) {
        Simple(Op::kFlushHere);
      } else if (what == 1 && live != m_model.end() && !IsAnchor(id)) {
        Step step;
        step.op = Op::kCancel;
        step.id = id;
        Emit(step);
      } else if (live != m_model.end()) {
        Subscribe(id, OtherType(live->second.type), live->second.big);
      } else {
        std::erase(m_cancelled, id);
        Subscribe(id, AnyType(), false);
      }
    }
  }

  bool IsOpen(Op close) const {
    return std::any_of(m_open.begin(), m_open.end(), [close](const Open& o) { return o.close == close; });
  }
  // Kill and stop both end in a restart and a hang ends in a resume, so these two closing ops
  // cover the faults of the daemon process. Choose opens no second one meanwhile.
  bool ProcessFaultOpen() const { return IsOpen(Op::kRestart) || IsOpen(Op::kResume); }
  // A hang or stall is held past the loss bound more often than not; a
  // shorter one may end before the client notices.
  uint32_t SilenceMs() {
    // With a loss bound of 1000 this gives 1100 ms six times in ten, and otherwise 0 to 499 ms.
    return Chance(0.6) ? m_profile.lossBoundMs + 100 : static_cast<uint32_t>(Below(m_profile.lossBoundMs / 2));
  }
  void OpenFault(Op op, Op close, size_t within, uint32_t ms) {
    Simple(op);
    // The size is read after the opening step is in. With within at 40 the closing falls due once
    // 1 to 40 further steps exist. The hold time travels on the closing step, not on the opening
    // one.
    m_open.push_back({close, m_steps.size() + 1 + static_cast<size_t>(Below(within)), ms});
  }
  bool CloseDueFault() {
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
      if (it->due > m_steps.size()) continue;
      // Copied first, because the erase ends the life of the element.
      const Open open = *it;
      m_open.erase(it);
      Simple(open.close, open.ms);
      return true;
    }
    return false;
  }

  void OpenBigBurst() {
    for (size_t i = 0; i < kBigKeys; ++i) SubscribeNew(true);
    // Due 50 to 299 steps after the burst.
    m_bigDue = m_steps.size() + 50 + static_cast<size_t>(Below(250));
    m_bigOpen = true;
  }
  // When the burst is due, its keys are cancelled one a step.
  bool CloseDueBigBurst() {
    if (!m_bigOpen || m_bigDue > m_steps.size()) return false;
    for (const auto& [id, subscription] : m_model) {
      if (subscription.big && !IsAnchor(id)) {
        Step step;
        step.op = Op::kCancel;
        step.id = id;
        Emit(step);
        // Emit has just erased this entry from the model, so the loop must not advance from it.
        return true;
      }
    }
    // Reached once no big key is left, which lets another burst open.
    m_bigOpen = false;
    return false;
  }

  void Choose() {
    const bool process = !ProcessFaultOpen();
    // A weight of 0 switches a choice off. The lambdas draw when called, so building the table
    // uses up no random numbers.
    const struct {
      double weight;
      std::function<void()> make;
    } choices[] = {
        {20, [this] { SubscribeNew(); }},
        {22, [this] { Resubscribe(); }},
        {16, [this] { Cancel(); }},
        {6, [this] { SubscribeAgain(); }},
        {1.5,
         [this] {
           const size_t n = 5 + static_cast<size_t>(Below(36));
           for (size_t i = 0; i < n; ++i) SubscribeNew();
         }},
        {3, [this] { Churn(); }},
        {6, [this] { Simple(Op::kFlushElsewhere, 0, 1 + static_cast<uint32_t>(Below(3))); }},
        {2, [this] { Simple(Op::kFlushHere); }},
        {14, [this] { Simple(Op::kPump, static_cast<uint32_t>(Below(4))); }},
        {process && Has(kFaultKill) ? 0.5 : 0,
         [this] { OpenFault(Op::kKill, Op::kRestart, 40, static_cast<uint32_t>(Below(150))); }},
        {process && Has(kFaultStop) ? 0.25 : 0,
         [this] { OpenFault(Op::kStop, Op::kRestart, 40, static_cast<uint32_t>(Below(150))); }},
        {process && Has(kFaultHang) ? 0.6 : 0, [this] { OpenFault(Op::kSuspend, Op::kResume, 40, SilenceMs()); }},
        {Has(kFaultDrop) ? 0.6 : 0, [this] { Simple(Op::kDrop); }},
        // Only while a daemon can answer: the step waits for the next connection.
        {Has(kFaultDrop) && process && !IsOpen(Op::kUnstall) ? 0.4 : 0, [this] { Simple(Op::kDropAtHello); }},
        {Has(kFaultBuild) && !IsOpen(Op::kSoundBuilds) ? 0.8 : 0,
         [this] {
           OpenFault(Op::kFlakyBuilds, Op::kSoundBuilds, 60, static_cast<uint32_t>(Below(100)));
           // The opening step is still the last one, so its count can be filled in here. Apply
           // ignores count, so the model is not affected.
           m_steps.back().count = static_cast<uint32_t>(m_random());
         }},
        {Has(kFaultStall) && !IsOpen(Op::kUnstall) ? 0.6 : 0,
         [this] { OpenFault(Op::kStall, Op::kUnstall, 40, SilenceMs()); }},
        {Has(kFaultRefuse) && !IsOpen(Op::kAccept) ? 0.8 : 0,
         [this] { OpenFault(Op::kRefuse, Op::kAccept, 60, static_cast<uint32_t>(Below(200))); }},
        {Has(kFaultBig) && !m_bigOpen ? 0.1 : 0, [this] { OpenBigBurst(); }},
    };
    double total = 0;
    for (const auto& c : choices) total += c.weight;
    // Walks the weights: at 45 it passes 20 (25 left) and 22 (3 left), then stops at Cancel, as 3
    // is below 16.
    double at = static_cast<double>(m_random() >> 11) * 0x1p-53 * total;
    for (const auto& c : choices) {
      if (at < c.weight) return c.make();
      at -= c.weight;
    }
    // Reached if rounding in the subtractions carries the value past the last weight.
    choices[0].make();
  }

  std::mt19937_64 m_random;
  const Profile m_profile;
  Model m_model;
  std::vector<LONG> m_cancelled;  // ids subscribed once and not live now
  std::array<LONG, 12> m_recent = [] {
    std::array<LONG, 12> none;
    none.fill(-1);
    return none;
  }();  // ids subscribed or cancelled lately
  size_t m_recentNext = 0;
  LONG m_nextId = 0;
  uint32_t m_nextGeneration = 1;
  std::vector<Step> m_steps;
  std::vector<Open> m_open;  // at most one of each closing op
  bool m_bigOpen = false;
  size_t m_bigDue = 0;
};

}  // namespace

std::vector<Step> Generate(uint64_t seed, const Profile& profile) { return Generator(seed, profile).Run(); }

namespace {

// Shared by ParseFaults and FaultNames; its order is the order in which names are printed.
constexpr struct {
  Fault fault;
  const char* name;
} kFaultNames[] = {{kFaultKill, "kill"},   {kFaultStop, "stop"},     {kFaultHang, "hang"}, {kFaultDrop, "drop"},
                   {kFaultStall, "stall"}, {kFaultRefuse, "refuse"}, {kFaultBig, "big"},   {kFaultBuild, "build"}};

}  // namespace

// Items apply from left to right, so "all,-big" is everything but big. An unknown or empty item,
// as in "kill,,drop", returns false and leaves the caller's set untouched. Empty text succeeds and
// gives the empty set.
bool ParseFaults(const std::string& text, unsigned* faults) {
  // A list that begins with a removal takes from the given set; one that
  // begins with a name builds a set of its own.
  unsigned result = !text.empty() && text[0] == '-' ? *faults : 0;
  size_t at = 0;
  while (at < text.size()) {
    // Without a further comma the item runs to the end of the text, and the next start lies past
    // it, which ends the loop.
    const size_t comma = std::min(text.find(',', at), text.size());
    std::string name = text.substr(at, comma - at);
    at = comma + 1;
    const bool without = !name.empty() && name[0] == '-';
    if (without) name.erase(0, 1);
    unsigned bits = name == "all" ? unsigned{kAllFaults} : 0u;
    for (const auto& f : kFaultNames) {
      if (name == f.name) bits = f.fault;
    }
    if (bits == 0) return false;
    result = without ? result & ~bits : result | bits;
  }
  *faults = result;
  return true;
}

std::string FaultNames(unsigned faults) {
  std::string names;
  for (const auto& f : kFaultNames) {
    if ((faults & f.fault) != 0) names += (names.empty() ? "" : ",") + std::string(f.name);
  }
  return names.empty() ? "none" : names;
}

// A subscription under a live id replaces the old one. Faults, flushes and pumps leave the model
// as it is: they do not change what should be subscribed.
void Apply(const Step& step, Model* model) {
  if (step.op == Op::kSubscribe) {
    (*model)[step.id] = Subscription{step.type, step.generation, step.big};
  } else if (step.op == Op::kCancel) {
    model->erase(step.id);
  }
}

// The caller owns the result and must release it with VariantClear. Small parameters alternate in
// kind: generation 13 is the integer 13, while generation 12 of id 7 is the string "k7.g12:".
VARIANT ParamsOf(LONG id, uint32_t generation, bool big) {
  VARIANT params;
  VariantInit(&params);
  if (!big && generation % 2 == 1) {
    params.vt = VT_I4;
    params.lVal = static_cast<LONG>(generation);
    return params;
  }
  std::wstring text = (big ? L"g" : L"k" + std::to_wstring(id) + L".g") + std::to_wstring(generation) + L":";
  // Pads to the full size with a letter set by the generation: 28 % 26 is 2, so generation 28 is
  // "g28:" followed by c's.
  if (big) text.resize(kBigChars, static_cast<wchar_t>(L'a' + generation % 26));
  params.vt = VT_BSTR;
  params.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return params;
}

// Gives "i13" for the integer 13 and "s7:k7.g12:" for that string. Large strings are cut to 24
// characters, which still hold the generation, and the length in front shows whether the whole
// text arrived.
std::string ParamsTag(const VARIANT& params) {
  if (params.vt == VT_I4) return "i" + std::to_string(params.lVal);
  if (params.vt == VT_BSTR) {
    const UINT length = SysStringLen(params.bstrVal);
    std::string tag = "s" + std::to_string(length) + ":";
    for (UINT i = 0; i < length && i < 24; ++i) tag.push_back(static_cast<char>(params.bstrVal[i]));
    return tag;
  }
  return "vt" + std::to_string(params.vt);
}

// Builds the real parameters and tags those, so the expected tag follows any change in ParamsOf.
std::string ParamsTag(LONG id, const Subscription& subscription) {
  VARIANT params = ParamsOf(id, subscription.generation, subscription.big);
  std::string tag = ParamsTag(params);
  VariantClear(&params);
  return tag;
}

// A new Op needs a case here, since line has no initial value. The casts to long match %ld however
// LONG is defined.
std::string Describe(const Step& s) {
  char line[160];
  switch (s.op) {
    case Op::kSubscribe:
      std::snprintf(line, sizeof line, "subscribe #%ld under type %ld, generation %u%s", static_cast<long>(s.id),
                    static_cast<long>(s.type), s.generation, s.big ? " (large parameters)" : "");
      break;
    case Op::kCancel:
      std::snprintf(line, sizeof line, "cancel #%ld", static_cast<long>(s.id));
      break;
    case Op::kFlushElsewhere:
      std::snprintf(line, sizeof line, "SendRequestThread x%u on the helper thread", s.count);
      break;
    case Op::kFlushHere:
      std::snprintf(line, sizeof line, "SendRequestThread on the window thread");
      break;
    case Op::kPump:
      std::snprintf(line, sizeof line, "pump messages for %u ms", s.ms);
      break;
    case Op::kKill:
      std::snprintf(line, sizeof line, "FAULT kill the daemon");
      break;
    case Op::kStop:
      std::snprintf(line, sizeof line, "FAULT stop the daemon in order");
      break;
    case Op::kRestart:
      std::snprintf(line, sizeof line, "FAULT END start a new daemon (down >= %u ms)", s.ms);
      break;
    case Op::kSuspend:
      std::snprintf(line, sizeof line, "FAULT hang the daemon (SIGSTOP)");
      break;
    case Op::kResume:
      std::snprintf(line, sizeof line, "FAULT END let it go on (hung >= %u ms)", s.ms);
      break;
    case Op::kDrop:
      std::snprintf(line, sizeof line, "FAULT drop every connection at the proxy");
      break;
    case Op::kDropAtHello:
      std::snprintf(line, sizeof line, "FAULT drop every connection, and the next one as soon as it is up");
      break;
    case Op::kFlakyBuilds:
      std::snprintf(line, sizeof line, "FAULT batch builds fail now and then (draws from %u)", s.count);
      break;
    case Op::kSoundBuilds:
      std::snprintf(line, sizeof line, "FAULT END batch builds succeed again (flaky >= %u ms)", s.ms);
      break;
    case Op::kStall:
      std::snprintf(line, sizeof line, "FAULT stall the proxy");
      break;
    case Op::kUnstall:
      std::snprintf(line, sizeof line, "FAULT END unstall it (stalled >= %u ms)", s.ms);
      break;
    case Op::kRefuse:
      std::snprintf(line, sizeof line, "FAULT refuse GetData/CancelTopics sends while connected");
      break;
    case Op::kAccept:
      std::snprintf(line, sizeof line, "FAULT END accept them again (refused >= %u ms)", s.ms);
      break;
  }
  return line;
}

}  // namespace recovery_model
