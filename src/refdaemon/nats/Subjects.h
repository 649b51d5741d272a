// How the NATS source names a topic's subject: a template per function type
// ("quotes.{0}.bid"), where {0} stands for the topic's parameter text, and a
// default template for the other types ("{0}": the parameter text is the
// subject).
//
// The parameter text is the parameter string (VT_BSTR), an integer's decimal
// form, or either of those as element 0 of a one-dimensional array. A subject
// is at most kMaxSubject bytes of printable ASCII, its dot-separated tokens
// non-empty, with no wildcard ('*', '>'); anything else is refused with the
// reason.
//
// Thread safety: none of its own; const members may be called from several
// threads at once.
#ifndef OVLEN_REFDAEMON_NATS_SUBJECTS_H_
#define OVLEN_REFDAEMON_NATS_SUBJECTS_H_

#include <windows.h>
#include <oleauto.h>

#include <map>
#include <string>
#include <string_view>

namespace ovlen::refdaemon::nats {

inline constexpr size_t kMaxSubject = 256;

class SubjectTemplates {
 public:
  // "TYPE=TEMPLATE" (TYPE a function type, decimal) or "*=TEMPLATE" (the
  // default). False, with the reason in *why, for a malformed one; a
  // template is checked as a subject with {0} standing for one token.
  bool Add(std::string_view entry, std::string* why);
  // Reads "TYPE=TEMPLATE" lines from a file ('#' starts a comment; blank
  // lines are skipped). False with the file, line and reason in *why.
  bool AddFile(const std::string& path, std::string* why);

  // The subject of a topic, or false with the reason in *why.
  bool SubjectOf(LONG type, const VARIANT& params, std::string* subject, std::string* why) const;

 private:
  std::map<LONG, std::string> m_byType;
  std::string m_default = "{0}";
};

// The parameter text of `params`, or false with the reason.
bool ParameterText(const VARIANT& params, std::string* text, std::string* why);
// True for a valid subject (see above); the reason otherwise.
bool ValidSubject(std::string_view subject, std::string* why);

}  // namespace ovlen::refdaemon::nats

#endif  // OVLEN_REFDAEMON_NATS_SUBJECTS_H_
