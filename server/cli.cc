#include "server/cli.h"

#include <CLI/CLI.hpp>

#include <limits>
#include <ostream>

namespace tavro::server {
namespace {

constexpr const char* kServeConfigHelp =
    "Path to the configuration file. Falls back to `TAVRO_CONFIG`, `./tavro.toml`, "
    "`/etc/tavro/tavro.toml`, and the platform-default config directory, in that order. When no "
    "file is found the workspace defaults are used (SQLite catalog + in-memory broker under "
    "`.tavro/`)";

constexpr const char* kProbeConfigHelp =
    "Path to the configuration file, consulted only when `--url` is absent. Falls back to "
    "`TAVRO_CONFIG`, `./tavro.toml`, `/etc/tavro/tavro.toml`, and the platform-default config "
    "directory, in that order — byte-for-byte the same resolution `serve`'s `--config` runs";

constexpr const char* kProbeUrlHelp =
    "URL to GET. Defaults to `http://<host>:<port>/readyz`, derived from the resolved `[server] "
    "health_listen` (the SAME config resolution `serve` uses — `--config`, `TAVRO_CONFIG`, "
    "`./tavro.toml`, `/etc/tavro/tavro.toml`, the platform config directory), with a wildcard "
    "bind host (`0.0.0.0`, `::`) rewritten to its loopback equivalent";

constexpr const char* kServeAbout =
    "Bind the Flight SQL + gRPC + health listeners and serve until a shutdown signal arrives. The "
    "default when no subcommand is given";

constexpr const char* kProbeAbout =
    "GET the server's `/readyz` endpoint once and exit 0 on HTTP 200, 1 otherwise. A generic "
    "supervisor readiness check — see [`tavro_server::probe`]";

constexpr const char* kReleaseAbout =
    "Send SIGINT to a serving `tavro-server` (pid 1 by default) so it RELEASES: every job lease "
    "it holds is handed back to the catalog at once and the process exits 0, leaving the "
    "in-flight job claimable by a successor within one idle poll. The uniform actuator for a "
    "`preStop` hook — the distroless images have no shell for `kill`. Knows nothing about jobs; "
    "exit 0 when the signal was sent, 1 with the OS error otherwise";

constexpr const char* kLongAbout =
    "CLI for the OSS `tavro-server`.\n\n"
    "`serve` is the implicit default subcommand: a bare `tavro-server` or `tavro-server --config "
    "X` (no subcommand keyword) serves, identically to `tavro-server serve` / `tavro-server serve "
    "--config X`. Once a subcommand keyword IS given, the top-level flattened flags conflict with "
    "it — e.g. `tavro-server --config X probe` is a parse error, since `--config` only means "
    "something for `serve` and `probe` does not take it.";

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  CLI::App app(kLongAbout, "tavro-server");
  app.set_version_flag("-V,--version", std::string("tavro-server ") + kVersion);
  app.require_subcommand(0, 1);
  app.allow_windows_style_options(false);

  Cli cli;
  std::string root_config, serve_config, probe_config, probe_url;
  auto* root_config_opt = app.add_option("--config", root_config, kServeConfigHelp)
                              ->type_name("CONFIG")
                              ->take_last()
                              ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  auto* serve = app.add_subcommand("serve", kServeAbout);
  auto* serve_config_opt = serve->add_option("--config", serve_config, kServeConfigHelp)
                               ->type_name("CONFIG")
                               ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  ProbeArgs probe_args;
  auto* probe = app.add_subcommand("probe", kProbeAbout);
  auto* probe_config_opt = probe->add_option("--config", probe_config, kProbeConfigHelp)
                               ->type_name("CONFIG")
                               ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto* probe_url_opt = probe->add_option("--url", probe_url, kProbeUrlHelp)
                            ->type_name("URL")
                            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  probe
      ->add_option("--timeout-secs", probe_args.timeout_secs,
                   "Request timeout, in seconds. Must be at least 1")
      ->type_name("TIMEOUT_SECS")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()));

  ReleaseArgs release_args;
  auto* release = app.add_subcommand("release", kReleaseAbout);
  release
      ->add_option("--pid", release_args.pid,
                   "The serving process to signal. Defaults to 1 — the container's entrypoint")
      ->type_name("PID")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(CLI::Range(std::int32_t{1}, std::numeric_limits<std::int32_t>::max()));

  auto* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("COMMAND", help_topics);

  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
    if (app.got_subcommand(help)) {
      CLI::App* target = &app;
      if (!help_topics.empty()) {
        try {
          target = app.get_subcommand(help_topics.front());
        } catch (const CLI::OptionNotFound&) {
          err << "error: unrecognized subcommand '" << help_topics.front() << "'\n";
          return {std::nullopt, 2};
        }
      }
      out << target->help();
      return {std::nullopt, 0};
    }
    bool has_sub = app.get_subcommands().size() > 0;
    if (has_sub && root_config_opt->count() > 0) {
      err << "error: the argument '--config <CONFIG>' cannot be used with a subcommand\n\n"
          << "Usage: tavro-server [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n";
      return {std::nullopt, 2};
    }
    if (root_config_opt->count()) cli.serve.config = root_config;
    if (app.got_subcommand(serve)) {
      ServeArgs s;
      if (serve_config_opt->count()) s.config = serve_config;
      cli.command = s;
    } else if (app.got_subcommand(probe)) {
      if (probe_config_opt->count()) probe_args.config = probe_config;
      if (probe_url_opt->count()) probe_args.url = probe_url;
      cli.command = probe_args;
    } else if (app.got_subcommand(release)) {
      cli.command = release_args;
    }
    return {cli, 0};
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e, out, err);
    return {std::nullopt, status == 0 ? 0 : 2};
  }
}

}  // namespace tavro::server
