// A named view of the process-wide log: every line is the name, a blank and
// the message. Any thread; never raises.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace quellmark {

// The bytes as two upper-case hexadecimal digits each, separated by blanks.
std::string BytesToHex(const std::vector<std::uint8_t>& Bytes);

class TLogger {
 public:
  explicit TLogger(std::string Name) : Name(std::move(Name)) {}

  void Debug(const std::string& Message) const;
  void Info(const std::string& Message) const;
  void SpecialD(const std::string& Message) const;
  void SpecialE(const std::string& Message) const;
  // ERROR with " (" + the error's message + ")" when an error is given.
  void Error(const std::string& Message, const std::exception* Err = nullptr) const;
  void WriteMethodName(const std::string& MethodName) const;
  void WriteMethodValue(const std::string& ValueName, const std::string& Value) const;
  void WriteSeparator() const;
  void WriteRxData(const std::vector<std::uint8_t>& Bytes) const;
  void WriteTxData(const std::vector<std::uint8_t>& Bytes) const;

 private:
  std::string Name;
};

}  // namespace quellmark
