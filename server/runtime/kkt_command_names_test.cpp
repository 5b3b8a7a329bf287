/*
 * Checks how a raw frame is turned into a code, its hexadecimal text and a name. One test walks a
 * table of chosen frames, the other tries every second byte after 0xFF and counts the names found.
 */
#include "server/runtime/kkt_command_names.h"

#include <gtest/gtest.h>

namespace vessor {
namespace {

TEST(KktCommandNames, CodeTextAndName) {
  // The cases cover the edges of the code's length: {0xFD, 0x01} gives 0xFD because the second
  // byte is data, {0xFF, 0x01, 0xAB} gives 0xFF01, and a lone 0xFF stays 0xFF.
  struct Case {
    TBytes Frame;
    std::int32_t Code;
    std::string Text, Name;
  } cases[] = {
      {{0x10}, 0x10, "10", "Короткий запрос состояния"},
      {{0xFF, 0x01, 0xAB}, 0xFF01, "FF 01", "Запрос статуса ФН"},
      {{0xFE, 0x03}, 0xFE03, "FE 03", "Загрузка символа шрифта"},
      {{0xFE, 0x99}, 0xFE99, "FE 99", "Сервисная команда"},
      {{0xFE}, 0xFE, "FE", "Сервисная команда"},
      {{0xFF}, 0xFF, "FF", "Неизвестная команда"},
      {{0xFF, 0x99}, 0xFF99, "FF 99", "Неизвестная команда"},
      {{}, -1, "<empty>", "Неизвестная команда"},
      {{0x04}, 0x04, "04", "Неизвестная команда"},
      {{0x00}, 0x00, "00", "Неизвестная команда"},
      {{0xFD, 0x01}, 0xFD, "FD", "Управление портом"},
      {{0x01}, 0x01, "01", "Запрос дампа"},
      {{0xFF, 0x7C}, 0xFF7C, "FF 7C", "Сформировать чек коррекции v4"},
      {{0xE0, 0xFF, 0x01}, 0xE0, "E0", "Открытие смены"},
      // The maker's texts as they are: odd spellings and double blanks.
      {{0xDD}, 0xDD, "DD", "Загрузга данных в буфер"},
      {{0x95}, 0x95, "95", "прихода нефтепродуктов"},
      {{0xFF, 0x39}, 0xFF39, "FF 39", "Получить статус информационного  обмена"},
      {{0xFF, 0x64}, 0xFF64, "FF 64", "Передача в ФН  TLV из буфера"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetKktCommandCode(c.Frame), c.Code) << c.Text;
    EXPECT_EQ(FormatKktCommandCode(c.Frame), c.Text);
    EXPECT_EQ(GetKktCommandName(c.Frame), c.Name) << c.Text;
  }
}

TEST(KktCommandNames, EveryTwoByteFfCodeWithoutEntryIsUnknown) {
  // Names exist only for codes the table lists; everything else under FF falls back.
  int named = 0;
  for (int second = 0; second < 256; ++second) {
    TBytes frame{0xFF, static_cast<std::uint8_t>(second)};
    if (GetKktCommandName(frame) != "Неизвестная команда") ++named;
  }
  // The sum is 65, one term per row of the table; adding or removing a name under FF means
  // changing its term.
  EXPECT_EQ(named, 13 + 16 + 14 + 3 + 10 + 9);  // rows FF0x, FF3x, FF4x, FF5x, FF6x, FF7x
}

}  // namespace
}  // namespace vessor
