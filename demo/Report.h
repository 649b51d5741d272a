// The demo host's end-of-run summary in its two forms: the table and JSON.
#ifndef OVLEN_DEMO_REPORT_H_
#define OVLEN_DEMO_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "Summary.h"
#include "Verification.h"

namespace ovlen_demo {

// "850ns", "12.3us", "0.42ms", "1.20s".
std::string FormatNs(uint64_t ns);

void PrintSummary(const Summary& summary, const Verdict& verdict, std::FILE* out);

// Writes the JSON form to `path` ("-": standard output). False when the
// file cannot be written (a message is printed).
bool WriteJson(const Summary& summary, const Verdict& verdict, const std::string& path);

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_REPORT_H_
