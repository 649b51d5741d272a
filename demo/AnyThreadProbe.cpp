/*
 * Exercises the batcher from a background thread and sorts each outcome into atomic counters that
 * other threads can read while it runs. Each pass of Run fetches one key, taken in rotation, then
 * sends an echo and a note. Replies are checked for type and content before they count as good,
 * and an exception ends the loop and sets a flag.
 */
#include "AnyThreadProbe.h"

#include <oleauto.h>
#include <atlbase.h>

#include <chrono>
#include <cstring>
#include <cwchar>

#include "UpdatedDataReply.h"

namespace ovlen_demo {

AnyThreadProbe::AnyThreadProbe(COvlenFunctionBatcher& batcher, std::vector<Topic> keys)
    : m_batcher(batcher), m_keys(std::move(keys)), m_thread([this] { Run(); }) {}

void AnyThreadProbe::Stop() {
  // A second call is harmless: after the first join the thread is no longer joinable.
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
}

void AnyThreadProbe::Run() {
  try {
    size_t next = 0;
    while (!m_stop.load()) {
      if (!m_keys.empty()) {
        // With three keys, next values 0, 1, 2, 3 pick keys 0, 1, 2, 0. Without keys next stays 0.
        ProbeKey(m_keys[next % m_keys.size()]);
        ++next;
      }
      Echo(static_cast<LONG>(next));
      // The pause is cut into ten slices so that Stop waits for about one slice, plus any call in
      // progress.
      for (int i = 0; i < 10 && !m_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (...) {
    // An exception leaving a thread function would terminate the process.
    failedWithException.store(true);
  }
}

void AnyThreadProbe::ProbeKey(const Topic& topic) {
  CComVariant reply;
  m_batcher.GetUpdatedDataPerId(topic.type, topic.key, reply);
  ++perIdCalls;
  if (reply.vt == VT_EMPTY) {
    ++perIdUnknown;
    return;
  }
  if (reply.vt != (VT_ARRAY | VT_VARIANT) || reply.parray == nullptr) {
    ++perIdBad;
    return;
  }
  const auto entry = ReadFirstKeyAndSequence(reply.parray);
  if (!entry || entry->key != topic.key) {
    ++perIdBad;
  } else if (entry->sequence > 0) {
    // A matching entry with sequence 0 adds to perIdCalls alone.
    ++perIdWithData;
  }
}

void AnyThreadProbe::Echo(LONG n) {
  const TALQ::EFunctionType type = m_keys.empty() ? TALQ::FUNCTION_TYPE_NONE : m_keys.front().type;
  wchar_t echoName[sizeof(kEchoName) / sizeof(wchar_t)];
  std::memcpy(echoName, kEchoName, sizeof(kEchoName));
  CComVariant payload(L"probe");
  CComVariant reply;
  m_batcher.SendMessageSync(type, echoName, payload, reply);
  // The daemon echoes the envelope: {VT_I4 type, payload}. A failed send
  // leaves the reply empty.
  if (reply.vt == VT_EMPTY) {
    ++echoUnanswered;
  } else {
    bool ok = false;
    if (reply.vt == (VT_ARRAY | VT_VARIANT) && reply.parray != nullptr) {
      LONG i = 1;
      CComVariant echoed;
      ok = SUCCEEDED(SafeArrayGetElement(reply.parray, &i, &echoed)) && echoed.vt == VT_BSTR &&
           std::wcscmp(echoed.bstrVal, L"probe") == 0;
    }
    ++(ok ? echoOk : echoBad);
  }

  wchar_t noteName[sizeof(kNoteName) / sizeof(wchar_t)];
  std::memcpy(noteName, kNoteName, sizeof(kNoteName));
  CComVariant note(n);
  m_batcher.SendMessageAsync(type, noteName, note);
  ++notesSent;
}

}  // namespace ovlen_demo
