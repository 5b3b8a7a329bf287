#include "server/text/url_user_info.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "server/text/hex.h"

namespace vessor {
namespace {

// Readings: JSON depth 0..kLayers, each with percent depth 0..kLayers.
constexpr int kLayers = 2;

// Schemes whose authority a URL parser finds without "//", lower-case.
constexpr std::string_view kSchemesWithoutSlashes[] = {"http", "https", "ws", "wss", "ftp"};

// One character as a reading means it, with the bytes of the text that spell it.
struct TChar {
  unsigned char C = 0;   // what it means; 0x80 for any non-ASCII character an escape spells
  bool Escaped = false;  // spelled by an escape of the reading's outermost JSON layer or by
                         // a percent layer: content, never a string's quote
  bool Encoded = false;  // spelled by the reading's outermost percent layer: no "&" of its query
  std::size_t Begin = 0, End = 0;
};

unsigned char Meaning(unsigned Value) {
  return Value < 0x80 ? static_cast<unsigned char>(Value) : 0x80;
}

// Bytes that mean something to some reading or layer; all others mean
// themselves in every reading and change nothing but where an authority starts.
struct TByteKinds {
  std::array<bool, 256> Special{};
  TByteKinds() {
    for (const char c : std::string_view("/?#@\"&\\%*:"))
      Special[static_cast<unsigned char>(c)] = true;
  }
};
const TByteKinds kKinds;

// Finds the authorities of one reading and the user information in them.
class TAuthorityFinder {
 public:
  void Configure(bool JsonReading, bool PercentReading) {
    Json = JsonReading;
    Percent = PercentReading;
  }

  void Push(const TChar& c, std::vector<TUserInfoSpan>& Out) {
    LastEnd = c.End;
    if (!InAuthority) {
      if (AfterScheme) {
        if (c.C == '/') return;  // a "\\" is the user information's, as curl reads it
        OpenAuthority();
      } else {
        Remember(c.C);
        if (c.C == ':') {
          AfterScheme = EndsSpecialScheme();
          PrevSlash = false;
        } else if (c.C == '/') {
          if (PrevSlash) {
            OpenAuthority();
            return;
          }
          PrevSlash = true;
        } else {
          PrevSlash = false;
        }
        return;
      }
    }
    if (Empty) {
      Begin = c.Begin;
      Empty = false;
    }
    if (EndsAuthority(c)) {
      if (HasAt) Out.push_back({Begin, At, MaskBeforeAt});
      InAuthority = false;
      PrevSlash = c.C == '/';
    } else if (c.C == '@') {
      HasAt = true;
      At = c.Begin;
      MaskBeforeAt = MaskSeen;
      Stars = 0;
    } else if (c.C == '*') {
      if (++Stars >= 3) MaskSeen = true;
    } else {
      Stars = 0;
    }
  }

  // Bytes [B, E) that mean themselves and nothing special.
  void PushPlainRun(std::string_view Run, std::size_t B, std::size_t E) {
    LastEnd = E;
    PrevSlash = false;
    Stars = 0;
    if (AfterScheme) OpenAuthority();
    if (!InAuthority)
      for (const char c : Run.substr(Run.size() - std::min(Run.size(), kRecent)))
        Remember(static_cast<unsigned char>(c));
    if (InAuthority && Empty) {
      Begin = B;
      Empty = false;
    }
  }

  void Finish(ETextEnd End, std::vector<TUserInfoSpan>& Out) {
    if (!InAuthority || Empty) return;
    if (End == ETextEnd::Cut)
      Out.push_back({Begin, LastEnd, MaskSeen});
    else if (HasAt)
      Out.push_back({Begin, At, MaskBeforeAt});
  }

 private:
  void OpenAuthority() {
    InAuthority = true;
    Empty = true;
    HasAt = MaskSeen = MaskBeforeAt = false;
    Stars = 0;
    PrevSlash = AfterScheme = false;
    Filled = 0;
  }

  // The last few characters outside an authority, lower-cased, and how many
  // there are (up to kRecent).
  void Remember(unsigned char C) {
    std::memmove(Recent, Recent + 1, kRecent - 1);
    Recent[kRecent - 1] = static_cast<char>(C >= 'A' && C <= 'Z' ? C + ('a' - 'A') : C);
    if (Filled < kRecent) ++Filled;
  }

