/*
 * Checks the two steps that give a computer its shown name. pretty_hostname reads the text of a
 * machine-info file, and computer_name_from picks between such a name, the host name and a fixed
 * fallback.
 */
#include "core/src/computer_name.h"

#include <gtest/gtest.h>

namespace kv::host {
namespace KV_UNITY_ID {

TEST(ComputerName, PrettyHostnameOfAMachineInfoFile) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // A missing key gives nullopt, an empty value gives "", and the last of several assignments
  // wins. Inside double quotes a backslash escapes the next quote or backslash.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"PRETTY_HOSTNAME=\"Ann's Studio\"\nCHASSIS=desktop\n", "Ann's Studio"},
      {"PRETTY_HOSTNAME='Bob \"B\" Box'", "Bob \"B\" Box"},
      {"PRETTY_HOSTNAME=\"a \\\"q\\\" \\\\ b\"\n", "a \"q\" \\ b"},
      {"  PRETTY_HOSTNAME = Caf\xc3\xa9  \r\n", "Caf\xc3\xa9"},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
      {"PRETTY_HOSTNAME=one\nPRETTY_HOSTNAME=two\n", "two"},
      {"PRETTY_HOSTNAME=\n", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_hostname(c.text), c.want) << c.text;
}

TEST(ComputerName, FallsBackFromNameToHostName) {
  struct Case {
    std::optional<std::string> pretty, host;
    const char* want;
  };
  // Ill-formed bytes are replaced in the pretty name but rule out a host name altogether. Repeated
  // ".local" endings all go, so ".local" alone leaves nothing and the fallback steps in.
  const Case cases[] = {
      {"  Ann's Studio \n", "studio", "Ann's Studio"},
      {"B\xc3\xbcro", std::nullopt, "B\xc3\xbcro"},
      {"bad\xff", std::nullopt, "bad\xEF\xBF\xBD"},
      {" \t ", "studio.local", "studio"},
      {std::nullopt, "studio.local.local", "studio"},
      {std::nullopt, " studio ", " studio "},  // the host name is not trimmed
      {std::nullopt, ".local", "Kelvarun computer"},
      {std::nullopt, "", "Kelvarun computer"},
      {std::nullopt, "bad\xff", "Kelvarun computer"},
      {std::nullopt, std::nullopt, "Kelvarun computer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computer_name_from(c.pretty, c.host), c.want) << c.pretty.value_or("-") << " / " << c.host.value_or("-");
  }
}

}  // namespace
}  // namespace kv::host
