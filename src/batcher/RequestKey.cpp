/*
 * Composes request keys from type, current process id and caller's identifier.
 */
#include "batcher/RequestKey.h"

RequestKey MakeRequestKey(TALQ::EFunctionType type, LONG identifier) {
  return ovlen::ComposeRequestKey(type, GetCurrentProcessId(), identifier);
}