  // Whether the ":" just remembered ends a scheme whose authority a URL parser
  // finds after any run of "/", or none ("http:/u:p@h", "http:u:p@h"), and that
  // no longer scheme holds ("xhttp:"). A browser skips "\\" there too; here it
  // opens the authority, whose user information it then is.
  bool EndsSpecialScheme() const {
    for (std::string_view scheme : kSchemesWithoutSlashes) {
      const std::size_t n = scheme.size() + 1;
      if (Filled < n || std::string_view(Recent + kRecent - n, n - 1) != scheme) continue;
      if (Filled == n) return true;
      const unsigned char before = static_cast<unsigned char>(Recent[kRecent - n - 1]);
      if (!std::isalnum(before) && before != '+' && before != '-' && before != '.') return true;
    }
    return false;
  }

  bool EndsAuthority(const TChar& c) const {
    switch (c.C) {
      case '/':
      case '?':
      case '#':
        return true;
      case '"':
        return Json && !c.Escaped;  // the end of the JSON string it sits in
      case '&':
        return Percent && !c.Encoded;  // the end of the query parameter it sits in
      default:
        return false;
    }
  }

  static constexpr std::size_t kRecent = 7;  // "https:" and the character before it
  bool Json = false, Percent = false;
  bool InAuthority = false, PrevSlash = false, AfterScheme = false, Empty = true;
  char Recent[kRecent] = {};
  std::size_t Filled = 0;
  bool HasAt = false, MaskSeen = false, MaskBeforeAt = false;
  int Stars = 0;
  std::size_t Begin = 0, At = 0, LastEnd = 0;
};

// One decoding layer over what a lower reading yields, with the look-ahead an
// escape needs. TLayer::EscapeLength() says how long the escape that starts
// the look-ahead is (0: cannot tell yet, -1: there is none) and leaves its
// meaning in Meant; Decoded and Plain mark the characters it yields.
template <typename TLayer>
class TDecodingLayer {
 public:
  bool Empty() const { return Count == 0; }

  template <typename TEmit>
  void Push(const TChar& c, TEmit&& Emit) {
    Chars[Count++] = c;
    Drain(Emit, false);
  }
  // At the text's end an escape not complete is what it spells: its characters.
  template <typename TEmit>
  void Finish(TEmit&& Emit) {
    Drain(Emit, true);
  }

 protected:
  int Hex(std::size_t I) const { return HexDigitValue(static_cast<char>(Chars[I].C)); }

  std::array<TChar, 6> Chars;
  std::size_t Count = 0;
  unsigned char Meant = 0;

 private:
  template <typename TEmit>
  void Drain(TEmit& Emit, bool AtEnd) {
    TLayer& layer = static_cast<TLayer&>(*this);
    while (Count > 0) {
      const int length = layer.EscapeLength();
      if (length == 0 && !AtEnd) return;  // more is needed to tell
      const std::size_t used = length > 0 ? static_cast<std::size_t>(length) : 1;
      TChar out = Chars[0];
      if (length > 0) {
        out.C = Meant;
        out.End = Chars[used - 1].End;
        TLayer::Decoded(out);
      } else {
        TLayer::Plain(out);
      }
      std::copy(Chars.begin() + static_cast<std::ptrdiff_t>(used),
                Chars.begin() + static_cast<std::ptrdiff_t>(Count), Chars.begin());
      Count -= used;
      Emit(out);
    }
  }
};

// Reads JSON escapes.
class TJsonLayer : public TDecodingLayer<TJsonLayer> {
 public:
  int EscapeLength() {
    if (Chars[0].C != '\\') return -1;
    if (Count < 2) return 0;
    static constexpr char kSimple[] = "\"\\/bfnrt";
    static constexpr char kMeant[] = "\"\\/\b\f\n\r\t";
    const unsigned char x = Chars[1].C;
    if (x != 0)
      if (const char* s = std::strchr(kSimple, x)) {
        Meant = static_cast<unsigned char>(kMeant[s - kSimple]);
        return 2;
      }
    if (x != 'u') return -1;
    unsigned value = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      if (i >= Count) return 0;
      const int digit = Hex(i);
      if (digit < 0) return -1;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    Meant = Meaning(value);
    return 6;
  }
  static void Decoded(TChar& C) { C.Escaped = true; }
  // Its own at this layer: a quote here is a string's end.
  static void Plain(TChar& C) { C.Escaped = false; }
};

// Reads percent-encoding.
class TPercentLayer : public TDecodingLayer<TPercentLayer> {
 public:
  int EscapeLength() {
    if (Chars[0].C != '%') return -1;
    // -1: no hex digit, so no escape; -2: not there yet.
    const int high = Count > 1 ? Hex(1) : -2;
    const int low = Count > 2 ? Hex(2) : -2;
    if (high == -1 || low == -1) return -1;
    if (high < 0 || low < 0) return 0;
    Meant = Meaning(static_cast<unsigned>(high * 16 + low));
    return 3;
  }
  // "%22" is content, no JSON quote; "%26" no "&" of the query it sits in.
  static void Decoded(TChar& C) { C.Escaped = C.Encoded = true; }
  static void Plain(TChar& C) { C.Encoded = false; }
};

// Every reading of one text, side by side in one pass.
class TReadings {
 public:
  explicit TReadings(std::vector<TUserInfoSpan>& Out) : Out(Out) {
    for (int k = 0; k <= kLayers; ++k)
      for (int p = 0; p <= kLayers; ++p) Finders[k][p].Configure(k > 0, p > 0);
  }

