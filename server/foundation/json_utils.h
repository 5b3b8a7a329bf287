// The JSON document type of the server and its one parse and dump entry points.
// Member order is part of every format, so objects keep insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/foundation/date_time.h"
#include "server/text/cp1251.h"
#include "server/text/hex.h"
#include "server/text/utf8.h"

namespace vessor {

using TJson = nlohmann::ordered_json;

// Deeper input is refused before a document is built: copying or dumping a very
// deep document would overflow the stack.
inline constexpr int kMaxJsonDepth = 128;
// Objects keep insertion order, so each member is looked up among the ones
// before it: a wide object costs quadratic time to build. Wider input is
// refused before a document is built.
inline constexpr std::size_t kMaxJsonObjectMembers = 10000;

// Parses Text; throws TJson::parse_error (a std::exception) on invalid JSON,
// nesting deeper than kMaxJsonDepth or an object with more than
// kMaxJsonObjectMembers members.
TJson ParseJson(const std::string& Text);
// The text of a number as it stood in the input, for the object Object (see below).
struct TJsonNumberText {
  std::size_t Object = 0;
  std::string Text;

  bool operator==(const TJsonNumberText&) const = default;
};
// As ParseJson; besides, NumberTexts gets the text of each member Name that is
// read as a floating-point number (a fraction, an exponent, an integer past 64
// bits) or is the integer -0, whose dump would write other digits: of the root
// object (Object 0) and of each object directly in a root array (Object: its
// index there), in order, at most one per object (of a repeated member, the
// last, as the document keeps it). Emptied first, and on failure.
TJson ParseJson(const std::string& Text, const std::string& Name,
                std::vector<TJsonNumberText>& NumberTexts);
// False instead of throwing; Out is left discarded on failure.
bool TryParseJson(const std::string& Text, TJson& Out);
// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const TJson& Value);
// DumpJson's text appended to Out (a reply written around a value without a
// copy of the value's text).
void AppendJsonText(std::string& Out, const TJson& Value);

// ---- JSON text without a document ----------------------------------------------------------
// Single values appended to Out, byte for byte as DumpJson writes them in a document, so
// that a large reply of records can be written once with no document built and freed.
// Strings: quoted; \b \t \n \f \r \" \\ escaped, other control characters as \u00xx
// (lower-case hex), everything else as it is; each invalid UTF-8 sequence becomes U+FFFD
// exactly as the library's error_handler_t::replace makes it. Integers in decimal.
// Doubles in the library's shortest round-trip form ("0.0", "1.5", "1e+100"); NaN and
// infinities as null. Pure functions; any thread.
void AppendJsonString(std::string& Out, std::string_view Text);
void AppendJsonInteger(std::string& Out, std::int64_t Value);
void AppendJsonUnsigned(std::string& Out, std::uint64_t Value);
void AppendJsonDouble(std::string& Out, double Value);
inline void AppendJsonBoolean(std::string& Out, bool Value) {
  if (Value)
    Out.append("true", 4);
  else
    Out.append("false", 5);
}
// The text of a member name, or any text known to need no escape, as it is.
template <std::size_t N>
void AppendJsonLiteral(std::string& Out, const char (&Text)[N]) {
  Out.append(Text, N - 1);
}
// What AppendJsonText writes for Value: the writers above for null, Booleans,
// numbers, strings and the arrays and objects of them, the library's serializer
// (AppendJsonText) for anything else (binary) and for values nested deeper than 32.
void AppendJsonValue(std::string& Out, const TJson& Value);

// A text two values share exactly when they are the same value as the parser
// reads it: object members in any order, strings by their characters whatever
// their escapes, numbers by their value within their kind (integer or
// floating point: 1e2 and 100.0 are one number, 100 another, as a number read
// as text keeps its kind; -0 is 0, -0.0 is not 0.0). Not JSON: for comparing
// and digests only. The members of a root object named in LeftOut are left out.
std::string CanonicalJsonText(const TJson& Value,
                              std::initializer_list<std::string_view> LeftOut = {});

// What one linear pass over a JSON text finds outside its strings: the
// nesting depth of arrays and objects and the most members of one object
// (counted by their ":"). The scan stops once the depth passes kMaxJsonDepth.
// Invalid text gives numbers too; the parser then refuses it.
struct TJsonTextShape {
  int Depth = 0;
  std::size_t MaxObjectMembers = 0;

