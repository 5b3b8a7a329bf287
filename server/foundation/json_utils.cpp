#include "server/foundation/json_utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/foundation/errors.h"
#include "server/foundation/json_library_internals.h"
#include "server/foundation/logger.h"
#include "server/platform/time_zone.h"
#include "server/text/json_escape.h"
#include "server/text/text_utils.h"
#include "server/text/url_user_info.h"

namespace vessor {

TJsonTextShape ScanJsonTextShape(const std::string& Text) {
  TJsonTextShape shape;
  // Member counts of the open objects; arrays hold a marker that never counts.
  // The scan stops one past the cap, so the stack has a fixed size.
  constexpr std::size_t kArray = static_cast<std::size_t>(-1);
  std::size_t open[kMaxJsonDepth + 1];
  std::size_t depth = 0;
  VisitJsonStructure(Text, [&](char c) {
    switch (c) {
      case '[':
      case '{':
        open[depth++] = c == '{' ? 0 : kArray;
        if (static_cast<int>(depth) > shape.Depth) shape.Depth = static_cast<int>(depth);
        return shape.Depth <= kMaxJsonDepth;  // past it, refused anyway
      case ']':
      case '}':
        if (depth > 0) --depth;
        return true;
      case ':':
        if (depth > 0 && open[depth - 1] != kArray && ++open[depth - 1] > shape.MaxObjectMembers)
          shape.MaxObjectMembers = open[depth - 1];
        return true;
      default:
        return true;
    }
  });
  return shape;
}

int JsonTextDepth(const std::string& Text) {
  return ScanJsonTextShape(Text).Depth;
}

namespace {

// The reasons a text is refused before it is parsed.
const char kTooDeep[] = "nesting too deep";
const char kTooWide[] = "too many object members";

// The reason Text may not be parsed, or null.
const char* ShapeRefusal(const std::string& Text) {
  const TJsonTextShape shape = ScanJsonTextShape(Text);
  if (shape.Depth > kMaxJsonDepth) return kTooDeep;
  if (shape.MaxObjectMembers > kMaxJsonObjectMembers) return kTooWide;
  return nullptr;
}

[[noreturn]] void ThrowRefusal(const char* Reason) {
  throw TJson::parse_error::create(101, 0, Reason, nullptr);
}

// The library's parse errors quote the token they could not read, whole: a
// number of any length, a string up to where it broke. That text goes back to
// the client, so the quote is cut as every quote of client text is (the
// library writes control characters below U+0020 as "<U+00XX>" itself). The
// token is where the text broke, often its cut-off end: a URL it breaks off
// is masked to its end (MaskSecretsOfCutText).
std::string QuotedToken(const std::string& Token) {
  return QuoteClientText(Token, ETextEnd::Cut);
}

// Token as the library quotes the bytes of Text before Position, with every
// byte that a user information of the whole Text holds masked: the token alone
// may have lost the "//" that opened it (a password after a quote the sender
// did not escape), and the log reads the same body whole. The library writes a
// control byte as "<U+00XX>"; a token that does not map back onto Text is kept
// for QuotedToken alone to mask.
std::string MaskedAsInText(const std::string& Token, const std::string& Text,
                           std::size_t Position) {
  if (Token.empty() || !MayHoldUrl(Text)) return Token;
  const std::vector<TUserInfoSpan> spans = FindUrlUserInfo(Text, ETextEnd::Whole);
  if (spans.empty()) return Token;
  std::vector<bool> hidden(Token.size());
  std::size_t t = Token.size(), p = std::min(Position, Text.size());
  std::size_t span = spans.size();
  for (; t > 0 && p > 0; --p) {
    std::size_t width = 1;
    if (Token[t - 1] != Text[p - 1]) {
      constexpr std::size_t kControl = sizeof "<U+0000>" - 1;
      if (t < kControl || Token.compare(t - kControl, 3, "<U+") != 0 || Token[t - 1] != '>' ||
          static_cast<unsigned char>(Text[p - 1]) >= 0x20)
        return Token;
      width = kControl;
    }
    while (span > 0 && spans[span - 1].Begin >= p) --span;
    const bool in = span > 0 && p - 1 < spans[span - 1].End;
    for (std::size_t k = t - width; k < t; ++k) hidden[k] = in;
    t -= width;
  }
  if (t > 0) return Token;
  std::string masked;
  for (std::size_t i = 0; i < Token.size(); ++i) {
    if (!hidden[i])
      masked += Token[i];
    else if (i == 0 || !hidden[i - 1])
      masked += "***";
  }
  return masked;
}

// The library's error with another message after its fixed head.
TJson::parse_error WithMessage(const TJson::parse_error& Error, const std::string& Text,
                               std::size_t Position, const std::string& Message) {
  return TJson::parse_error::create(Error.id, json_library::ParsePosition(Text, Position), Message,
                                    nullptr);
}
TJson::out_of_range WithMessage(const TJson::out_of_range& Error, const std::string&, std::size_t,
                                const std::string& Message) {
  return TJson::out_of_range::create(Error.id, Message, nullptr);
}

// Error as the library made it, with its quote of Token made by QuotedToken.
template <typename TException>
[[noreturn]] void ThrowQuotingToken(const TException& Error, const std::string& Text,
                                    std::size_t Position, const std::string& Token) {
  if constexpr (std::is_same_v<TException, TJson::parse_error> ||
                std::is_same_v<TException, TJson::out_of_range>) {
    const std::string quoted = QuotedToken(MaskedAsInText(Token, Text, Position));
    const std::string whole = Error.what();
    const std::string head = WithMessage(Error, Text, Position, std::string()).what();
    const std::size_t at = whole.rfind(Token);
    if (quoted != Token && !Token.empty() && whole.compare(0, head.size(), head) == 0 &&
        at != std::string::npos && at >= head.size()) {
      std::string message = whole.substr(head.size(), at - head.size());
      message += quoted;
      message.append(whole, at + Token.size(), std::string::npos);
      throw WithMessage(Error, Text, Position, message);
    }
  }
  throw Error;
}

// Builds the document as the library's own DOM parser does (a repeated member
// keeps its first place and takes the last value), but finds a member by a
// hash index instead of a walk over the members before it: the ordered
// object's own lookup makes every insert linear, the whole object quadratic.
// The members of the open objects wait in one stack with movable names and are
// moved into their object, whose room is then made once, when it closes: an
// object's own vector would copy its members (their names are const) each time
// it grows.
//
// The caps are checked as the text is read: for a text the parser accepts, the
// depth and the members per object seen here are what ScanJsonTextShape finds
// in it, and a cap passed here is passed in the scan too, since the text read so
// far is valid. A text the parser refuses is scanned afterwards, so that a
// refusal by shape still wins over the parser's own error, as when the scan ran
// first.
class TOrderedJsonBuilder {
 public:
  // With a Texts list, the number texts of the member Name of the root object or
  // of the objects directly in a root array are kept there (ParseJson below).
  TOrderedJsonBuilder(const std::string& Text, TJson& Root, const std::string* Name = nullptr,
                      std::vector<TJsonNumberText>* Texts = nullptr)
      : Text(Text), Root(Root), CaptureName(Name), Texts(Texts) {
    Open.reserve(8);
    Pending.reserve(16);
  }

