/*
 * Puts the logger's name before each message and passes it to the process-wide log. The Write
 * methods build their text and go through Debug or Info, so they vanish along with ordinary lines
 * when the log mode is not 0.
 */
#include "pppservice/logger.h"

#include "pppservice/log_file.h"
#include "server/text/hex.h"

namespace quellmark {

std::string BytesToHex(const std::vector<std::uint8_t>& Bytes) {
  return vessor::BytesToSpacedHexText(Bytes);
}

void TLogger::Debug(const std::string& Message) const {
  GetLogFile().Debug(Name + " " + Message);
}
void TLogger::Info(const std::string& Message) const {
  GetLogFile().Info(Name + " " + Message);
}
void TLogger::SpecialD(const std::string& Message) const {
  GetLogFile().SpecialD(Name + " " + Message);
}
void TLogger::SpecialE(const std::string& Message) const {
  GetLogFile().SpecialE(Name + " " + Message);
}

// Err may be null; otherwise its text is copied at once and the pointer is not kept. "failed" with
// "boom" ends as "failed (boom)".
void TLogger::Error(const std::string& Message, const std::exception* Err) const {
  std::string text = Name + " " + Message;
  if (Err) text += std::string(" (") + Err->what() + ")";
  GetLogFile().Error(text);
}

void TLogger::WriteMethodName(const std::string& MethodName) const {
  Debug(MethodName);
}
void TLogger::WriteMethodValue(const std::string& ValueName, const std::string& Value) const {
  Debug(ValueName + ": " + Value);
}
// The rule still carries the logger's name and the INFO tag.
void TLogger::WriteSeparator() const {
  Info(kLogRule);
}
void TLogger::WriteRxData(const std::vector<std::uint8_t>& Bytes) const {
  Debug("<- " + BytesToHex(Bytes));
}
void TLogger::WriteTxData(const std::vector<std::uint8_t>& Bytes) const {
  Debug("-> " + BytesToHex(Bytes));
}

}  // namespace quellmark
