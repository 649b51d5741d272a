// The atom table: class names and registered message names, one
// case-insensitive table as on Windows.
#ifndef OVLEN_WINAPI_KERNEL_ATOMS_H_
#define OVLEN_WINAPI_KERNEL_ATOMS_H_

#include <string_view>

#include "winapi/user.h"

namespace ovlen::winapi {

// The atom of name, added if new; 0 when the table is full. May throw
// std::bad_alloc.
ATOM AddAtom(std::wstring_view name);
// 0 if the name was never added. May throw std::bad_alloc.
ATOM FindAtom(std::wstring_view name);
// Whether name is MAKEINTATOM(atom) rather than a string.
inline bool IsIntAtom(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }

}  // namespace ovlen::winapi

#endif  // OVLEN_WINAPI_KERNEL_ATOMS_H_
