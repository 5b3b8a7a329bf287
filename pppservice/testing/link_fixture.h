// Tests of links and of the module: the stand-in link library's script and
// record (the file "skelby_fake.txt" beside this test executable, removed
// afterwards), the process-wide log in a temporary folder, and bounded waits.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pppservice/log_file.h"
#include "pppservice/platform/ansi_code_page.h"
#include "pppservice/ppp_service_settings.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

namespace quellmark::testing {

class TLinkFixture : public ::testing::Test {
 protected:
  TLinkFixture()
      : Dir("quellmark-link"),
        ScriptPath(vessor::platform::PathToUtf8(
            vessor::platform::Utf8Path(vessor::platform::ExecutableDir()) / "skelby_fake.txt")),
        RecordPath(Dir.File("record.txt")),
        LogPath(Dir.File("quellmark.log")) {
    Script("");
    GetLogFile().SetFileName(LogPath);
    GetLogFile().SetEnabled(true);
  }
  ~TLinkFixture() override {
    GetLogFile().SetEnabled(false);
    std::error_code ec;
    std::filesystem::remove(vessor::platform::Utf8Path(ScriptPath), ec);
  }

  // The stand-in's orders for the next skelby_api_init, with the record file.
  void Script(const std::string& Lines) {
    std::ofstream(vessor::platform::Utf8Path(ScriptPath), std::ios::binary)
        << "record=" << RecordPath << "\n"
        << Lines << "\n";
  }
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    std::ifstream in(vessor::platform::Utf8Path(RecordPath), std::ios::binary);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The log's lines after the time stamp and thread id, as UTF-8.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> out;
    for (const std::string& l : vessor::ReadCrLfLines(LogPath)) {
      const std::size_t tid = l.find("] [");
      const std::size_t text = tid == std::string::npos ? tid : l.find("] ", tid + 2);
      out.push_back(platform::AnsiToUtf8(text == std::string::npos ? l : l.substr(text + 2)));
    }
    return out;
  }
  static bool Contains(const std::vector<std::string>& Lines, const std::string& Line) {
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
  }
  static std::size_t Count(const std::vector<std::string>& Lines, const std::string& Line) {
    return static_cast<std::size_t>(std::count(Lines.begin(), Lines.end(), Line));
  }
  // How long waits (vessor::WaitUntil) may take and how often they look.
  static constexpr std::chrono::milliseconds kWaitLimit{30000};
  static constexpr std::chrono::milliseconds kPollEvery{10};
  static TPPPDevice Device(std::int32_t Com) {
    const std::string net = "192.168." + std::to_string(Com);
    return TPPPDevice{Com, 7000 + Com, 7778, 1080, net + ".1", net + ".2", "8.8.8.8"};
  }
  static std::string WithoutRunLibraryPath() {
    return vessor::platform::PathToUtf8(
        (vessor::platform::Utf8Path(vessor::platform::ExecutableDir()) /
         QUELLMARK_SKELBY_WITHOUT_RUN_RELATIVE_PATH)
            .lexically_normal());
  }

  vessor::TTestTempDir Dir;
  std::string ScriptPath;
  std::string RecordPath;
  std::string LogPath;
};

}  // namespace quellmark::testing