  bool operator==(const TJsonTextShape&) const = default;
};
TJsonTextShape ScanJsonTextShape(const std::string& Text);
int JsonTextDepth(const std::string& Text);

// Calls Visit(c) for each byte of Text that stands outside its strings (a
// string is skipped to its closing quote, an escape with the byte after it) and
// stops at the first false Visit gives: then false, else true. The one walk under
// the shape scan and the check that a stored text is one value.
template <class TVisit>
bool VisitJsonStructure(const std::string& Text, TVisit&& Visit) {
  const char* p = Text.data();
  const std::size_t n = Text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '"') {
      for (++i; i < n && p[i] != '"'; ++i)
        if (p[i] == '\\') ++i;
      continue;
    }
    if (!Visit(p[i])) return false;
  }
  return true;
}

// Builds an object whose member names are distinct by construction (a record's
// fields), in the order added: room for all members is made once and no name is
// looked up, so a large reply of many records is built without reallocating and
// copying its members. Adding a name twice gives two members; do not.
class TJsonObjectBuilder {
 public:
  explicit TJsonObjectBuilder(std::size_t Members) : Value(TJson::object()) {
    Value.get_ref<TJson::object_t&>().reserve(Members);
  }
  template <typename T>
  TJsonObjectBuilder& Add(const char* Name, T&& Member) {
    Value.get_ref<TJson::object_t&>().emplace_back(Name, TJson(std::forward<T>(Member)));
    return *this;
  }
  TJson Take() { return std::move(Value); }

 private:
  TJson Value;
};

// ---- Optional values ---------------------------------------------------------------------

// A value and a has-value flag, copied by value. An absent JSON member and JSON null both
// read as no value; no value writes no member.
template <typename T>
struct TOptional {
  T Value{};
  bool HasValue = false;

  void SetValue(const T& V) {
    Value = V;
    HasValue = true;
  }
  // Throws std::runtime_error "Optional value is empty" when there is no value.
  const T& GetValue() const {
    if (!HasValue) throw std::runtime_error("Optional value is empty");
    return Value;
  }
  // Leaves Value as it is.
  void Clear() { HasValue = false; }
  T GetValueOrDefault(const T& Default) const { return HasValue ? Value : Default; }
  static TOptional Some(const T& V) {
    TOptional r;
    r.SetValue(V);
    return r;
  }
  static TOptional None() { return TOptional(); }

  bool operator==(const TOptional&) const = default;
};

// ---- Conversions ---------------------------------------------------------------------------
// The one place where a JSON value of any kind becomes text, a 32-bit integer or a
// Boolean. Each throws std::runtime_error with an English message when the value cannot
// be converted; numbers outside the 32-bit range are refused, never wrapped.
//   text:    string as is; number as its JSON text; Boolean "true"/"false".
//   integer: integral number; other number rounded to nearest; string of decimal digits
//            with an optional sign; Boolean 1/0.
//   Boolean: Boolean; number non-zero; string "true"/"false" in any letter case.
// null, arrays and objects never convert.
std::string JsonToText(const TJson& Value);
std::int32_t JsonToInteger(const TJson& Value);
bool JsonToBoolean(const TJson& Value);

// ---- Member readers and writers -----------------------------------------------------------
// Obj may be null or not an object; names match exactly.

// The member, or null when Obj is not an object or has no such member.
const TJson* FindJsonMember(const TJson* Obj, const std::string& Name);

// Throws "JSON object expected" when Obj is not an object, and
// 'Required JSON field "<Name>" is missing' when the member is missing; otherwise the
// member converted by JsonToText (JSON null fails there).
std::string GetRequiredString(const TJson* Obj, const std::string& Name);

// No value for a missing object or member or JSON null; otherwise the member converted by
// JsonToText / JsonToInteger / JsonToBoolean (a failed conversion throws).
TOptional<std::string> ReadOptionalString(const TJson* Obj, const std::string& Name);
TOptional<std::int32_t> ReadOptionalInteger(const TJson* Obj, const std::string& Name);
TOptional<bool> ReadOptionalBoolean(const TJson* Obj, const std::string& Name);

