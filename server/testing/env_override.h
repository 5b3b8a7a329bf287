// Environment variables set for one test and put back afterwards; children
// started meanwhile inherit them. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/platform/environment.h"

namespace vessor {

// Copying is ruled out because two copies would each restore the same variables.
class TEnvOverride {
 public:
  TEnvOverride() = default;
  TEnvOverride(const TEnvOverride&) = delete;
  TEnvOverride& operator=(const TEnvOverride&) = delete;
  ~TEnvOverride() {
    // Newest first, so the oldest value wins: if A is changed to B and then to C, the saved values
    // are A and B, and writing B before A leaves A.
    for (auto it = Saved.rbegin(); it != Saved.rend(); ++it) {
      if (it->second.has_value())
        platform::SetEnv(it->first, *it->second);
      else
        platform::UnsetEnv(it->first);
    }
  }

  void Set(const std::string& Name, const std::string& Value) {
    Remember(Name);
    EXPECT_TRUE(platform::SetEnv(Name, Value)) << Name;
  }
  void Unset(const std::string& Name) {
    Remember(Name);
    platform::UnsetEnv(Name);
  }

 private:
  void Remember(const std::string& Name) {
    const std::string value = platform::GetEnv(Name);
    // An empty value is saved as unset, so a variable that was set but empty is removed on
    // restore.
    Saved.emplace_back(Name, value.empty() ? std::nullopt : std::optional<std::string>(value));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

}  // namespace vessor
