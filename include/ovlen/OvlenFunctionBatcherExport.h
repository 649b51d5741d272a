/// \file
/// OVLEN_FUNCTION_BATCHER_API marks what the batcher library exports: the
/// COvlenFunctionBatcher class and nothing else. Everything else in the
/// library is hidden (Windows: not exported; elsewhere: hidden visibility).
///
/// The library's own build defines OVLEN_BUILDING_FUNCTION_BATCHER; code that
/// links the library's static form (its tests) defines
/// OVLEN_FUNCTION_BATCHER_STATIC.
#ifndef OVLEN_OVLENFUNCTIONBATCHEREXPORT_H_
#define OVLEN_OVLENFUNCTIONBATCHEREXPORT_H_

#if defined(OVLEN_FUNCTION_BATCHER_STATIC)
#define OVLEN_FUNCTION_BATCHER_API  ///< static: nothing to export
#elif defined(_WIN32)
#if defined(OVLEN_BUILDING_FUNCTION_BATCHER)
#define OVLEN_FUNCTION_BATCHER_API __declspec(dllexport)  ///< exported by the DLL
#else
#define OVLEN_FUNCTION_BATCHER_API __declspec(dllimport)  ///< imported from the DLL
#endif
#else
#define OVLEN_FUNCTION_BATCHER_API __attribute__((visibility("default")))  ///< visible from the shared library
#endif

#endif  // OVLEN_OVLENFUNCTIONBATCHEREXPORT_H_
