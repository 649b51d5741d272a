// What a NATS message's payload means for a topic: a number (decimal text,
// or a JSON number), or a JSON object with a number member "value" and
// optionally a number member "time" (microseconds since 1970). Whitespace
// around them is allowed; anything else (other members are ignored) is a
// bad payload.
//
// Thread safety: pure functions.
#ifndef OVLEN_REFDAEMON_NATS_PAYLOAD_H_
#define OVLEN_REFDAEMON_NATS_PAYLOAD_H_

#include <cstdint>
#include <string_view>

namespace ovlen::refdaemon::nats {

struct PayloadValue {
  double value = 0.0;
  uint64_t micros = 0;  // 0: not given (the daemon's clock then)
};

// True with *out set when the payload is one of the forms above.
bool ParsePayload(std::string_view payload, PayloadValue* out);

}  // namespace ovlen::refdaemon::nats

#endif  // OVLEN_REFDAEMON_NATS_PAYLOAD_H_