// Typed reads: the member only when it has the named JSON type, else Default. A number
// outside the 32-bit range still throws in ReadTypedInteger.
std::string ReadTypedString(const TJson* Obj, const std::string& Name, const std::string& Default);
std::int32_t ReadTypedInteger(const TJson* Obj, const std::string& Name, std::int32_t Default);
bool ReadTypedBoolean(const TJson* Obj, const std::string& Name, bool Default);
double ReadTypedDouble(const TJson* Obj, const std::string& Name, double Default);

// Add the member only when the optional has a value.
void WriteOptionalString(TJson& Obj, const std::string& Name, const TOptional<std::string>& V);
void WriteOptionalInteger(TJson& Obj, const std::string& Name, const TOptional<std::int32_t>& V);
void WriteOptionalBoolean(TJson& Obj, const std::string& Name, const TOptional<bool>& V);

// ---- Date-times ----------------------------------------------------------------------------

// "yyyy-mm-ddThh:nn:ss.zzz" of a local date-time, no zone; empty for 0 or negative.
std::string DateTimeToIsoText(TDateTime Value);
// DumpJson's text of the string DateTimeToIsoText gives ("" for no date), appended to Out
// without a string made for it.
void AppendJsonDateTime(std::string& Out, TDateTime Value);
// Reads "yyyy-mm-dd", optionally followed by "T" (or a blank) and "hh:nn", ":ss" and a
// fraction after "." or ",", and then optionally "Z" or an offset +hh, +hhmm or +hh:mm
// (or with "-"). A zoned text is converted to local time; a text without a zone is local
// time already. False for anything else.
bool TryIsoTextToDateTime(const std::string& Text, TDateTime& Value);
// As TryIsoTextToDateTime, but 0 for empty or unreadable text; never throws.
TDateTime IsoTextToDateTime(const std::string& Text);

// ---- Base64 --------------------------------------------------------------------------------

using TBytes = std::vector<std::uint8_t>;

// Standard alphabet, "=" padding, no line breaks.
std::string BytesToBase64(const TBytes& Bytes);
std::string BytesToBase64(const std::string& Bytes);
// Missing "=" padding is accepted; any other malformed text (characters outside the
// alphabet, misplaced padding, an impossible length) throws EVessorException kRpcInvalidParams
// "Invalid Base64", so no altered bytes ever reach a device.
TBytes Base64ToBytes(const std::string& Text);

// ---- Copies --------------------------------------------------------------------------------

// An independent deep copy made through the JSON text; null Value gives JSON null.
TJson CloneJsonData(const TJson* Value);

// ---- UTF-8 repair -------------------------------------------------------------------------
// Text from devices, drivers and clients may carry bytes that are not UTF-8 (mostly
// Windows-1251). The repair keeps every well-formed UTF-8 sequence and reads each other
// byte as a Windows-1251 character, so valid UTF-8 passes unchanged and the result is
// always valid UTF-8. Pure functions; any thread.

std::string NormalizeTextToUtf8(const std::string& Text);
// Repairs the string literals of a JSON text: bytes inside strings as above, and
// \uXXXX escapes of non-ASCII code points (surrogate pairs joined) become raw UTF-8.
// Escapes of ASCII characters and lone surrogates stay escapes; bytes outside string
// literals are copied unchanged. The text need not be valid JSON. Text that
// needs no repair (the usual case) is found so by a fast scan; the rvalue form
// then hands it back without a copy.
std::string NormalizeJsonTextToUtf8(const std::string& Text);
std::string NormalizeJsonTextToUtf8(std::string&& Text);
// The same operation as NormalizeJsonTextToUtf8.
std::string NormalizeJsonText(const std::string& Text);

// Building blocks of the repair (positions are 0-based byte offsets): those of the
// text library (IsUtf8Continuation, Utf8SequenceLengthAt and AppendUtf8 in utf8.h,
// Cp1251ToCodePoint in cp1251.h, HexDigitValue in hex.h), and this one.
// Accepts at Pos a backslash, 'u' or 'U' and four hex digits whose value is at least
// 0x80 and not a lone surrogate (a high surrogate must be followed at once by a second
// such escape holding a low surrogate). Length is 6, or 12 for a pair.
bool TryParseUnicodeEscape(const std::string& Text, std::size_t Pos, std::uint32_t& CodePoint,
                           std::size_t& Length);

}  // namespace vessor
