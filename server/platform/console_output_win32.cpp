#include "server/platform/console_output.h"

#include <iostream>
#include <streambuf>

namespace vessor::platform {

namespace {

// Drops the CR of every CR LF pair: the text mode below writes the LF as CR LF.
class TCrLfCollapsingBuffer : public std::streambuf {
 public:
  explicit TCrLfCollapsingBuffer(std::streambuf* Target) : Target(Target) {}

 protected:
  int_type overflow(int_type Ch) override {
    if (traits_type::eq_int_type(Ch, traits_type::eof())) return traits_type::not_eof(Ch);
    const char c = traits_type::to_char_type(Ch);
    if (PendingCr) {
      PendingCr = false;
      if (c != '\n' && traits_type::eq_int_type(Target->sputc('\r'), traits_type::eof()))
        return traits_type::eof();
    }
    if (c == '\r') {
      PendingCr = true;
      return Ch;
    }
    return Target->sputc(c);
  }

  int sync() override {
    if (PendingCr) {
      PendingCr = false;
      Target->sputc('\r');
    }
    return Target->pubsync();
  }

 private:
  std::streambuf* Target;
  bool PendingCr = false;
};

}  // namespace

std::ostream& ConsoleOutput() {
  static TCrLfCollapsingBuffer buffer(std::cout.rdbuf());
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace vessor::platform
