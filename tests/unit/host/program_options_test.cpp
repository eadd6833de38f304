/*
 * Checks the command line parser with a table of argument lists, where an empty optional means the
 * whole list is refused, and checks the usage text on its own.
 */
#include <gtest/gtest.h>

#include "host/program_options.h"

namespace {

TEST(ProgramOptions, BackgroundIsTheOneOptionAndAnythingElseIsRefused) {
  struct Case {
    QStringList arguments;
    std::optional<bool> background;  // none: refused
  };
  // The match is exact and case-sensitive. Repeating the option is fine, but one foreign argument,
  // even an empty one, refuses everything, including a valid option beside it.
  const std::vector<Case> cases = {
      {{}, false},
      {{QStringLiteral("--background")}, true},
      {{QStringLiteral("--background"), QStringLiteral("--background")}, true},
      {{QStringLiteral("--Background")}, std::nullopt},
      {{QStringLiteral("-background")}, std::nullopt},
      {{QStringLiteral("--background=1")}, std::nullopt},
      {{QStringLiteral("--background"), QStringLiteral("extra")}, std::nullopt},
      {{QStringLiteral("")}, std::nullopt},
      {{QStringLiteral("--help")}, std::nullopt},
      {{QStringLiteral("-platform"), QStringLiteral("offscreen")}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ProgramOptions> parsed = parseProgramArguments(c.arguments);
    const std::string name = c.arguments.join(u' ').toStdString();
    // Ends the test on a mismatch, so the line below can dereference c.background whenever parsed
    // holds a value.
    ASSERT_EQ(parsed.has_value(), c.background.has_value()) << name;
    if (parsed) EXPECT_EQ(parsed->background, *c.background) << name;
  }
}

TEST(ProgramOptions, TheUsageSaysHowToCallWithoutRepeatingWhatWasTyped) {
  const QString usage = programUsageText();
  EXPECT_TRUE(usage.contains(QStringLiteral("Aufruf: Ferrolyn [--background]\n")));
  EXPECT_TRUE(usage.endsWith(u'\n'));
}

}  // namespace
