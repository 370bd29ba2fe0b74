#include "server/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavro::server {
namespace {

struct Case {
  std::vector<std::string> args;
  int status;                         // exit status when parsing ends the process
  std::optional<CliCommand> command;  // when parsing yields a command
  std::optional<std::string> root_config;
};

TEST(CommandLineTest, ParsesAndRefusesAsDocumented) {
  std::vector<Case> cases = {
      {{}, 0, std::nullopt, std::nullopt},
      {{"--config", "a.toml"}, 0, std::nullopt, "a.toml"},
      {{"--config=a.toml"}, 0, std::nullopt, "a.toml"},
      {{"serve", "--config", "a.toml"}, 0, ServeArgs{"a.toml"}, std::nullopt},
      {{"--config", "a.toml", "probe"}, 2, std::nullopt, std::nullopt},
      {{"--config", "a.toml", "release"}, 2, std::nullopt, std::nullopt},
      {{"probe"}, 0, ProbeArgs{std::nullopt, std::nullopt, 5}, std::nullopt},
      {{"probe", "--timeout-secs", "1", "--url", "http://h/readyz"},
       0,
       ProbeArgs{std::nullopt, "http://h/readyz", 1},
       std::nullopt},
      {{"probe", "--timeout-secs", "0"}, 2, std::nullopt, std::nullopt},
      {{"probe", "--timeout-secs", "x"}, 2, std::nullopt, std::nullopt},
      {{"release"}, 0, ReleaseArgs{1}, std::nullopt},
      {{"release", "--pid", "42"}, 0, ReleaseArgs{42}, std::nullopt},
      {{"release", "--pid", "0"}, 2, std::nullopt, std::nullopt},
      {{"release", "--pid", "-1"}, 2, std::nullopt, std::nullopt},
      {{"release", "--pid", "2147483648"}, 2, std::nullopt, std::nullopt},
      {{"serve", "--version"}, 2, std::nullopt, std::nullopt},
      {{"frobnicate"}, 2, std::nullopt, std::nullopt},
      {{"--version"}, 0, std::nullopt, std::nullopt},
      {{"--help"}, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"tavro-server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::ostringstream out, err;
    auto outcome = parse_command_line(args, out, err);
    bool ends_process = !outcome.cli;
    if (c.status != 0 || c.args == std::vector<std::string>{"--version"} ||
        c.args == std::vector<std::string>{"--help"}) {
      ASSERT_TRUE(ends_process);
      EXPECT_EQ(outcome.exit_status, c.status) << err.str();
      continue;
    }
    ASSERT_FALSE(ends_process) << err.str();
    EXPECT_EQ(outcome.cli->command, c.command);
    EXPECT_EQ(outcome.cli->serve.config, c.root_config);
  }
}

TEST(CommandLineTest, VersionAndHelpGoToStandardOutput) {
  std::ostringstream out, err;
  parse_command_line({"tavro-server", "--version"}, out, err);
  EXPECT_EQ(out.str(), "tavro-server 0.54.0\n");
  std::ostringstream hout, herr;
  auto outcome = parse_command_line({"tavro-server", "help", "release"}, hout, herr);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_NE(hout.str().find("--pid"), std::string::npos);
}

}  // namespace
}  // namespace tavro::server
