// The atom table and the messages registered in it.
#include "kernel/atoms.h"

#include <cwctype>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "ovlen_standin.h"

namespace ovlen::winapi {
namespace {

// Both adding and finding go through this folding, so names that differ only in case get one atom;
// a lookup that skipped it would miss.
std::wstring FoldCase(std::wstring_view name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return folded;
}

// The range for string atoms holds 16384 values; none is 0, which is left to mean failure or not
// found.
constexpr UINT kFirstAtom = 0xC000;
constexpr UINT kLastAtom = 0xFFFF;

struct AtomTable {
  std::mutex mu;
  std::map<std::wstring, ATOM, std::less<>> atoms;
  // Wider than ATOM on purpose: after 0xFFFF it reaches 0x10000, which marks the table as full,
  // where 16 bits would wrap to 0.
  UINT next = kFirstAtom;
};

AtomTable& Atoms() {
  static AtomTable* table = new AtomTable;  // never destroyed: used at exit
  return *table;
}

}  // namespace

ATOM AddAtom(std::wstring_view name) {
  std::wstring folded = FoldCase(name);
  AtomTable& table = Atoms();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.atoms.find(folded);
  // A repeated name gets its existing atom, even when the table is full.
  if (it != table.atoms.end()) return it->second;
  if (table.next > kLastAtom) return 0;
  const auto atom = static_cast<ATOM>(table.next++);
  table.atoms.emplace(std::move(folded), atom);
  return atom;
}

ATOM FindAtom(std::wstring_view name) {
  std::wstring folded = FoldCase(name);
  AtomTable& table = Atoms();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.atoms.find(folded);
  return it == table.atoms.end() ? 0 : it->second;
}

}  // namespace ovlen::winapi

UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString) {
  if (ovlen::standin::ShouldFail("RegisterWindowMessageW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (lpString == nullptr || lpString[0] == L'\0') {
    SetLastError(lpString == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return 0;
  }
  // Folding and inserting can throw; the exception becomes an error code here, so it doesn't cross
  // the API boundary.
  try {
    const ATOM atom = ovlen::winapi::AddAtom(lpString);
    if (atom == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return atom;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
