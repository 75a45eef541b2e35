/*
 * Checks normalize_email and domain_to_ascii from the outside, by feeding them strings and
 * comparing the optional result. One test runs a fixed table of addresses in which an empty
 * optional means refusal, and sends each accepted result through a second time. The other hands a
 * list of domains to a Node script in a single run, then compares its answers one by one with
 * domain_to_ascii. That second test needs node and the tr46 package on the machine and fails when
 * either is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/src/email.h"
#include "core/src/json.h"
#include "core/src/process.h"

namespace kv::email {
namespace KV_UNITY_ID {

// One row of the table below: a label for failure messages, the raw input and the expected
// outcome.
struct Case {
  const char* name;
  // A std::string rather than a char pointer, so that the row with an embedded NUL keeps the bytes
  // after it.
  std::string in;
  std::optional<std::string> out;  // none: refused
};

TEST(NormalizeEmail, Table) {
  // Fills the local part so that, with the "@" and the 189-byte domain, the address lands exactly
  // on the longest accepted length.
  const std::string local64(64, 'a');
  // 254 bytes in all: 64 + "@" + 189 bytes of domain ("x"*61 "." "y"*61 "." "z"*61 ".com" = 61*3+2+4).
  const std::string domain189 = std::string(61, 'x') + "." + std::string(61, 'y') + "." + std::string(61, 'z') + ".com";
  // Guards the two length rows: 64 + 1 + 189 = 254 must be accepted, and one more "a" makes 255,
  // which must be refused. If the helper strings drifted, those rows would no longer test the
  // boundary.
  ASSERT_EQ(local64.size() + 1 + domain189.size(), 254u);
  // Several literals are split, as in "\xC3\xBC" "cher", because a hex escape takes in every hex
  // digit that follows it: unsplit, the "c" would become part of the escape. Keep the split
  // whenever the next character is 0-9 or a-f in either case.
  const std::vector<Case> cases = {
      // trimming, case
      {"plain", "a@example.com", "a@example.com"},
      {"surrounding white space", " \t\nAnna@Example.COM\r\n ", "anna@example.com"},
      {"upper-case local part", "ANNA.Smith+Tag@example.com", "anna.smith+tag@example.com"},
      {"no-break space around", "\xC2\xA0" "a@example.com\xE3\x80\x80", "a@example.com"},
      {"local part keeps other printable ASCII", "o'neil!/=#$%&*^`{|}~-_@example.com", "o'neil!/=#$%&*^`{|}~-_@example.com"},
      {"dots anywhere in the local part", ".a..b.@example.com", ".a..b.@example.com"},
      // IDN
      {"Unicode domain to ACE", "user@B\xC3\xBC" "cher.example", "user@xn--bcher-kva.example"},
      {"upper-case Unicode domain", "user@B\xC3\x9C" "CHER.EXAMPLE", "user@xn--bcher-kva.example"},
      {"non-transitional sharp s", "a@stra\xC3\x9F" "e.de", "a@xn--strae-oqa.de"},
      {"fullwidth dot maps to a dot", "a@example\xEF\xBC\x8E" "com", "a@example.com"},
      {"ACE input stays", "a@xn--bcher-kva.example", "a@xn--bcher-kva.example"},
      {"non-ASCII local part", "j\xC3\xB6rg@example.com", std::nullopt},
      {"underscore in domain (STD3)", "a@ex_ample.com", std::nullopt},
      {"other ASCII punctuation in domain", "a@ex!am/ple&.com", std::nullopt},
      {"full-width underscore in domain", "a@ex\xEF\xBC\xBF" "ample.com", std::nullopt},
      {"character that maps to a dot and a digit", "a@a\xE2\x92\x88" "com", std::nullopt},
      {"hyphen at label start", "a@-example.com", std::nullopt},
      {"hyphen at label end", "a@example-.com", std::nullopt},
      {"hyphens in third and fourth place", "a@ab--cd.com", std::nullopt},
      {"bad ACE label", "a@xn--zz.com", std::nullopt},
      {"label of 64 bytes", "a@" + std::string(64, 'b') + ".com", std::nullopt},
      {"label of 63 bytes", "a@" + std::string(63, 'b') + ".com", "a@" + std::string(63, 'b') + ".com"},
      // lengths
      {"254 bytes", local64 + "@" + domain189, local64 + "@" + domain189},
      {"255 bytes", local64 + "a@" + domain189, std::nullopt},
      {"long local part alone is fine", std::string(200, 'l') + "@example.com", std::string(200, 'l') + "@example.com"},
      // white space, control and format characters inside
      {"empty", "", std::nullopt},
      {"only white space", " \t ", std::nullopt},
      {"inner space", "a b@example.com", std::nullopt},
      {"inner tab", "a\tb@example.com", std::nullopt},
      {"inner no-break space", "a\xC2\xA0" "b@example.com", std::nullopt},
      {"zero-width space", "a\xE2\x80\x8B" "b@example.com", std::nullopt},
      {"zero-width space in domain", "a@exa\xE2\x80\x8Bmple.com", std::nullopt},
      {"soft hyphen in domain", "a@exa\xC2\xADmple.com", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF" "a@example.com", std::nullopt},
      {"bidi override", "a@example.com\xE2\x80\xAE", std::nullopt},
      {"tag character", "a@example.com\xF3\xA0\x80\x81", std::nullopt},
      {"NUL", std::string("a\0b@example.com", 15), std::nullopt},
      {"DEL", "a\x7F" "b@example.com", std::nullopt},
      {"C1 control", "a\xC2\x85" "b@example.com", std::nullopt},
      {"invalid UTF-8", "a\xFF@example.com", std::nullopt},
      // structure
      {"no at sign", "example.com", std::nullopt},
      {"begins with at", "@example.com", std::nullopt},
      {"ends with at", "a@", std::nullopt},
      {"two at signs", "a@b@example.com", std::nullopt},
      {"bare host", "a@localhost", std::nullopt},
      {"trailing dot", "a@example.com.", std::nullopt},
      {"leading dot", "a@.example.com", std::nullopt},
      {"two dots", "a@example..com", std::nullopt},
      // the ten refused characters
      {"comma", "a,b@example.com", std::nullopt},
      {"semicolon", "a;b@example.com", std::nullopt},
      {"angle brackets", "<a@example.com>", std::nullopt},
      {"parentheses", "a(b)@example.com", std::nullopt},
      {"square brackets", "a[b]@example.com", std::nullopt},
      {"double quote", "\"a\"@example.com", std::nullopt},
      {"backslash", "a\\b@example.com", std::nullopt},
  };
  // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it; the name says
  // which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_email(c.in), c.out) << c.name;
    // An accepted result has to be a fixed point. For example, "user@xn--bcher-kva.example", the
    // result for the Unicode spelling, must come back unchanged when it is the input.
    if (c.out) {
      EXPECT_EQ(normalize_email(*c.out), c.out) << c.name << " (normalised again)";
    }
  }
}

// The domain conversion against tr46, an independent UTS #46 implementation from
// npm (test-only; scripts/deps installs it beside its script).
TEST(DomainToAscii, AgreesWithAnIndependentUts46) {
  // The script and its node_modules are looked up in a tr46 folder under the parent path of
  // KV_TEST_DATA.
  const std::string folder = (std::filesystem::path(KV_TEST_DATA).parent_path() / "tr46").string();
  // These two checks stop the test with an install hint, before a failed launch or a script error
  // could obscure the cause.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/node")) << "node is missing; scripts/deps installs what the tests need";
  ASSERT_TRUE(std::filesystem::exists(folder + "/node_modules/tr46"))
      << "npm's tr46 is missing in " << folder << "; scripts/deps installs it";
  // Entries are pasted between JSON quotes without escaping, so none may contain a double quote, a
  // backslash or a line break. The list mixes domains to be converted with ones to be refused, and
  // has label lengths on both sides of the 63-byte limit.
  const std::vector<std::string> domains = {
      "example.com", "EXAMPLE.com", "B\u00fccher.example", "stra\u00dfe.de", "xn--ls8h.la", "\u2603.net",
      "\U0001F4A9.la", "example\uff0ecom", "\u0641\u0627\u0631\u0633\u06cc.example", "\u0915\u094d\u200d.in",
      "a\u200cb.com", "ex_ample.com", "ex!ample.com", "ex\uff3fample.com", "a\u2488com", "-example.com",
      "example-.com", "ab--cd.com", "xn--zz.com", "xn--bcher-kva.example", "XN--BCHER-KVA.example",
      std::string(63, 'b') + ".com", std::string(64, 'b') + ".com", "example..com", ".example.com",
      "", "\u00e9xample.\u0441\u043e\u043c", "\u0131stanbul.tr", "\u03c2\u03bf\u03c3.gr", "\u00df.de",
      "\u2126.com", "\ufb01le.com", "\u3002.com", "a\u0301.com", "\u0661\u0662.com", "1.2.3.4",
      "\u0378.com", "\ue000.com", "\u00a0.com", "x\u00adn.com", "xn--a.com", "xn--.com", "a.xn--ls8h",
  };
  std::string input;
  // One JSON string per line: the empty domain becomes a line holding just two quotes, so it still
  // takes up its own place.
  for (const auto& d : domains) input += "\"" + d + "\"\n";
  // The whole list goes through one process, which spares a Node start for each domain.
  auto out = process::run({.program = "/usr/bin/node", .args = {folder + "/to_ascii.js"}, .stdin_text = input,
                           .time_limit = std::chrono::seconds(30)});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // Checked before the output is read, so a crashed script is reported with its stderr and not as
  // a row of mismatches.
  ASSERT_EQ(out->exit_code, 0) << out->err;
  std::istringstream lines(out->out);
  for (const auto& d : domains) {
    std::string line;
    // Answers are matched to domains by position alone. The script has to print one line per input
    // line in the same order; running out of lines ends the test at the first domain left without
    // an answer.
    ASSERT_TRUE(std::getline(lines, line)) << d;
    // Decodes the same quoted text that the script was sent, so both sides work on the same
    // string.
    auto text = json::Json::parse("\"" + d + "\"").get<std::string>();
    auto expected = json::Json::parse(line);
    std::optional<std::string> want;
    // A JSON null from the script stands for a refusal and leaves want empty, which is how
    // domain_to_ascii reports one too.
    if (!expected.is_null()) want = expected.get<std::string>();
    EXPECT_EQ(domain_to_ascii(text), want) << d;
  }
  // tr46 counts the empty root label after a trailing dot against VerifyDnsLength,
  // which leaves the root label out; an address refuses the trailing dot either way.
  EXPECT_EQ(domain_to_ascii("Example.com."), "example.com.");
  // domain_to_ascii accepts this form, as the line above shows, so the refusal has to come from
  // normalize_email.
  EXPECT_EQ(normalize_email("a@example.com."), std::nullopt);
}

}  // namespace
}  // namespace kv::email