  bool null() { return Add(nullptr); }
  bool boolean(bool Value) { return Add(Value); }
  bool number_integer(TJson::number_integer_t Value) {
    if (Value != 0) return Add(Value);
    // The library reads every integer without a sign as unsigned, so a signed
    // zero was written -0, which the dump would write as 0.
    const std::size_t* object = CapturedObject();
    Place(Value);
    if (object) Texts->push_back({*object, "-0"});
    return true;
  }
  bool number_unsigned(TJson::number_unsigned_t Value) { return Add(Value); }
  bool number_float(TJson::number_float_t Value, const std::string& Raw) {
    const std::size_t* object = CapturedObject();
    Place(Value);
    // Besides -0, only a number read as floating point can come back in other digits.
    if (object) Texts->push_back({*object, Raw});
    return true;
  }
  bool string(std::string& Value) { return Add(std::move(Value)); }
  bool binary(TJson::binary_t& Value) { return Add(TJson::binary(std::move(Value))); }
  bool start_object(std::size_t) {
    if (Open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) ThrowRefusal(kTooDeep);
    TJson& value = Place(TJson::value_t::object);
    Open.push_back({nullptr, &value.get_ref<TJson::object_t&>(), Pending.size(), 0, {}});
    return true;
  }
  bool key(std::string& Name) {
    Key = std::move(Name);
    return true;
  }
  bool end_object() {
    TOpen& top = Open.back();
    TJson::object_t& members = *top.Object;
    members.reserve(Pending.size() - top.Base);
    for (std::size_t i = top.Base; i < Pending.size(); ++i)
      members.emplace_back(std::move(Pending[i].first), std::move(Pending[i].second));
    Pending.erase(Pending.begin() + static_cast<std::ptrdiff_t>(top.Base), Pending.end());
    Open.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (Open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) ThrowRefusal(kTooDeep);
    TJson& value = Place(TJson::value_t::array);
    Open.push_back({&value.get_ref<TJson::array_t&>(), nullptr, 0, 0, {}});
    return true;
  }
  bool end_array() {
    Open.pop_back();
    return true;
  }
  template <typename TException>
  bool parse_error(std::size_t Position, const std::string& Token, const TException& Error) {
    ThrowQuotingToken(Error, Text, Position, Token);
  }

 private:
  // Small objects are searched directly; past this an index is kept.
  static constexpr std::size_t kIndexFrom = 16;

