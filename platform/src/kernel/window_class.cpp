// Window classes: registration, removal and the count of their windows.
#include "kernel/window_class.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "kernel/atoms.h"
#include "ovlen_standin.h"

namespace ovlen::winapi {
namespace {

// Keeps the process's window classes in one map keyed by atom, so a class named by a string and
// one named by an integer atom are found the same way. RegisterClassExW turns the name into an
// atom and inserts the class; UnregisterClassW removes it. AcquireClass and ReleaseClass move a
// per-class window count, and removal is refused while that count is not zero. The map and the
// counts share one mutex, so a lookup and its count change form a single step.
struct ClassTable {
  std::mutex mu;
  std::unordered_map<ATOM, std::shared_ptr<WindowClass>> classes;
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;  // never destroyed: used at exit
  return *table;
}

// The atom that lpClassName names, or 0.
ATOM ClassAtom(LPCWSTR class_name) {
  if (class_name == nullptr) return 0;
  if (IsIntAtom(class_name)) return static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(class_name));
  return FindAtom(class_name);
}

}  // namespace

std::shared_ptr<WindowClass> AcquireClass(LPCWSTR class_name) {
  const ATOM atom = ClassAtom(class_name);
  ClassTable& classes = Classes();
  std::lock_guard<std::mutex> lock(classes.mu);
  auto it = classes.classes.find(atom);
  if (atom == 0 || it == classes.classes.end()) return nullptr;
  // Counted under the same lock that UnregisterClassW holds while it tests the count, so the class
  // cannot be removed between being found and being counted.
  ++it->second->windows;
  return it->second;
}

// Each call must match one successful AcquireClass: a surplus call takes the count to -1, which
// UnregisterClassW treats as still having windows.
void ReleaseClass(WindowClass& window_class) {
  ClassTable& classes = Classes();
  std::lock_guard<std::mutex> lock(classes.mu);
  --window_class.windows;
}

}  // namespace ovlen::winapi

using ovlen::winapi::ClassTable;
using ovlen::winapi::WindowClass;

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  if (ovlen::standin::ShouldFail("RegisterClassExW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // IsIntAtom is tested before lpszClassName[0] is read, because an integer atom is a number in a
  // pointer's place and must not be dereferenced.
  if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpszClassName == nullptr ||
      lpwcx->cbWndExtra < 0 || lpwcx->cbClsExtra < 0 ||
      (!ovlen::winapi::IsIntAtom(lpwcx->lpszClassName) && lpwcx->lpszClassName[0] == L'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    ATOM atom;
    std::wstring name;
    if (ovlen::winapi::IsIntAtom(lpwcx->lpszClassName)) {
      atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(lpwcx->lpszClassName));
    } else {
      name = lpwcx->lpszClassName;
      atom = ovlen::winapi::AddAtom(name);
    }
    if (atom == 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    // The class is filled in before the lock is taken, so other threads find it either complete or
    // not at all.
    auto window_class = std::make_shared<WindowClass>();
    window_class->atom = atom;
    window_class->name = std::move(name);
    window_class->style = lpwcx->style;
    window_class->proc = lpwcx->lpfnWndProc;
    window_class->cb_wnd_extra = lpwcx->cbWndExtra;
    window_class->instance = lpwcx->hInstance;
    ClassTable& classes = ovlen::winapi::Classes();
    std::lock_guard<std::mutex> lock(classes.mu);
    // emplace leaves an existing entry alone, so registering an atom twice fails and keeps the
    // first class.
    if (!classes.classes.emplace(atom, std::move(window_class)).second) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
    ovlen::standin::CountLive(ovlen::standin::Live::kWindowClass, +1);
    return atom;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE /*hInstance*/) {
  const ATOM atom = ovlen::winapi::ClassAtom(lpClassName);
  std::shared_ptr<WindowClass> removed;  // released after the lock
  ClassTable& classes = ovlen::winapi::Classes();
  std::lock_guard<std::mutex> lock(classes.mu);
  auto it = classes.classes.find(atom);
  if (atom == 0 || it == classes.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (it->second->windows != 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  removed = std::move(it->second);
  classes.classes.erase(it);
  ovlen::standin::CountLive(ovlen::standin::Live::kWindowClass, -1);
  return TRUE;
}
