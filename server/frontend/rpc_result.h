// What a JSON-RPC method gives back: a document, or the JSON text the handler
// wrote itself (for a large result that would otherwise be built as a document
// only to be dumped once) with the shape of that text. The processor writes
// either into the reply the same way, and so does a replay of a stored outcome.
#pragma once

#include <string>

#include "server/foundation/json_utils.h"

namespace vessor {

// True when no container in Value, which stands at Depth of its document, lies
// deeper than kMaxJsonDepth and no object has more than kMaxJsonObjectMembers
// members: the dump of that document is then within ParseJson's caps.
bool JsonWithinParseCaps(const TJson& Value, int Depth);

class TRpcResult {
 public:
  // A null document.
  TRpcResult() = default;
  // Handlers return documents; this lets them do so unchanged.
  TRpcResult(TJson Document) : Value(std::move(Document)) {}  // NOLINT(google-explicit-constructor)

  // Text must be what DumpJson gives for the result's value, and Shape what
  // ScanJsonTextShape finds in Text: the reply then holds Text unchanged and
  // is the one the value's document would have given.
  static TRpcResult FromText(std::string Text, const TJsonTextShape& Shape);

  bool IsText() const { return HasText; }
  // The document; null for a result given as text.
  const TJson& Document() const { return Value; }
  // The text; empty for a result given as a document.
  const std::string& Text() const { return JsonText; }
  const TJsonTextShape& Shape() const { return TextShape; }

  // Appends what DumpJson writes for the result's value.
  void AppendJson(std::string& Out) const;
  // What AppendJson appends.
  std::string DumpText() const;
  // JsonWithinParseCaps of the result's value standing at Depth.
  bool WithinParseCaps(int Depth) const;

 private:
  TJson Value;
  std::string JsonText;
  TJsonTextShape TextShape;
  bool HasText = false;
};

}  // namespace vessor