  // An open container by its heap-held vector, which stays where it is while
  // the value that owns it moves (within Pending, say).
  struct TOpen {
    TJson::array_t* Array;
    TJson::object_t* Object;
    std::size_t Base;     // where its members start in Pending
    std::size_t Members;  // members read, a repeated one counted again
    std::unordered_map<std::string, std::size_t> Index;  // member name -> place in Pending
  };

  template <typename T>
  bool Add(T&& Value) {
    Place(std::forward<T>(Value));
    return true;
  }

  // The index of the object whose captured member is about to be read (0 for
  // the root object), after forgetting a text kept for an earlier member of the
  // same name there (the last value stands); null for any other place.
  const std::size_t* CapturedObject() {
    if (!Texts || Key != *CaptureName) return nullptr;
    if (Open.size() == 1 && Open[0].Object)
      CapturedIndex = 0;
    else if (Open.size() == 2 && Open[0].Array && Open[1].Object)
      CapturedIndex = Open[0].Array->size() - 1;
    else
      return nullptr;
    if (!Texts->empty() && Texts->back().Object == CapturedIndex) Texts->pop_back();
    return &CapturedIndex;
  }

  // Puts Value where the parse stands; nothing is added to a container while
  // a child of it is open, so the child's place holds until it closes.
  template <typename T>
  TJson& Place(T&& Value) {
    if (Texts && !Open.empty() && Open.back().Object) CapturedObject();
    if (Open.empty()) {
      Root = TJson(std::forward<T>(Value));
      return Root;
    }
    TOpen& top = Open.back();
    if (top.Array) return top.Array->emplace_back(std::forward<T>(Value));
    // Called once a member's ":" is read, as the scan counts members.
    if (++top.Members > kMaxJsonObjectMembers) ThrowRefusal(kTooWide);
    const std::size_t count = Pending.size() - top.Base;
    if (count >= kIndexFrom && top.Index.empty())
      for (std::size_t i = top.Base; i < Pending.size(); ++i)
        top.Index.emplace(Pending[i].first, i);
    std::size_t at = Pending.size();
    if (top.Index.empty()) {
      for (std::size_t i = top.Base; i < Pending.size(); ++i)
        if (Pending[i].first == Key) {
          at = i;
          break;
        }
    } else {
      auto found = top.Index.find(Key);
      if (found != top.Index.end()) at = found->second;
    }
    if (at < Pending.size()) {
      Pending[at].second = TJson(std::forward<T>(Value));
      return Pending[at].second;
    }
    if (!top.Index.empty()) top.Index.emplace(Key, at);
    Pending.emplace_back(std::move(Key), std::forward<T>(Value));
    Key.clear();
    return Pending.back().second;
  }

  const std::string& Text;
  TJson& Root;
  const std::string* CaptureName;
  std::vector<TJsonNumberText>* Texts;
  std::size_t CapturedIndex = 0;
  std::vector<TOpen> Open;
  std::vector<std::pair<std::string, TJson>> Pending;
  std::string Key;
};

TJson ParseOrdered(const std::string& Text, const std::string* Name = nullptr,
                   std::vector<TJsonNumberText>* Texts = nullptr) {
  TJson root;
  try {
    TOrderedJsonBuilder builder(Text, root, Name, Texts);
    TJson::sax_parse(Text, &builder);
  } catch (const TJson::exception&) {
    if (const char* refusal = ShapeRefusal(Text)) ThrowRefusal(refusal);
    throw;
  }
  return root;
}

}  // namespace

TJson ParseJson(const std::string& Text) {
  return ParseOrdered(Text);
}

TJson ParseJson(const std::string& Text, const std::string& Name,
                std::vector<TJsonNumberText>& NumberTexts) {
  NumberTexts.clear();
  try {
    return ParseOrdered(Text, &Name, &NumberTexts);
  } catch (...) {
    NumberTexts.clear();
    throw;
  }
}

bool TryParseJson(const std::string& Text, TJson& Out) {
  try {
    Out = ParseOrdered(Text);
    return true;
  } catch (const TJson::exception&) {
    Out = TJson(TJson::value_t::discarded);
    return false;
  }
}

std::string DumpJson(const TJson& Value) {
  return Value.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// What TJson::dump does for a compact text, into a string that already holds text.
void AppendJsonText(std::string& Out, const TJson& Value) {
  json_library::AppendDump(Out, Value);
}

// ---- JSON text without a document ----------------------------------------------------------

void AppendJsonString(std::string& Out, std::string_view Text) {
  Out.push_back('"');
  AppendJsonEscaped(Out, Text, EJsonEscape::LibraryDump);
  Out.push_back('"');
}

void AppendJsonInteger(std::string& Out, std::int64_t Value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Value);
  (void)ec;  // 24 bytes hold every 64-bit value
  Out.append(buf, static_cast<std::size_t>(end - buf));
}

void AppendJsonUnsigned(std::string& Out, std::uint64_t Value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Value);
  (void)ec;  // 24 bytes hold every 64-bit value
  Out.append(buf, static_cast<std::size_t>(end - buf));
}

