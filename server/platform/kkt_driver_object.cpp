// Value coercions and the recording decorator: the same on every platform.
#include "server/platform/kkt_driver_object.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "server/platform/ascii.h"

namespace vessor::platform {
namespace {

[[noreturn]] void TypeMismatch() {
  throw EKktDriverCallError("Type mismatch");
}

// The whole trimmed text must be one finite number. The copy into a std::string supplies the
// terminating NUL that strtod needs.
double TextToNumber(std::string_view Text) {
  const std::string t(TrimTextView(Text));
  if (t.empty()) TypeMismatch();
  // strtod does not reset errno on success, so an ERANGE left by earlier code would make a good
  // number look out of range.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The tests refuse, in order, a text with no number, trailing characters as in "12abc", a range
  // error, and the "inf" and "nan" that strtod accepts.
  if (end == t.c_str() || *end != 0 || errno == ERANGE || !std::isfinite(v)) TypeMismatch();
  return v;
}

std::int32_t NumberToInt32(double V) {
  // This follows the current rounding mode; in the default one halves go to the even neighbour, so
  // 2.5 gives 2 and 3.5 gives 4.
  double r = std::nearbyint(V);
  // The range is tested after rounding and before the cast, which is undefined for a value that
  // does not fit. The negated form also catches NaN, for which both comparisons are false.
  if (!(r >= std::numeric_limits<std::int32_t>::min() &&
        r <= std::numeric_limits<std::int32_t>::max())) {
    throw EKktDriverCallError("Overflow");
  }
  return static_cast<std::int32_t>(r);
}

// Seventeen significant digits are enough to read the same double back, at the price of texts such
// as 0.10000000000000001 for 0.1.
std::string NumberText(double V) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.17g", V);
  return buf;
}

}  // namespace

bool DriverValueToBool(const TKktDriverValue& Value) {
  if (auto* b = std::get_if<bool>(&Value)) return *b;
  if (auto* i = std::get_if<std::int32_t>(&Value)) return *i != 0;
  if (auto* d = std::get_if<TKktDriverDate>(&Value)) return d->Value != 0;
  const std::string_view t = TrimTextView(std::get<std::string>(Value));
  // The words are tried before the number, so the "True" and "False" that DriverValueToText writes
  // can be read back. Any other text must be numeric, and an empty one throws.
  if (EqualsNoCase(t, "true")) return true;
  if (EqualsNoCase(t, "false")) return false;
  return TextToNumber(t) != 0;
}

std::int32_t DriverValueToInt32(const TKktDriverValue& Value) {
  // Automation's true is -1.
  if (auto* b = std::get_if<bool>(&Value)) return *b ? -1 : 0;
  if (auto* i = std::get_if<std::int32_t>(&Value)) return *i;
  if (auto* d = std::get_if<TKktDriverDate>(&Value)) return NumberToInt32(d->Value);
  // Unlike DriverValueToBool, this takes no words: "True" throws, while "12.7" is rounded to 13.
  return NumberToInt32(TextToNumber(std::get<std::string>(Value)));
}

std::string DriverValueToText(const TKktDriverValue& Value) {
  if (auto* b = std::get_if<bool>(&Value)) return *b ? "True" : "False";
  if (auto* i = std::get_if<std::int32_t>(&Value)) return std::to_string(*i);
  if (auto* d = std::get_if<TKktDriverDate>(&Value)) return NumberText(d->Value);
  return std::get<std::string>(Value);
}

std::string DriverValueToText(TKktDriverValue&& Value) {
  if (auto* t = std::get_if<std::string>(&Value)) return std::move(*t);
  return DriverValueToText(static_cast<const TKktDriverValue&>(Value));
}

TKktDriverDate DriverValueToDate(const TKktDriverValue& Value) {
  if (auto* b = std::get_if<bool>(&Value)) return TKktDriverDate{*b ? -1.0 : 0.0};
  if (auto* i = std::get_if<std::int32_t>(&Value)) return TKktDriverDate{static_cast<double>(*i)};
  if (auto* d = std::get_if<TKktDriverDate>(&Value)) return *d;
  return TKktDriverDate{TextToNumber(std::get<std::string>(Value))};
}

// The forms keep the types apart in a log: integer 12 is written bare, the text 12 in quotes, and
// a date with its prefix.
std::string DescribeDriverValue(const TKktDriverValue& Value) {
  if (auto* b = std::get_if<bool>(&Value)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int32_t>(&Value)) return std::to_string(*i);
  if (auto* d = std::get_if<TKktDriverDate>(&Value)) return "date:" + NumberText(d->Value);
  return "\"" + std::get<std::string>(Value) + "\"";
}

std::string TKktDriverCallRecord::Text() const {
  switch (Kind) {
    case TKind::Put:
      return "put " + Member + "=" + DescribeDriverValue(Value);
    case TKind::Get:
      return "get " + Member;
    case TKind::Call:
      return "call " + Member;
  }
  // Each enumerator returns above, so this is reached only if Kind holds some other value.
  return {};
}

void TKktDriverCallLog::Add(TKktDriverCallRecord Record) {
  TMutexLock lock(Mutex);
  Entries.push_back(std::move(Record));
}

// The copy is made while the lock is held, so the caller can walk through it while other threads
// go on adding.
std::vector<TKktDriverCallRecord> TKktDriverCallLog::Records() const {
  TMutexLock lock(Mutex);
  return Entries;
}

std::vector<std::string> TKktDriverCallLog::Lines(bool IncludeGets) const {
  TMutexLock lock(Mutex);
  std::vector<std::string> out;
  for (const auto& r : Entries) {
    if (!IncludeGets && r.Kind == TKktDriverCallRecord::TKind::Get) continue;
    out.push_back(r.Text());
  }
  return out;
}

void TKktDriverCallLog::Clear() {
  TMutexLock lock(Mutex);
  Entries.clear();
}

// Inside the parentheses the names mean the parameters, which hide the members. Both pointers must
// be non-null, since the methods below use them unchecked.
TRecordingKktDriverObject::TRecordingKktDriverObject(std::unique_ptr<IKktDriverObject> Inner,
                                                     std::shared_ptr<TKktDriverCallLog> Log)
    : Inner(std::move(Inner)), Log(std::move(Log)) {}

void TRecordingKktDriverObject::Put(const std::string& Member, const TKktDriverValue& Value) {
  Log->Add({TKktDriverCallRecord::TKind::Put, Member, Value});
  Inner->Put(Member, Value);
}

TKktDriverValue TRecordingKktDriverObject::Get(const std::string& Member) {
  // The empty braces give the variant's first alternative, a false Boolean, which Text() does not
  // print for a Get.
  Log->Add({TKktDriverCallRecord::TKind::Get, Member, {}});
  return Inner->Get(Member);
}

std::int32_t TRecordingKktDriverObject::Call(const std::string& Method) {
  // Add releases the log's mutex before Inner runs, so a long call does not keep other threads
  // from reading the log.
  Log->Add({TKktDriverCallRecord::TKind::Call, Method, {}});
  return Inner->Call(Method);
}

}  // namespace vessor::platform
