// vorrin: the PPP link service "quellmark".
#include <memory>

#include "pppservice/service_app.h"
#include "server/platform/console_output.h"
#include "server/platform/environment.h"

// The service object is passed as a factory, so VorrinMain decides when to build it; its result is
// the exit code.
int main(int argc, char** argv) {
  return quellmark::VorrinMain(
      vessor::platform::CommandLineArguments(argc, argv), vessor::platform::SystemServiceManager(),
      vessor::platform::ConsoleOutput(), [] { return std::make_unique<quellmark::Tquellmark>(); });
}