void AppendJsonDouble(std::string& Out, double Value) {
  if (!std::isfinite(Value)) {
    Out.append("null", 4);
    return;
  }
  char buf[64];
  const char* end = json_library::DoubleToChars(buf, buf + sizeof buf, Value);
  Out.append(buf, static_cast<std::size_t>(end - buf));
}

namespace {

// Deeper values are left to the library's serializer, so the recursion here stays short.
constexpr int kMaxWrittenDepth = 32;

// Value through the writers above; false for what they do not cover (binary,
// deep nesting), with Out partly written.
bool AppendWrittenJsonValue(std::string& Out, const TJson& Value, int Depth) {
  switch (Value.type()) {
    case TJson::value_t::null:
      Out.append("null", 4);
      return true;
    case TJson::value_t::boolean:
      AppendJsonBoolean(Out, Value.get<bool>());
      return true;
    case TJson::value_t::number_integer:
      AppendJsonInteger(Out, Value.get_ref<const TJson::number_integer_t&>());
      return true;
    case TJson::value_t::number_unsigned:
      AppendJsonUnsigned(Out, Value.get_ref<const TJson::number_unsigned_t&>());
      return true;
    case TJson::value_t::number_float:
      AppendJsonDouble(Out, Value.get_ref<const TJson::number_float_t&>());
      return true;
    case TJson::value_t::string:
      AppendJsonString(Out, Value.get_ref<const std::string&>());
      return true;
    case TJson::value_t::array: {
      if (Depth >= kMaxWrittenDepth) return false;
      Out.push_back('[');
      bool first = true;
      for (const TJson& element : Value.get_ref<const TJson::array_t&>()) {
        if (!first) Out.push_back(',');
        first = false;
        if (!AppendWrittenJsonValue(Out, element, Depth + 1)) return false;
      }
      Out.push_back(']');
      return true;
    }
    case TJson::value_t::object: {
      if (Depth >= kMaxWrittenDepth) return false;
      Out.push_back('{');
      bool first = true;
      for (const auto& member : Value.get_ref<const TJson::object_t&>()) {
        if (!first) Out.push_back(',');
        first = false;
        AppendJsonString(Out, member.first);
        Out.push_back(':');
        if (!AppendWrittenJsonValue(Out, member.second, Depth + 1)) return false;
      }
      Out.push_back('}');
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void AppendJsonValue(std::string& Out, const TJson& Value) {
  const std::size_t start = Out.size();
  if (AppendWrittenJsonValue(Out, Value, 0)) return;
  Out.resize(start);
  AppendJsonText(Out, Value);
}

namespace {

// Each value starts with a byte that names its kind, and every string, array
// and object gives its length first, so that no two values write one text.
void AppendCanonicalSize(std::string& Out, char Kind, std::size_t Size) {
  Out.push_back(Kind);
  AppendJsonUnsigned(Out, Size);
  Out.push_back(':');
}

void AppendCanonicalString(std::string& Out, const std::string& Text) {
  AppendCanonicalSize(Out, 's', Text.size());
  Out += Text;
}

void AppendCanonicalValue(std::string& Out, const TJson& Value,
                          std::initializer_list<std::string_view> LeftOut) {
  switch (Value.type()) {
    case TJson::value_t::null:
      Out.push_back('n');
      return;
    case TJson::value_t::boolean:
      Out.push_back(Value.get<bool>() ? 't' : 'f');
      return;
    // Signed and unsigned are one kind: the parser makes every integer without
    // a sign unsigned, and -0 the signed 0.
    case TJson::value_t::number_integer:
      Out.push_back('i');
      AppendJsonInteger(Out, Value.get_ref<const TJson::number_integer_t&>());
      Out.push_back(';');
      return;
    case TJson::value_t::number_unsigned:
      Out.push_back('i');
      AppendJsonUnsigned(Out, Value.get_ref<const TJson::number_unsigned_t&>());
      Out.push_back(';');
      return;
    // The shortest text that reads back as the same double: one per value,
    // -0.0 apart from 0.0.
    case TJson::value_t::number_float:
      Out.push_back('d');
      AppendJsonDouble(Out, Value.get_ref<const TJson::number_float_t&>());
      Out.push_back(';');
      return;
    case TJson::value_t::string:
      AppendCanonicalString(Out, Value.get_ref<const std::string&>());
      return;
    case TJson::value_t::array: {
      const TJson::array_t& elements = Value.get_ref<const TJson::array_t&>();
      AppendCanonicalSize(Out, 'a', elements.size());
      for (const TJson& element : elements) AppendCanonicalValue(Out, element, {});
      return;
    }
    case TJson::value_t::object: {
      std::vector<const TJson::object_t::value_type*> members;
      members.reserve(Value.size());
      for (const auto& member : Value.get_ref<const TJson::object_t&>())
        if (std::find(LeftOut.begin(), LeftOut.end(), member.first) == LeftOut.end())
          members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* A, const auto* B) { return A->first < B->first; });
      AppendCanonicalSize(Out, 'o', members.size());
      for (const auto* member : members) {
        AppendCanonicalString(Out, member->first);
        AppendCanonicalValue(Out, member->second, {});
      }
      return;
    }
    case TJson::value_t::binary: {
      const TJson::binary_t& bytes = Value.get_binary();
      AppendCanonicalSize(Out, 'b', bytes.size());
      Out.append(bytes.begin(), bytes.end());
      return;
    }
    default:
      Out.push_back('x');
      return;
  }
}

}  // namespace

std::string CanonicalJsonText(const TJson& Value, std::initializer_list<std::string_view> LeftOut) {
  std::string out;
  AppendCanonicalValue(out, Value, LeftOut);
  return out;
}

}  // namespace vessor

namespace vessor {
namespace {

unsigned char ByteAt(const std::string& Text, std::size_t Pos) {
  return static_cast<unsigned char>(Text[Pos]);
}

// Copies the well-formed sequence at Pos, or the one byte there read as Windows-1251;
// returns the number of input bytes consumed.
std::size_t RepairOneAt(const std::string& Text, std::size_t Pos, std::string& Out) {
  unsigned char b = ByteAt(Text, Pos);
  if (b < 0x80) {
    Out.push_back(static_cast<char>(b));
    return 1;
  }
  std::size_t len = 0;
  if (Utf8SequenceLengthAt(Text, Pos, len)) {
    Out.append(Text, Pos, len);
    return len;
  }
  AppendUtf8(Out, Cp1251ToCodePoint(b));
  return 1;
}

bool ReadEscapeValue(const std::string& Text, std::size_t Pos, std::uint32_t& Value) {
  if (Pos + 6 > Text.size() || Text[Pos] != '\\' || (Text[Pos + 1] != 'u' && Text[Pos + 1] != 'U'))
    return false;
  Value = 0;
  for (std::size_t i = Pos + 2; i < Pos + 6; ++i) {
    int d = HexDigitValue(Text[i]);
    if (d < 0) return false;
    Value = Value * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// True when one of the eight bytes is 0x80 or above, '"' or '\\': the only bytes
// that can change the repair's output or its state. Clean text is skipped a
// word at a time.
bool HasRepairRelevantByte(const char* P) {
  std::uint64_t w;
  std::memcpy(&w, P, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto hasZeroByte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  return (w & kHighs) != 0 || hasZeroByte(w ^ (kOnes * '"')) || hasZeroByte(w ^ (kOnes * '\\'));
}

// The byte at Pos is 0x80 or above: true when it starts a well-formed sequence,
// which the repair keeps; Pos moves past it.
bool SkipWellFormed(const std::string& Text, std::size_t& Pos) {
  std::size_t len = 0;
  if (!Utf8SequenceLengthAt(Text, Pos, len)) return false;
  Pos += len;
  return true;
}

// A backslash followed by 'u' or 'U' anywhere, in a string or not.
bool HasUnicodeEscapeMark(const std::string& Text) {
  for (std::size_t i = Text.find('\\'); i != std::string::npos; i = Text.find('\\', i + 1))
    if (i + 1 < Text.size() && (Text[i + 1] == 'u' || Text[i + 1] == 'U')) return true;
  return false;
}

bool TextNeedsUtf8Repair(const std::string& Text) {
  return !IsWellFormedUtf8(Text);
}

// The repair's output would differ from Text: a byte that is not UTF-8 in a
// string, or a \u escape of a non-ASCII code point in a string. Well-formed text
// without any \u is the usual case and needs no walk through its strings: the
// repair only changes bytes that are not UTF-8 and such escapes.
bool JsonTextNeedsUtf8Repair(const std::string& Text) {
  if (IsWellFormedUtf8(Text) && !HasUnicodeEscapeMark(Text)) return false;
  const std::size_t n = Text.size();
  bool inString = false;
  for (std::size_t i = 0; i < n;) {
    if (i + 8 <= n && !HasRepairRelevantByte(Text.data() + i)) {
      i += 8;
      continue;
    }
    const char c = Text[i];
    if (!inString) {
      // Outside strings every byte is copied as it is.
      if (c == '"') inString = true;
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      std::uint32_t cp = 0;
      std::size_t len = 0;
      if (TryParseUnicodeEscape(Text, i, cp, len)) return true;
      // The escaped character is taken as it is when it is well-formed.
      if (++i < n) {
        if (static_cast<unsigned char>(Text[i]) < 0x80)
          ++i;
        else if (!SkipWellFormed(Text, i))
          return true;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else if (!SkipWellFormed(Text, i)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool TryParseUnicodeEscape(const std::string& Text, std::size_t Pos, std::uint32_t& CodePoint,
                           std::size_t& Length) {
  std::uint32_t v = 0;
  if (!ReadEscapeValue(Text, Pos, v)) return false;
  // ASCII escapes (quotes, control characters) must stay escapes to keep the JSON valid.
  if (v < 0x80) return false;
  if (v >= 0xDC00 && v <= 0xDFFF) return false;
  if (v >= 0xD800 && v <= 0xDBFF) {
    std::uint32_t low = 0;
    if (!ReadEscapeValue(Text, Pos + 6, low) || low < 0xDC00 || low > 0xDFFF) return false;
    CodePoint = ((v - 0xD800) << 10) + 0x10000 + (low - 0xDC00);
    Length = 12;
    return true;
  }
  CodePoint = v;
  Length = 6;
  return true;
}

std::string NormalizeTextToUtf8(const std::string& Text) {
  if (!TextNeedsUtf8Repair(Text)) return Text;
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size();) i += RepairOneAt(Text, i, out);
  return out;
}

std::string NormalizeJsonTextToUtf8(std::string&& Text) {
  if (!JsonTextNeedsUtf8Repair(Text)) return std::move(Text);
  return NormalizeJsonTextToUtf8(static_cast<const std::string&>(Text));
}

std::string NormalizeJsonTextToUtf8(const std::string& Text) {
  if (!JsonTextNeedsUtf8Repair(Text)) return Text;
  std::string out;
  out.reserve(Text.size());
  bool inString = false, afterBackslash = false;
  for (std::size_t i = 0; i < Text.size();) {
    char c = Text[i];
    if (!inString) {
      out.push_back(c);
      if (c == '"') inString = true;
      ++i;
    } else if (afterBackslash) {
      // The escaped character itself; a stray non-ASCII byte here is still repaired so
      // that string contents always come out as valid UTF-8.
      afterBackslash = false;
      i += RepairOneAt(Text, i, out);
    } else if (c == '\\') {
      std::uint32_t cp = 0;
      std::size_t len = 0;
      if (TryParseUnicodeEscape(Text, i, cp, len)) {
        AppendUtf8(out, cp);
        i += len;
      } else {
        out.push_back(c);
        afterBackslash = true;
        ++i;
      }
    } else if (c == '"') {
      out.push_back(c);
      inString = false;
      ++i;
    } else {
      i += RepairOneAt(Text, i, out);
    }
  }
  return out;
}

std::string NormalizeJsonText(const std::string& Text) {
  return NormalizeJsonTextToUtf8(Text);
}

}  // namespace vessor

namespace vessor {
namespace {

[[noreturn]] void ThrowConversion(const TJson& Value, const char* Target) {
  throw std::runtime_error(std::string("Cannot convert JSON ") + Value.type_name() + " to " +
                           Target);
}

[[noreturn]] void ThrowOutOfRange() {
  throw std::runtime_error("JSON number is out of the 32-bit integer range");
}

std::int32_t CheckedInt32(std::int64_t V) {
  if (V < std::numeric_limits<std::int32_t>::min() || V > std::numeric_limits<std::int32_t>::max())
    ThrowOutOfRange();
  return static_cast<std::int32_t>(V);
}

}  // namespace

std::string JsonToText(const TJson& Value) {
  switch (Value.type()) {
    case TJson::value_t::string:
      return Value.get<std::string>();
    case TJson::value_t::boolean:
      return Value.get<bool>() ? "true" : "false";
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      return DumpJson(Value);
    default:
      ThrowConversion(Value, "string");
  }
}

std::int32_t JsonToInteger(const TJson& Value) {
  switch (Value.type()) {
    case TJson::value_t::number_integer:
      return CheckedInt32(Value.get<std::int64_t>());
    case TJson::value_t::number_unsigned: {
      std::uint64_t u = Value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        ThrowOutOfRange();
      return static_cast<std::int32_t>(u);
    }
    case TJson::value_t::number_float: {
      double r = std::round(Value.get<double>());
      if (!(r >= std::numeric_limits<std::int32_t>::min() &&
            r <= std::numeric_limits<std::int32_t>::max()))
        ThrowOutOfRange();
      return static_cast<std::int32_t>(r);
    }
    case TJson::value_t::boolean:
      return Value.get<bool>() ? 1 : 0;
    case TJson::value_t::string: {
      const std::string& s = Value.get_ref<const std::string&>();
      std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      if (i == s.size()) ThrowConversion(Value, "integer");
      std::int64_t v = 0;
      for (std::size_t k = i; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') ThrowConversion(Value, "integer");
        v = v * 10 + (s[k] - '0');
        if (v > (std::int64_t{1} << 32)) ThrowOutOfRange();
      }
      return CheckedInt32(s[0] == '-' ? -v : v);
    }
    default:
      ThrowConversion(Value, "integer");
  }
}

bool JsonToBoolean(const TJson& Value) {
  switch (Value.type()) {
    case TJson::value_t::boolean:
      return Value.get<bool>();
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
      return Value.get<std::int64_t>() != 0;
    case TJson::value_t::number_float:
      return Value.get<double>() != 0.0;
    case TJson::value_t::string: {
      const std::string& s = Value.get_ref<const std::string&>();
      if (EqualsNoCase(s, "true")) return true;
      if (EqualsNoCase(s, "false")) return false;
      ThrowConversion(Value, "Boolean");
    }
    default:
      ThrowConversion(Value, "Boolean");
  }
}

const TJson* FindJsonMember(const TJson* Obj, const std::string& Name) {
  if (Obj == nullptr || !Obj->is_object()) return nullptr;
  auto it = Obj->find(Name);
  return it == Obj->end() ? nullptr : &*it;
}

std::string GetRequiredString(const TJson* Obj, const std::string& Name) {
  if (Obj == nullptr || !Obj->is_object()) throw std::runtime_error("JSON object expected");
  const TJson* m = FindJsonMember(Obj, Name);
  if (m == nullptr) throw std::runtime_error("Required JSON field \"" + Name + "\" is missing");
  return JsonToText(*m);
}

TOptional<std::string> ReadOptionalString(const TJson* Obj, const std::string& Name) {
  const TJson* m = FindJsonMember(Obj, Name);
  if (m == nullptr || m->is_null()) return TOptional<std::string>::None();
  return TOptional<std::string>::Some(JsonToText(*m));
}

TOptional<std::int32_t> ReadOptionalInteger(const TJson* Obj, const std::string& Name) {
  const TJson* m = FindJsonMember(Obj, Name);
  if (m == nullptr || m->is_null()) return TOptional<std::int32_t>::None();
  return TOptional<std::int32_t>::Some(JsonToInteger(*m));
}

TOptional<bool> ReadOptionalBoolean(const TJson* Obj, const std::string& Name) {
  const TJson* m = FindJsonMember(Obj, Name);
  if (m == nullptr || m->is_null()) return TOptional<bool>::None();
  return TOptional<bool>::Some(JsonToBoolean(*m));
}

std::string ReadTypedString(const TJson* Obj, const std::string& Name, const std::string& Default) {
  const TJson* m = FindJsonMember(Obj, Name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : Default;
}

std::int32_t ReadTypedInteger(const TJson* Obj, const std::string& Name, std::int32_t Default) {
  const TJson* m = FindJsonMember(Obj, Name);
  return m != nullptr && m->is_number() ? JsonToInteger(*m) : Default;
}

bool ReadTypedBoolean(const TJson* Obj, const std::string& Name, bool Default) {
  const TJson* m = FindJsonMember(Obj, Name);
  return m != nullptr && m->is_boolean() ? m->get<bool>() : Default;
}

double ReadTypedDouble(const TJson* Obj, const std::string& Name, double Default) {
  const TJson* m = FindJsonMember(Obj, Name);
  return m != nullptr && m->is_number() ? m->get<double>() : Default;
}

void WriteOptionalString(TJson& Obj, const std::string& Name, const TOptional<std::string>& V) {
  if (V.HasValue) Obj[Name] = V.Value;
}

void WriteOptionalInteger(TJson& Obj, const std::string& Name, const TOptional<std::int32_t>& V) {
  if (V.HasValue) Obj[Name] = V.Value;
}

void WriteOptionalBoolean(TJson& Obj, const std::string& Name, const TOptional<bool>& V) {
  if (V.HasValue) Obj[Name] = V.Value;
}

// ---- Date-times ----------------------------------------------------------------------------

std::string DateTimeToIsoText(TDateTime Value) {
  if (!(Value > 0)) return std::string();
  platform::TLocalTime t = DecodeDateTime(Value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.Year, t.Month, t.Day,
                t.Hour, t.Minute, t.Second, t.Millisecond);
  return buf;
}

void AppendJsonDateTime(std::string& Out, TDateTime Value) {
  if (!(Value > 0)) {
    Out.append("\"\"", 2);
    return;
  }
  const platform::TLocalTime t = DecodeDateTime(Value);
  // Every field but the year is in range by construction; a year of other than
  // four digits takes the general format.
  if (t.Year < 0 || t.Year > 9999) {
    AppendJsonString(Out, DateTimeToIsoText(Value));
    return;
  }
  char buf[25];
  auto put = [&buf](std::size_t At, int Value, int Digits) {
    for (int i = Digits - 1; i >= 0; --i) {
      buf[At + static_cast<std::size_t>(i)] = static_cast<char>('0' + Value % 10);
      Value /= 10;
    }
  };
  buf[0] = '"';
  put(1, t.Year, 4);
  buf[5] = '-';
  put(6, t.Month, 2);
  buf[8] = '-';
  put(9, t.Day, 2);
  buf[11] = 'T';
  put(12, t.Hour, 2);
  buf[14] = ':';
  put(15, t.Minute, 2);
  buf[17] = ':';
  put(18, t.Second, 2);
  buf[20] = '.';
  put(21, t.Millisecond, 3);
  buf[24] = '"';
  Out.append(buf, sizeof buf);
}

namespace {

// Reads exactly Count decimal digits at Pos.
bool ReadDigits(const std::string& S, std::size_t& Pos, int Count, int& Out) {
  if (Pos + static_cast<std::size_t>(Count) > S.size()) return false;
  Out = 0;
  for (int i = 0; i < Count; ++i) {
    char c = S[Pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    Out = Out * 10 + (c - '0');
  }
  Pos += static_cast<std::size_t>(Count);
  return true;
}

bool Expect(const std::string& S, std::size_t& Pos, char C) {
  if (Pos >= S.size() || S[Pos] != C) return false;
  ++Pos;
  return true;
}

}  // namespace

bool TryIsoTextToDateTime(const std::string& S, TDateTime& Value) {
  platform::TLocalTime t;
  std::size_t p = 0;
  if (!ReadDigits(S, p, 4, t.Year) || !Expect(S, p, '-') || !ReadDigits(S, p, 2, t.Month) ||
      !Expect(S, p, '-') || !ReadDigits(S, p, 2, t.Day))
    return false;
  if (!IsValidDate(t.Year, t.Month, t.Day)) return false;
  bool zoned = false;
  int offsetMinutes = 0;
  if (p < S.size()) {
    if (S[p] != 'T' && S[p] != 't' && S[p] != ' ') return false;
    ++p;
    if (!ReadDigits(S, p, 2, t.Hour) || !Expect(S, p, ':') || !ReadDigits(S, p, 2, t.Minute))
      return false;
    if (p < S.size() && S[p] == ':') {
      ++p;
      if (!ReadDigits(S, p, 2, t.Second)) return false;
      if (p < S.size() && (S[p] == '.' || S[p] == ',')) {
        ++p;
        std::size_t start = p;
        int scale = 100;
        for (; p < S.size() && S[p] >= '0' && S[p] <= '9'; ++p) {
          t.Millisecond += (S[p] - '0') * scale;  // digits past milliseconds are dropped
          scale /= 10;
        }
        if (p == start) return false;
      }
    }
    if (t.Hour > 23 || t.Minute > 59 || t.Second > 59) return false;
    if (p < S.size()) {
      char z = S[p++];
      zoned = true;
      if (z == 'Z' || z == 'z') {
        offsetMinutes = 0;
      } else if (z == '+' || z == '-') {
        int hh = 0, mm = 0;
        if (!ReadDigits(S, p, 2, hh)) return false;
        if (p < S.size()) {
          Expect(S, p, ':');
          if (!ReadDigits(S, p, 2, mm)) return false;
        }
        if (hh > 23 || mm > 59) return false;
        offsetMinutes = (hh * 60 + mm) * (z == '-' ? -1 : 1);
      } else {
        return false;
      }
      if (p != S.size()) return false;
    }
  }
  if (!zoned) {
    Value = EncodeDateTime(t);
    return true;
  }
  TDateTime utc = EncodeDateTime(t) - offsetMinutes / 1440.0;
  platform::TLocalTime local;
  if (!platform::UtcToLocalTime(DecodeDateTime(utc), local)) return false;
  Value = EncodeDateTime(local);
  return true;
}

TDateTime IsoTextToDateTime(const std::string& Text) {
  TDateTime v = 0;
  return TryIsoTextToDateTime(Text, v) ? v : 0;
}

// ---- Base64 --------------------------------------------------------------------------------

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

std::string EncodeBase64(const std::uint8_t* Data, std::size_t Size) {
  std::string out;
  out.reserve((Size + 2) / 3 * 4);
  for (std::size_t i = 0; i < Size; i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(Data[i]) << 16;
    if (i + 1 < Size) n |= static_cast<std::uint32_t>(Data[i + 1]) << 8;
    if (i + 2 < Size) n |= Data[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < Size ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < Size ? kBase64Alphabet[n & 63] : '=');
  }
  return out;
}

[[noreturn]] void ThrowInvalidBase64() {
  throw EVessorException(kRpcInvalidParams, "Invalid Base64");
}

}  // namespace

std::string BytesToBase64(const TBytes& Bytes) {
  return EncodeBase64(Bytes.data(), Bytes.size());
}

std::string BytesToBase64(const std::string& Bytes) {
  return EncodeBase64(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
}

TBytes Base64ToBytes(const std::string& Text) {
  TBytes out;
  if (Text.empty()) return out;
  std::string s = Text;
  while (s.size() % 4 != 0) s.push_back('=');
  // At most two padding characters, and only at the very end.
  std::size_t data = s.size();
  while (data > 0 && s[data - 1] == '=') --data;
  if (s.size() - data > 2 || data % 4 == 1) ThrowInvalidBase64();
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    int v = Base64Value(s[i]);
    if (v < 0) ThrowInvalidBase64();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// ---- Copies --------------------------------------------------------------------------------

TJson CloneJsonData(const TJson* Value) {
  if (Value == nullptr) return TJson();
  return TJson::parse(DumpJson(*Value));
}

}  // namespace vessor
