/*
 * Pins down how ini text is parsed, how raw bytes are decoded and how a real file is loaded. Two
 * tables drive most of it: one sends text through Parse and Find, the other sends bytes through
 * DecodeText with a substitute for the ANSI conversion, so the results do not depend on the
 * machine's code page. Load is tested separately with a temporary file, because it needs the file
 * system.
 */
#include "server/text/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "server/platform/fs_path.h"

namespace vessor {
namespace {

// One lookup: Text is parsed, then Key is sought in Section. Text is a C string, so a case cannot
// hold a NUL byte.
struct TIniCase {
  const char* Name;
  const char* Text;
  const char* Section;
  const char* Key;
  // No value means the key was not found, which differs from an empty string: "k=" and a bare "k"
  // both expect "".
  std::optional<std::string> Expected;
};

class IniFileLookupTest : public ::testing::TestWithParam<TIniCase> {};

TEST_P(IniFileLookupTest, FindsAsTheProfileFunctionsDo) {
  const auto& c = GetParam();
  EXPECT_EQ(TIniFile::Parse(c.Text).Find(c.Section, c.Key), c.Expected) << c.Name;
}

// Both strings live at namespace scope because the last case keeps a bare pointer into kLongText,
// which must stay valid until the test runs. kLongValue comes first, since kLongText is built from
// it.
const std::string kLongValue(100000, 'x');
const std::string kLongText = "[server]\nlog_dir=" + kLongValue + "\n";

// The duplicate cases come in pairs of meaning: a repeated section neither replaces a value of the
// first ("a" stays "1") nor adds a key to it ("b" is not found).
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

// The bytes are a std::string, not a C string, because UTF-16 text holds NUL bytes that would cut
// it short.
struct TDecodeCase {
  const char* Name;
  std::string Bytes;
  std::string Expected;
};

// The ANSI code page stands in as a marker around the bytes it was handed.
std::string MarkedAnsi(const std::string& Ansi) {
  // The marker shows that the fallback ran and which bytes it received; a result without it shows
  // that another branch answered.
  return "ansi(" + Ansi + ")";
}

class IniFileDecodeTest : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(IniFileDecodeTest, ReadsBytesAsTheProfileFunctionsDo) {
  const auto& c = GetParam();
  EXPECT_EQ(TIniFile::DecodeText(c.Bytes, MarkedAnsi), c.Expected) << c.Name;
}

using namespace std::string_literals;

// The s suffix keeps the NUL bytes inside the UTF-16 literals. The byte order shows in one letter:
// 16 04 after the little-endian mark and 04 16 after the big-endian one are both U+0416. Malformed
// bytes after a UTF-8 mark are repaired, while the same kind of bytes without a mark go to the
// ANSI conversion whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniFileDecodeTest,
    ::testing::Values(
        TDecodeCase{"empty file", "", ""}, TDecodeCase{"ASCII", "[s]\r\nk=v\r\n", "[s]\r\nk=v\r\n"},
        TDecodeCase{"valid UTF-8 without a mark", "k=Журнал.log 日 \xF0\x9F\x98\x80",
                    "k=Журнал.log 日 \xF0\x9F\x98\x80"},
        TDecodeCase{"UTF-8 mark", "\xEF\xBB\xBFk=Данные", "k=Данные"},
        TDecodeCase{"UTF-8 mark only", "\xEF\xBB\xBF", ""},
        TDecodeCase{"UTF-8 mark, malformed bytes repaired", "\xEF\xBB\xBFk=\xC4\xE0\xED!",
                    "k=\uFFFD\uFFFD\uFFFD!"},
        TDecodeCase{"ANSI (Windows-1251)", "k=\xC6\xF3\xF0\xED\xE0\xEB.log",
                    "ansi(k=\xC6\xF3\xF0\xED\xE0\xEB.log)"},
        TDecodeCase{"valid UTF-8 mixed with one ANSI byte", "k=Данные\xC4", "ansi(k=Данные\xC4)"},
        TDecodeCase{"overlong form is no UTF-8", "k=\xC0\xAF", "ansi(k=\xC0\xAF)"},
        TDecodeCase{"encoded surrogate is no UTF-8", "k=\xED\xA0\x80", "ansi(k=\xED\xA0\x80)"},
        TDecodeCase{"cut UTF-8 at the end", "k=\xD0", "ansi(k=\xD0)"},
        TDecodeCase{"UTF-16 LE", "\xFF\xFEk\0=\0\x16\x04\r\0\n\0"s, "k=Ж\r\n"},
        TDecodeCase{"UTF-16 BE", "\xFE\xFF\0k\0=\x04\x16"s, "k=Ж"},
        TDecodeCase{"UTF-16 mark only", "\xFF\xFE", ""},
        TDecodeCase{"UTF-16 odd byte at the end dropped", "\xFF\xFEk\0=\0v"s, "k="},
        TDecodeCase{"UTF-16 surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
        TDecodeCase{"UTF-16 lone surrogates", "\xFF\xFE\x3D\xD8k\0\x00\xDE"s, "\uFFFDk\uFFFD"}));

// The section exists in both lookups, so the second shows that a missing key alone is enough for
// the default.
TEST(IniFileTest, ReadStringFallsBackToDefault) {
  TIniFile ini = TIniFile::Parse("[s]\nk=v\n");
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "v");
  EXPECT_EQ(ini.ReadString("s", "x", "d"), "d");
}

TEST(IniFileTest, LoadsFileAndFailsOnMissingFile) {
  // The random number keeps runs that share the temporary directory from using the same folder.
  auto dir = std::filesystem::temp_directory_path() /
             ("vessor_ini_test_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto path = dir / "t.ini";
  {
    // The enclosing block closes the stream, so the text is on file before Load opens it. Binary
    // mode keeps the written CR LF as it is on every platform.
    std::ofstream out(path, std::ios::binary);
    out << "[server]\r\ndata_dir=/srv/kkt\r\n";
  }
  EXPECT_EQ(TIniFile::Load(platform::PathToUtf8(path)).Find("server", "data_dir"), "/srv/kkt");
  // Removing the folder turns the path that just loaded into the missing-file case, where the open
  // fails and Load throws.
  std::filesystem::remove_all(dir);
  EXPECT_THROW(TIniFile::Load(platform::PathToUtf8(path)), std::runtime_error);
}

}  // namespace
}  // namespace vessor
