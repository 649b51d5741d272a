// The data service rules a daemon is checked against: "GetData" with its
// notice and fetch, "GetDataByID", "CancelTopics" and "GetMirqStatus", over a
// raw peer that speaks the protocol's batches and envelopes.
#include <unistd.h>

#include <set>
#include <thread>

#include "Kit.h"
#include "ole/OleOwners.h"
#include "protocol/Batches.h"
#include "protocol/DataReply.h"
#include "protocol/Messages.h"
#include "trace/Describe.h"

namespace ovlen::conformance {

namespace {

using Kind = wire::Message::Kind;
using Method = wire::Method;

// --- the data service

constexpr LONG kType = 1;

// Packs three fields into one key: the type in the top 4 bits, the low 28 bits of the process id
// below it, and the id in the low 32 bits. With process id 0x10E1, type 1 and id 7 give
// 0x100010E100000007. The process id keeps runs in different processes from sharing keys, as long
// as those 28 bits differ. A type above 15 would lose its high bits in the shift.
uint64_t Key(LONG type, uint32_t id) {
  return (uint64_t(uint32_t(type)) << 60) | (uint64_t(uint32_t(::getpid()) & 0x0FFFFFFFu) << 32) | id;
}

// Builds a vector of two variants: cell 0 is the type as VT_I4, cell 1 a copy of the payload, so
// the caller keeps ownership of what it passed. If the array can't be created, the envelope comes
// back as it was constructed.
ole::Variant Envelope(LONG type, const VARIANT& payload) {
  ole::Variant envelope;
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  if (array == nullptr) return envelope;
  // The array is attached before its cells are opened, so the early return below hands it back
  // inside the envelope and doesn't drop the only pointer to it.
  envelope.get()->vt = VT_ARRAY | VT_VARIANT;
  envelope.get()->parray = array;
  const ole::ArrayData<VARIANT> cells(array);
  if (!cells.ok()) return envelope;
  cells[0].vt = VT_I4;
  cells[0].lVal = type;
  VariantCopy(&cells[1], const_cast<VARIANT*>(&payload));
  return envelope;
}

// A "GetData" of `keys` (of the type each key carries in its top bits),
// appended to *frames.
bool AppendGetData(const std::vector<uint64_t>& keys, std::string* frames) {
  protocol::GetDataWriter writer(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    VARIANT params;
    params.vt = VT_BSTR;
    params.bstrVal = SysAllocString(L"ovlen-conformance");
    // The entry's index in the batch is its position in `keys`, and its type is read back from the
    // key by undoing the shift in Key, so one batch can mix types. The string is freed right
    // after, so `params` is good only for the duration of this call.
    writer.Put(static_cast<LONG>(i), static_cast<LONG>(keys[i] >> 60), keys[i], params);
    VariantClear(&params);
  }
  ole::Variant batch;
  // Appends and does not replace, so a caller can gather several batches in one string and send
  // them in a single write, as Order does.
  return writer.Finish(batch.get()) && SUCCEEDED(wire::AppendSend(protocol::kGetData, batch.value(), frames));
}

// The counterpart of AppendGetData: one entry per key, indexed by position, appended as one more
// send to whatever `frames` already holds.
bool AppendCancel(const std::vector<uint64_t>& keys, std::string* frames) {
  protocol::CancelTopicsWriter writer(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) writer.Put(static_cast<LONG>(i), keys[i], false);
  ole::Variant batch;
  return writer.Finish(batch.get()) && SUCCEEDED(wire::AppendSend(protocol::kCancelTopics, batch.value(), frames));
}

// Sends the keys as a single batch in its own write. False means that either the batch could not
// be built or SendBytes did not succeed.
bool SendGetData(RawPeer& peer, const std::vector<uint64_t>& keys) {
  std::string frame;
  return AppendGetData(keys, &frame) && peer.SendBytes(frame);
}

bool SendCancel(RawPeer& peer, const std::vector<uint64_t>& keys) {
  std::string frame;
  return AppendCancel(keys, &frame) && peer.SendBytes(frame);
}

// A callback `name` (first = our service); "" or what was seen instead.
std::string WaitCallback(Kit& kit, RawPeer& peer, const wchar_t* name, wire::Message* out) {
  // The deadline is fixed once, so callbacks of other names that arrive meanwhile use up the time
  // and don't extend it.
  const auto deadline = Clock::now() + kit.settings().timeout;
  std::string seenText;
  while (Clock::now() < deadline) {
    Seen seen = ReadSkipping(peer, std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (seen.read != RawPeer::Read::kFrame) return "saw " + seen.Describe();
    // Only a callback with the wanted name can end the wait well. `*out` is written in that case
    // alone, so callers must look at the returned text before using it.
    if (seen.decoded && seen.message.method == Method::kCallback && seen.message.name == name) {
      if (seen.message.first != kit.settings().service) {
        return "a callback whose first is not the service: " + seen.Describe();
      }
      *out = std::move(seen.message);
      return "";
    }
    // A callback of another name goes round the loop again. Anything else, such as a response or a
    // frame that didn't decode, ends the wait at once and is described to the caller.
    if (!(seen.decoded && seen.message.method == Method::kCallback)) return "saw " + seen.Describe();
  }
  return "none within the timeout";
}

// Calls `name` with `payload`; the response, skipping callbacks.
Seen Response(Kit& kit, RawPeer& peer, uint32_t id);

// Takes a fresh message id and waits for the answer that carries it. Callbacks arriving before
// that answer are dropped, so a rule that needs a notice must wait for it before calling.
Seen Call(Kit& kit, RawPeer& peer, const wchar_t* name, const VARIANT& payload) {
  const uint32_t id = kit.nextMsgid++;
  std::string frame;
  wire::AppendCall(id, name, payload, &frame);
  peer.SendBytes(frame);
  return Response(kit, peer, id);
}

// The response to `id`, skipping callbacks.
Seen Response(Kit& kit, RawPeer& peer, uint32_t id) {
  const auto deadline = Clock::now() + kit.settings().timeout;
  for (;;) {
    // The remaining time can turn negative between two reads; the clamp below makes that a read
    // with no wait.
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    Seen seen = ReadSkipping(peer, left < Millis(0) ? Millis(0) : left, true);
    // Frames that don't answer `id` are passed over, including responses to other ids. The result
    // may still be a failed read, or an unrelated frame once the deadline has passed, so callers
    // have to check it.
    if (seen.read != RawPeer::Read::kFrame || seen.IsResponse(id) || Clock::now() > deadline) return seen;
  }
}

ole::Variant I4(LONG v) {
  ole::Variant value;
  value.get()->vt = VT_I4;
  value.get()->lVal = v;
  return value;
}
// Keys travel as VT_UI8, because they use all 64 bits.
ole::Variant UI8(ULONGLONG v) {
  ole::Variant value;
  value.get()->vt = VT_UI8;
  value.get()->ullVal = v;
  return value;
}

// The data reply's layout: "" when `reply` is one, its entries' keys among
// `keys`; else why not.
std::string CheckReply(const VARIANT& reply, const std::set<uint64_t>& keys, std::vector<protocol::DataEntry>* out) {
  // The variant's type must be checked before `parray` is touched, since that union member means
  // nothing for other types.
  if (reply.vt != (VT_ARRAY | VT_VARIANT)) return "the reply is " + trace::DescribeVariant(reply);
  std::vector<protocol::DataEntry> entries;
  LONG columns = -1;
  // The upper bound is inclusive, hence the + 1: four columns counted from 0 have upper bound 3.
  // The number of dimensions is tested first, and the entries are read only once the shape fits.
  if (SafeArrayGetDim(reply.parray) != 2 || FAILED(SafeArrayGetUBound(reply.parray, 1, &columns)) ||
      columns + 1 != protocol::kReplyColumns || !protocol::ReadDataReply(reply.parray, &entries)) {
    return "not columns (key VT_UI8, value VT_R8, sequence VT_UI8, time VT_UI8) x entries: " +
           trace::DescribeVariant(reply);
  }
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch()).count());
  for (const auto& e : entries) {
    // This catches entries that should not be there, not ones that are absent: a reply with no
    // entries passes, and callers that need some must check for themselves.
    if (keys.count(e.key) == 0) return "an entry of a key not asked for: " + std::to_string(e.key);
    // 600000000 microseconds are 10 minutes. The margin is added on both sides and never
    // subtracted, so the unsigned values can't wrap below zero; a time of 0 gives 600000000 < now
    // and is reported. Entries of sequence 0 are exempt from the time check.
    if (e.sequence > 0 && (e.micros + 600000000ull < now || e.micros > now + 600000000ull)) {
      return "an update time " + std::to_string(e.micros) + " us, not within 10 minutes of now";
    }
  }
  *out = std::move(entries);
  return "";
}

Outcome GetData(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  const std::vector<uint64_t> keys = {Key(kType, 1), Key(kType, 2), Key(kType, 3)};
  if (!SendGetData(*peer, keys)) return Fail("the batch could not be made");
  wire::Message notice;
  // The notice has to be awaited before the fetch, because Call throws away callbacks while it
  // looks for its response.
  const std::string missing = WaitCallback(kit, *peer, protocol::kDataReady, &notice);
  if (!missing.empty()) return Fail("after \"GetData\" of 3 keys, expected a \"DataReady\" notice: " + missing);
  if (notice.payload.value().vt != VT_I4 || notice.payload.value().lVal != kType) {
    return Fail("\"DataReady\" carries " + trace::DescribeVariant(notice.payload.value()) + ", want VT_I4 1");
  }
  const Seen seen = Call(kit, *peer, protocol::kGetUpdatedData, Envelope(kType, I4(0).value()).value());
  if (!seen.decoded || seen.message.kind != Kind::kResponse || seen.message.error) return Fail("GetUpdatedData: " + seen.Describe());
  if (seen.message.hresult != S_OK) return Fail("GetUpdatedData after a notice: " + seen.Describe());
  std::vector<protocol::DataEntry> entries;
  const std::string bad = CheckReply(seen.message.payload.value(), {keys.begin(), keys.end()}, &entries);
  if (!bad.empty()) return Fail("GetUpdatedData: " + bad);
  // CheckReply accepts an empty reply, but a notice followed by S_OK must bring at least one
  // entry. Not all three keys need to have one yet.
  if (entries.empty()) return Fail("GetUpdatedData after a notice: no entries");
  for (const auto& e : entries) {
    // Sequence 0 passes CheckReply and is fine in GetDataByID, but a fetch after a notice must
    // carry real updates.
    if (e.sequence == 0) return Fail("GetUpdatedData: an entry of sequence 0");
  }
  return Pass("\"DataReady\" VT_I4 1, then GetUpdatedData S_OK with " + std::to_string(entries.size()) +
              " entries of 4 columns");
}

Outcome GetDataByID(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  const uint64_t key = Key(kType, 7);
  if (!SendGetData(*peer, {key})) return Fail("the batch could not be made");
  // Calls and sends are handled in the order they came: the call sees the
  // subscription.
  const Seen known = Call(kit, *peer, protocol::kGetDataByID, Envelope(kType, UI8(key).value()).value());
  if (!known.decoded || known.message.kind != Kind::kResponse || known.message.error || known.message.hresult != S_OK) {
    return Fail("a subscribed key: " + known.Describe());
  }
  std::vector<protocol::DataEntry> entries;
  const std::string bad = CheckReply(known.message.payload.value(), {key}, &entries);
  // `bad` is empty when the layout is right and only the count is wrong, so the whole response is
  // described as well.
  if (!bad.empty() || entries.size() != 1) return Fail("a subscribed key: want one entry; " + bad + " " + known.Describe());
  // Id 999 is used by no other rule here: the single ids stay below 22 and Order starts at 1000.
  // The key is therefore unknown even if earlier subscriptions from this process were still held.
  const Seen unknown = Call(kit, *peer, protocol::kGetDataByID, Envelope(kType, UI8(Key(kType, 999)).value()).value());
  if (!unknown.decoded || unknown.message.error || unknown.message.hresult != S_FALSE ||
      unknown.message.payload.value().vt != VT_EMPTY) {
    return Fail("a key never subscribed: want S_FALSE and VT_EMPTY, saw " + unknown.Describe());
  }
  return Pass("a subscribed key: S_OK and one entry; an unknown one: S_FALSE and VT_EMPTY");
}

Outcome CancelTopics(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  // Two keys in one subscription, of which only one is cancelled, show that the cancellation is
  // limited to its own key.
  const uint64_t kept = Key(kType, 11), cancelled = Key(kType, 12);
  if (!SendGetData(*peer, {kept, cancelled}) || !SendCancel(*peer, {cancelled})) return Fail("a batch could not be made");
  // Updates made before the cancellation may still be pending once; after a
  // fetch and a pause, none of the cancelled key may come.
  Call(kit, *peer, protocol::kGetUpdatedData, Envelope(kType, I4(0).value()).value());
  std::this_thread::sleep_for(Millis(300));
  const Seen later = Call(kit, *peer, protocol::kGetUpdatedData, Envelope(kType, I4(0).value()).value());
  if (!later.decoded || later.message.error) return Fail("GetUpdatedData: " + later.Describe());
  // Both outcomes are accepted: S_OK with entries, or S_FALSE when there is nothing to fetch. Only
  // S_OK has a reply to check.
  if (later.message.hresult == S_OK) {
    std::vector<protocol::DataEntry> entries;
    // Only the kept key is allowed here, so an entry of the cancelled one is reported as a key not
    // asked for.
    const std::string bad = CheckReply(later.message.payload.value(), {kept}, &entries);
    if (!bad.empty()) return Fail("after CancelTopics: " + bad);
  } else if (later.message.hresult != S_FALSE) {
    return Fail("GetUpdatedData: " + later.Describe());
  }
  // Asks for the cancelled key directly too, since the fetch above would also look right if that
  // key merely had no new update.
  const Seen byId = Call(kit, *peer, protocol::kGetDataByID, Envelope(kType, UI8(cancelled).value()).value());
  if (!byId.decoded || byId.message.error || byId.message.hresult != S_FALSE) {
    return Fail("GetDataByID of a cancelled key: want S_FALSE, saw " + byId.Describe());
  }
  return Pass("a cancelled key gets no more entries and GetDataByID S_FALSE; the other goes on");
}

// Every function type gets its notice: one key of each of the types 0 to 15
// (the batcher's composed keys tell 16 apart). One notice per type is
// awaited, so none is fetched.
Outcome DataReadyPerType(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  // The type has 4 bits in the key, so 16 is the limit: type 16 would shift out entirely and give
  // the same key as type 0.
  constexpr LONG kTypes = 16;
  std::vector<uint64_t> keys;
  // The id is the same for every type, so these keys differ in their top 4 bits alone.
  for (LONG type = 0; type < kTypes; ++type) keys.push_back(Key(type, 21));
  if (!SendGetData(*peer, keys)) return Fail("the batch could not be made");
  std::set<LONG> waiting;
  for (LONG type = 0; type < kTypes; ++type) waiting.insert(type);
  const auto deadline = Clock::now() + kit.settings().timeout;
  while (!waiting.empty() && Clock::now() < deadline) {
    const Seen seen = ReadSkipping(*peer, std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    // A daemon may close a peer silent for its heartbeat misses meanwhile:
    // the types still waiting are what failed.
    if (seen.read != RawPeer::Read::kFrame) break;
    if (!seen.decoded || seen.message.method != Method::kCallback) return Fail("saw " + seen.Describe());
    if (seen.message.name != protocol::kDataReady) continue;
    const VARIANT& type = seen.message.payload.value();
    if (type.vt != VT_I4) return Fail("\"DataReady\" carries " + trace::DescribeVariant(type) + ", want VT_I4");
    // Erasing a type that is no longer in the set does nothing, so repeated notices are harmless
    // and notices may come in any order.
    waiting.erase(type.lVal);
  }
  if (!waiting.empty()) {
    std::string types;
    for (LONG type : waiting) types += (types.empty() ? "" : ", ") + std::to_string(type);
    return Fail("no \"DataReady\" within " + std::to_string(kit.settings().timeout.count()) + " ms for type " + types);
  }
  return Pass("a \"DataReady\" for each of the types 0 to 15");
}

// Sends and then a call in one write: the call is handled after the sends
// (docs/protocol.md 7.1), whether it asks the data service or the daemon
// gathers the sends for speed.
Outcome Order(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  constexpr uint32_t kTrials = 10, kSends = 50;
  for (uint32_t trial = 0; trial < kTrials; ++trial) {
    std::vector<uint64_t> keys;
    // Each trial has its own range of ids: trial 2 uses 1100 to 1149. No key is reused, so a call
    // can't succeed because of a subscription left from an earlier trial.
    for (uint32_t i = 0; i < kSends; ++i) keys.push_back(Key(kType, 1000 + trial * kSends + i));
    std::string frames;
    for (const uint64_t key : keys) {
      // One batch per key makes 50 separate sends in the write, where passing all keys at once
      // would make a single one.
      if (!AppendGetData({key}, &frames)) return Fail("the batch could not be made");
    }
    const uint32_t known = kit.nextMsgid++;
    // Asks for the last key because its send is the one directly before the call, so S_OK requires
    // that even the latest send has been handled.
    wire::AppendCall(known, protocol::kGetDataByID, Envelope(kType, UI8(keys.back()).value()).value(), &frames);
    if (!AppendCancel({keys.back()}, &frames)) return Fail("the batch could not be made");
    const uint32_t cancelled = kit.nextMsgid++;
    // The same question after the cancellation must turn from S_OK to S_FALSE, which shows that
    // the cancel took effect between the two calls.
    wire::AppendCall(cancelled, protocol::kGetDataByID, Envelope(kType, UI8(keys.back()).value()).value(), &frames);
    if (!peer->SendBytes(frames)) return Fail("the daemon closed the connection");
    const std::string label = "trial " + std::to_string(trial + 1) + ": ";
    // The responses are awaited in the order of the calls. If the second came first, this wait
    // would pass over it and the later wait would not find it.
    const Seen first = Response(kit, *peer, known);
    if (!first.IsResponse(known) || first.message.error || first.message.hresult != S_OK) {
      return Fail(label + std::to_string(kSends) + " \"GetData\" sends, then \"GetDataByID\" of the last key " +
                  "in the same write: want S_OK, saw " + first.Describe());
    }
    const Seen second = Response(kit, *peer, cancelled);
    if (!second.IsResponse(cancelled) || second.message.error || second.message.hresult != S_FALSE) {
      return Fail(label + "\"CancelTopics\" of that key, then \"GetDataByID\" in the same write: want S_FALSE, saw " +
                  second.Describe());
    }
    // Cancels the whole range, the last key for a second time, so that subscriptions don't pile up
    // over the trials.
    SendCancel(*peer, keys);
  }
  return Pass(std::to_string(kTrials) + " writes of " + std::to_string(kSends) +
              " sends and a call: each call saw the sends before it");
}

Outcome GetMirqStatus(Kit& kit) {
  std::string why;
  auto peer = kit.Greeted(&why);
  if (!peer) return Fail(why);
  std::string frame;
  // This is a send and not a call, so there is no message id to match: the answer is recognised by
  // the callback's name.
  wire::AppendSend(protocol::kGetMirqStatus, I4(protocol::kGetMirqStatusValue).value(), &frame);
  peer->SendBytes(frame);
  std::string codes;
  for (;;) {
    wire::Message status;
    // Each status gets a fresh timeout, so a run of pending ones can last longer in total than one
    // timeout.
    const std::string missing = WaitCallback(kit, *peer, protocol::kMirqStatus, &status);
    if (!missing.empty()) {
      if (!codes.empty()) return Fail("\"MirqStatus\" " + codes + ", then " + missing);
      return Fail("after \"GetMirqStatus\", expected a \"MirqStatus\" callback: " + missing);
    }
    if (status.payload.value().vt != VT_ERROR) {
      return Fail("\"MirqStatus\" carries " + trace::DescribeVariant(status.payload.value()) + ", want VT_ERROR");
    }
    // Collects the codes in the order they came, so that a failure after some pending ones shows
    // how far the exchange got.
    codes += (codes.empty() ? "" : ", ") + trace::DescribeVariant(status.payload.value());
    // Pending means that another status is to follow. The first other code, whatever it is, ends
    // the exchange and passes the rule.
    if (status.payload.value().scode != protocol::kMirqPending) break;
  }
  return Pass("\"MirqStatus\" " + codes);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The rule functions are local to this source, which makes an entry here the only way for
// them to be run.
const std::vector<Rule>& DataServiceRules() {
  static const std::vector<Rule> rules = {
      {"get-data", "GetData gets DataReady; GetUpdatedData answers columns x entries", GetData},
      {"get-data-by-id", "GetDataByID answers one entry, or S_FALSE for an unknown key", GetDataByID},
      {"cancel-topics", "CancelTopics ends a key's entries", CancelTopics},
      {"data-ready-per-type", "every function type (0 to 15) gets its DataReady", DataReadyPerType},
      {"order", "sends then a call in one write: the call sees the sends", Order},
      {"get-mirq-status", "GetMirqStatus gets MirqStatus callbacks (VT_ERROR)", GetMirqStatus},
  };
  return rules;
}

}  // namespace ovlen::conformance
