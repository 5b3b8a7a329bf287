#include "server/frontend/rpc_result.h"

namespace vessor {

bool JsonWithinParseCaps(const TJson& Value, int Depth) {
  if (!Value.is_structured()) return true;
  if (Depth > kMaxJsonDepth) return false;
  if (Value.is_object() && Value.size() > kMaxJsonObjectMembers) return false;
  for (const TJson& member : Value)
    if (member.is_structured() && !JsonWithinParseCaps(member, Depth + 1)) return false;
  return true;
}

TRpcResult TRpcResult::FromText(std::string Text, const TJsonTextShape& Shape) {
  TRpcResult result;
  result.JsonText = std::move(Text);
  result.TextShape = Shape;
  result.HasText = true;
  return result;
}

void TRpcResult::AppendJson(std::string& Out) const {
  // A text comes with room for the reply's tail, so that a large reply is not
  // copied again as the tail is added.
  constexpr std::size_t kTailRoom = 64;
  if (HasText) {
    Out.reserve(Out.size() + JsonText.size() + kTailRoom);
    Out += JsonText;
  } else {
    AppendJsonValue(Out, Value);
  }
}

std::string TRpcResult::DumpText() const {
  std::string out;
  AppendJson(out);
  return out;
}

bool TRpcResult::WithinParseCaps(int Depth) const {
  if (!HasText) return JsonWithinParseCaps(Value, Depth);
  // The text's outermost container stands at Depth.
  if (TextShape.Depth > 0 && Depth + TextShape.Depth - 1 > kMaxJsonDepth) return false;
  return TextShape.MaxObjectMembers <= kMaxJsonObjectMembers;
}

}  // namespace vessor
