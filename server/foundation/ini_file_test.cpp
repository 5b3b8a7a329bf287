/*
 * Checks the INI reader through its public calls. A table of small texts runs through one
 * parameterized test, which parses each text and compares a single lookup with the expected
 * result. Separate tests cover the default of ReadString and loading from disk, with a temporary
 * directory made and removed inside the test.
 */
#include "server/foundation/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "server/platform/fs_path.h"

namespace vessor {
namespace {

// Expected tells two outcomes apart: nullopt for an entry that must not be found, an empty string
// for one found without a value. The text pointers are not owned and must outlive the case.
struct TIniCase {
  const char* Name;
  const char* Text;
  const char* Section;
  const char* Key;
  std::optional<std::string> Expected;
};

class IniFileLookupTest : public ::testing::TestWithParam<TIniCase> {};

// Name is printed on failure, to tell which row broke.
TEST_P(IniFileLookupTest, FindsAsTheProfileFunctionsDo) {
  const auto& c = GetParam();
  EXPECT_EQ(TIniFile::Parse(c.Text).Find(c.Section, c.Key), c.Expected) << c.Name;
}

const std::string kLongValue(100000, 'x');
// A named constant, not a temporary, because the table keeps only the pointer from its c_str().
const std::string kLongText = "[server]\nlog_dir=" + kLongValue + "\n";

// In the shadowing rows the second [SERVER] matches the first by name, so its entries are dropped:
// b is not found and a stays 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniFileLookupTest,
    ::testing::Values(
        TIniCase{"plain", "[server]\nport=1\n", "server", "port", "1"},
        TIniCase{"section and key case", "[SeRvEr]\nJSON_RPC_Port=8090\n", "server",
                 "json_rpc_port", "8090"},
        TIniCase{"blanks trimmed", "  [ server ]  \n\t key \t=  a b  \r\n", "server", "key", "a b"},
        TIniCase{"first duplicate key wins", "[server]\nk=1\nK=2\n", "server", "k", "1"},
        TIniCase{"repeated section is shadowed", "[server]\na=1\n[other]\n[SERVER]\na=2\nb=3\n",
                 "server", "b", std::nullopt},
        TIniCase{"first section's value in spite of repeat", "[server]\na=1\n[SERVER]\na=2\n",
                 "server", "a", "1"},
        TIniCase{"double quotes stripped", "[s]\nk=\" x \"\n", "s", "k", " x "},
        TIniCase{"single quotes stripped", "[s]\nk='y'\n", "s", "k", "y"},
        TIniCase{"unpaired quote kept", "[s]\nk=\"y\n", "s", "k", "\"y"},
        TIniCase{"comment line", "[s]\n; k=1\nk=2\n", "s", "k", "2"},
        TIniCase{"no inline comments", "[s]\nk=1 ; one\n", "s", "k", "1 ; one"},
        TIniCase{"equals inside value", "[s]\nk=a=b\n", "s", "k", "a=b"},
        TIniCase{"empty value", "[s]\nk=\n", "s", "k", ""},
        TIniCase{"key without equals", "[s]\nk\n", "s", "k", ""},
        TIniCase{"entry before any section", "k=1\n[s]\n", "s", "k", std::nullopt},
        TIniCase{"missing section", "[s]\nk=1\n", "t", "k", std::nullopt},
        TIniCase{"key in other section", "[a]\nk=1\n[b]\n", "b", "k", std::nullopt},
        TIniCase{"CR line ends", "[s]\rk=1\rj=2", "s", "j", "2"},
        TIniCase{"byte-order mark", "\xEF\xBB\xBF[s]\nk=1\n", "s", "k", "1"},
        TIniCase{"UTF-8 value", "[s]\nk=C:\\Данные\n", "s", "k", "C:\\Данные"},
        TIniCase{"no line limit", kLongText.c_str(), "server", "log_dir", kLongValue}));

TEST(IniFileTest, ReadStringFallsBackToDefault) {
  TIniFile ini = TIniFile::Parse("[s]\nk=v\n");
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "v");
  EXPECT_EQ(ini.ReadString("s", "x", "d"), "d");
}

TEST(IniFileTest, LoadsFileAndFailsOnMissingFile) {
  // The random suffix keeps runs that share the temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() /
             ("vessor_ini_test_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto path = dir / "t.ini";
  {
    // The inner block closes the stream, so the text is on disk before Load opens the file.
    std::ofstream out(path, std::ios::binary);
    out << "[server]\r\ndata_dir=/srv/kkt\r\n";
  }
  EXPECT_EQ(TIniFile::Load(platform::PathToUtf8(path)).Find("server", "data_dir"), "/srv/kkt");
  // Removing the directory first makes the path that just loaded a missing one for the next check.
  std::filesystem::remove_all(dir);
  EXPECT_THROW(TIniFile::Load(platform::PathToUtf8(path)), std::runtime_error);
}

}  // namespace
}  // namespace vessor