  void Read(std::string_view Text, ETextEnd End) {
    std::size_t i = 0;
    while (i < Text.size()) {
      if (Idle()) {
        std::size_t run = i;
        while (run < Text.size() && !kKinds.Special[static_cast<unsigned char>(Text[run])]) ++run;
        if (run > i) {
          for (auto& row : Finders)
            for (auto& finder : row) finder.PushPlainRun(Text.substr(i, run - i), i, run);
          i = run;
          continue;
        }
      }
      TChar c;
      c.C = static_cast<unsigned char>(Text[i]);
      c.Begin = i;
      c.End = i + 1;
      AtJson(0, c);
      ++i;
    }
    // Each layer's look-ahead after all that feeds it.
    for (int k = 0; k <= kLayers; ++k) {
      for (int p = 0; p < kLayers; ++p)
        Percent[k][p].Finish([&](const TChar& d) { AtPercent(k, p + 1, d); });
      if (k < kLayers) Json[k].Finish([&](const TChar& d) { AtJson(k + 1, d); });
    }
    for (auto& row : Finders)
      for (auto& finder : row) finder.Finish(End, Out);
  }

 private:
  bool Idle() const {
    for (const auto& layer : Json)
      if (!layer.Empty()) return false;
    for (const auto& row : Percent)
      for (const auto& layer : row)
        if (!layer.Empty()) return false;
    return true;
  }

  // C as JSON reading K means it (K = 0: the text itself).
  void AtJson(int K, const TChar& C) {
    Finders[K][0].Push(C, Out);
    Percent[K][0].Push(C, [&](const TChar& D) { AtPercent(K, 1, D); });
    if (K < kLayers) Json[K].Push(C, [&](const TChar& D) { AtJson(K + 1, D); });
  }

  void AtPercent(int K, int P, const TChar& C) {
    Finders[K][P].Push(C, Out);
    if (P < kLayers) Percent[K][P].Push(C, [&](const TChar& D) { AtPercent(K, P + 1, D); });
  }

  std::vector<TUserInfoSpan>& Out;
  TAuthorityFinder Finders[kLayers + 1][kLayers + 1];
  TJsonLayer Json[kLayers];                     // Json[K] yields JSON reading K + 1
  TPercentLayer Percent[kLayers + 1][kLayers];  // Percent[K][P] yields reading (K, P + 1)
};

}  // namespace

bool MayHoldUrl(std::string_view Text) {
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '\\' || c == '%') return true;
    if (c == '/' && i + 1 < Text.size() && Text[i + 1] == '/') return true;
    if (c == ':' && i >= 2) {
      // The scheme's last two letters before the ":", in either letter case.
      const char last[] = {static_cast<char>(Text[i - 2] | 0x20),
                           static_cast<char>(Text[i - 1] | 0x20)};
      for (std::string_view scheme : kSchemesWithoutSlashes)
        if (scheme.substr(scheme.size() - 2) == std::string_view(last, 2)) return true;
    }
  }
  return false;
}

std::vector<TUserInfoSpan> FindUrlUserInfo(std::string_view Text, ETextEnd End) {
  std::vector<TUserInfoSpan> spans;
  if (!MayHoldUrl(Text)) return spans;
  TReadings(spans).Read(Text, End);
  if (spans.size() < 2) return spans;
  std::sort(spans.begin(), spans.end(),
            [](const TUserInfoSpan& A, const TUserInfoSpan& B) { return A.Begin < B.Begin; });
  std::vector<TUserInfoSpan> merged;
  merged.push_back(spans.front());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    TUserInfoSpan& last = merged.back();
    if (spans[i].Begin <= last.End) {
      last.End = std::max(last.End, spans[i].End);
      last.HoldsMask = last.HoldsMask || spans[i].HoldsMask;
    } else {
      merged.push_back(spans[i]);
    }
  }
  return merged;
}

}  // namespace vessor
