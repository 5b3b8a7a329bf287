// The reading of URLs' user information over any text: its spans are ordered,
// apart and inside the text; a cut text masks at least what the whole text
// masks before the cut, wherever the cut falls (inside an escape too).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/foundation/logger.h"
#include "server/text/url_user_info.h"

namespace {

void Require(bool Condition) {
  if (!Condition) std::abort();
}

void CheckSpans(const std::vector<vessor::TUserInfoSpan>& Spans, std::size_t Size) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < Spans.size(); ++i) {
    Require(Spans[i].Begin <= Spans[i].End && Spans[i].End <= Size);
    Require(i == 0 || Spans[i].Begin > end);
    end = Spans[i].End;
  }
}

// Whether every byte of [Begin, End) lies in one of Spans.
bool Covered(const std::vector<vessor::TUserInfoSpan>& Spans, std::size_t Begin, std::size_t End) {
  for (const vessor::TUserInfoSpan& span : Spans) {
    if (Begin >= End) return true;
    if (span.End <= Begin) continue;
    if (span.Begin > Begin) return false;
    Begin = span.End;
  }
  return Begin >= End;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  const auto whole = vessor::FindUrlUserInfo(text, vessor::ETextEnd::Whole);
  const auto cut = vessor::FindUrlUserInfo(text, vessor::ETextEnd::Cut);
  CheckSpans(whole, text.size());
  CheckSpans(cut, text.size());
  for (const auto& span : whole) Require(Covered(cut, span.Begin, span.End));
  // Cuts at a few places: what the whole text masks before each is masked.
  for (const std::size_t at : {Size / 3, Size / 2, Size - Size / 5, Size ? Size - 1 : 0}) {
    const auto prefix = vessor::FindUrlUserInfo(text.substr(0, at), vessor::ETextEnd::Cut);
    CheckSpans(prefix, at);
    for (const auto& span : whole)
      if (span.Begin < at) Require(Covered(prefix, span.Begin, span.End < at ? span.End : at));
  }
  // The log's texts over it: no crash, no sanitizer report, a cut that keeps
  // to its length.
  for (const std::int32_t max : {0, 1, 7, 64}) {
    const std::string shown = vessor::EscapeLogText(text, max, vessor::ETextEnd::Cut);
    Require(max == 0 || shown.size() <= static_cast<std::size_t>(max) + 40);
  }
  (void)vessor::HoldsMaskedUserInfo(text);
  return 0;
}
