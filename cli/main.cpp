// brindleiap-cli: scripted and production downloads, and dry runs of configuration files.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/config_block_command.h"
#include "cli/console.h"
#include "cli/download_command.h"
#include "cli/exit_codes.h"
#include "cli/history_command.h"
#include "cli/input_checks.h"
#include "cli/list_command.h"
#include "cli/render/json_events.h"
#include "engine/brindleiap_version.h"
#include "engine/download_outcome.h"
#include "engine/image_choices.h"
#include "platform/command_line.h"
#include "platform/std_streams.h"
#include "platform/stop_signals.h"
#include "platform/utf8_path.h"
#include "service/device_choice.h"

namespace {

using namespace brindle;
using namespace brindle::cli;

// Help for people: an option's value is named in words, its default said plainly, and the
// parser's own notation (types, ranges, exclusions) is left out.
class PlainFormatter final : public CLI::Formatter {
 public:
  // A flag's default value ("--simulate{ok}") reads as an optional value ("--simulate[=SCENARIO]").
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    // The base class gives the name with its braces, as in --simulate{ok}. There the braces stand
    // at 10 and 13, so four characters are replaced. Names without a pair of braces pass through
    // unchanged.
    std::string name = CLI::Formatter::make_option_name(option, positional);
    const auto open = name.find('{');
    const auto close = name.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return name;
    const std::string value = option->get_type_name().empty() ? "VALUE" : option->get_type_name();
    return name.replace(open, close - open + 1, "[=" + value + "]");
  }
  // Gives the text after an option's name, such as " SECONDS (default 3)". It is empty for
  // positionals, for flags, which have type size 0, and for options whose value may be left out,
  // since make_option_name already shows that value in brackets. A default appears only where
  // capture_default_str was called.
  std::string make_option_opts(const CLI::Option* option) const override {
    if (!option->nonpositional() || option->get_type_size() == 0 || option->get_expected_min() == 0)
      return {};
    std::string text = " " + option->get_type_name();
    if (!option->get_default_str().empty()) text += " (default " + option->get_default_str() + ")";
    return text;
  }
};

// --rearm and --count: plain decimal numbers from `min` to `max`, not the parser's wider
// grammar (hex, exponents, "nan").
CLI::Validator PlainDecimal(bool fraction, double min, double max) {
  // CLI11 takes an empty answer as accepted and any other text as the reason for refusal. The text
  // itself is left as typed; Main converts it after the parse.
  return CLI::Validator(
      [fraction, min, max](std::string& text) -> std::string {
        // A dot passes once, and only with `fraction`; a second one falls through to the refusal,
        // as signs, spaces and letters do. So .5 and 2.5 are accepted as fractions, 1.2.3 is not.
        std::size_t dots = 0;
        bool digits = false;
        for (const char c : text) {
          if (c >= '0' && c <= '9') {
            digits = true;
          } else if (c == '.' && fraction && ++dots == 1) {
            continue;
          } else {
            return "'" + text + "' is not a plain decimal number";
          }
        }
        // Refuses empty text and a lone dot, which std::stod below would answer with an exception.
        if (!digits) return "'" + text + "' is not a plain decimal number";
        const double value = std::stod(text);
        // Both bounds are allowed: with 0 and 3600, the text 3600 passes and 3601 is refused. The
        // bounds are rounded only for the message, to print without decimals.
        if (value < min || value > max) {
          return "'" + text + "' is not between " + std::to_string(std::llround(min)) + " and " +
                 std::to_string(std::llround(max));
        }
        return {};
      },
      "", "plain decimal");
}

// A value from a short list, refused in words ("'foo' is not an image type: kvm, bootloader or
// config"), not in the parser's set notation.
CLI::Validator OneOf(std::vector<std::string> names, std::string what) {
  // Joins the names once for every later refusal: a comma between names, "or" before the last one,
  // nothing before the first. Three names read "a, b or c", two read "a or b".
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  // Captures copies, because the validator outlives this call and runs during the parse. The match
  // is exact, so upper case is refused.
  return CLI::Validator(
      [names, what, listed](std::string& text) -> std::string {
        if (std::find(names.begin(), names.end(), text) != names.end()) return {};
        return "'" + text + "' is not " + what + ": " + listed;
      },
      "", what);
}

// The parser's own wording of a refused command line, as a sentence.
std::string ProseOf(const CLI::ParseError& error) {
  std::string text = error.what();
  // Depends on CLI11's wording. " excludes " is 10 characters long, hence the offset: "--device
  // excludes --simulate" becomes "--device cannot be used with --simulate". A message that matches
  // none of the patterns here is passed on as it is.
  if (const auto at = text.find(" excludes "); at != std::string::npos) {
    return text.substr(0, at) + " cannot be used with " + text.substr(at + 10);
  }
  constexpr std::string_view kNotExpected[] = {"The following argument was not expected: ",
                                               "The following arguments were not expected: "};
  for (const std::string_view prefix : kNotExpected) {
    if (text.starts_with(prefix)) {
      return "'" + text.substr(prefix.size()) + "' is not an option or argument of this command";
    }
  }
  return text;
}

// Whether the command line asks for JSON Lines: then a refused one is an event too.
bool AsksForJson(int argc, char** argv) {
  // Reads the raw arguments, because the bound flags cannot be relied on once the parse has
  // failed. Only the exact word --json counts, wherever it stands after the program name.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

// Declares every subcommand with its options bound to local variables, refuses a bad first
// argument, parses, and then runs the one command that was named. CLI11 writes into those
// variables during the parse, so they must live until it is over. Values kept as text, such as
// --wait and --rearm, are converted only after their validators have passed them.
int Main(int argc, char** argv) {
  // Watched from the start, before any thread: a stop that comes while the options are read
  // or the image loads is kept until the command knows what it means.
  StagedSignals signals;
  CLI::App app{"Downloads firmware into Brindle devices through their HID interface."};
  app.formatter(std::make_shared<PlainFormatter>());
  app.name("brindleiap-cli");
  // A Windows path may start with '/' as well: only '-' starts an option, on every system.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string("brindleiap-cli ") + kVersion);
  // The man page is made from this: every subcommand with its options.
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  // Exactly one subcommand. The options shared by download and station rely on this, since both
  // are bound to the same variables.
  app.require_subcommand(1);
  // The scenario grammar, under the help of the commands that simulate.
  const std::string scenario_help = service::SimulationHelp("download --all and station");

  DownloadOptions download;
  // Set before the options are added: capture_default_str copies the variable's value at that
  // moment into the help.
  std::string type = "kvm";
  auto* download_cmd = app.add_subcommand("download", "Download an image into a device");
  download_cmd->footer(scenario_help);
  // Strict where the window is lenient: a script's typo must not search for another device.
  const CLI::Validator hex_id(
      [](std::string& text) {
        // Only checks: the parsed number is dropped here and the option keeps the text as typed.
        return ParseStrictHexId(text) ? std::string()
                                      : "'" + text + "' is not 1 to 4 hex digits (0x allowed)";
      },
      "", "hex ID");
  // Both forms come from kImageChoices, so a new choice reaches the check and the help's value
  // list by itself. The description of --type names the choices by hand and has to be changed with
  // it.
  std::vector<std::string> type_names;
  std::string type_list;  // "kvm|bootloader|config", as help and completion read it
  for (const auto& choice : kImageChoices) {
    type_names.emplace_back(choice.cli_name);
    type_list += (type_list.empty() ? "" : "|") + std::string(choice.cli_name);
  }
  ProductionOptions production;
  // What every download command takes: which devices, which image type, how strictly.
  const auto add_job_options = [&](CLI::App* command, const char* force_help) {
    command->add_option("--vid", download.vid_text, "Vendor ID, 1 to 4 hex digits")
        ->type_name("HEX")
        ->check(hex_id)
        ->capture_default_str();
    command->add_option("--pid", download.pid_text, "Product ID, 1 to 4 hex digits")
        ->type_name("HEX")
        ->check(hex_id)
        ->capture_default_str();
    command->add_option("--type", type, "Image type: kvm, bootloader or config")
        ->type_name(type_list)
        ->check(OneOf(type_names, "an image type"))
        ->capture_default_str();
    command->add_flag("--trace", download.trace, "Hex-dump every report on standard error");
    command->add_flag("--force", download.force, force_help);
    command
        ->add_option("--expect-sha256", download.expect_sha256,
                     "Refuse the image unless its SHA-256 starts with these hex digits (12 or "
                     "more)")
        ->type_name("HEX")
        ->check(CLI::Validator(
            [](std::string& text) {
              // 64 digits are a whole SHA-256, so a longer text could never match. The unsigned
              // char parameter matters because std::isxdigit is undefined for negative values,
              // which bytes beyond ASCII can have as plain char.
              const bool hex = std::all_of(text.begin(), text.end(),
                                           [](unsigned char c) { return std::isxdigit(c) != 0; });
              return hex && text.size() >= 12 && text.size() <= 64
                         ? std::string()
                         : "'" + text + "' is not 12 to 64 hex digits";
            },
            "", "digest prefix"));
    command->add_flag("--json", production.json, kJsonEventsHelp);
    command
        ->add_option("--log", production.log_path,
                     "Append one JSON line per finished download to this traceability log, a "
                     "regular file that is not the image (one write and fsync per record)")
        ->type_name("FILE");
    command
        ->add_option("--history", production.history.option_value,
                     "Keep each finished download in this history: a SQLite file, or a "
                     "postgresql:// URL or libpq's keyword=value pairs (its password only in "
                     "~/.pgpass or PGPASSFILE; a value that starts scheme:/ or keyword= is "
                     "never a file), also through BRINDLEIAP_HISTORY; off turns it off. Default: "
                     "$XDG_STATE_HOME/brindleiap/history.sqlite3 for real devices; virtual "
                     "devices are recorded only with this option")
        ->type_name("FILE|URL");
    command->add_flag("--no-history", production.history.no_history,
                      "Keep no history of these downloads (also BRINDLEIAP_HISTORY=off)");
    command
        ->add_option("--station-name", production.station_name,
                     "The station's name in the history (default: the host name): one line "
                     "of UTF-8 text of at most 128 bytes, as --operator")
        ->type_name("NAME");
    command
        ->add_option("--operator", production.operator_name,
                     "Who runs the downloads, kept in each record of the log and the history "
                     "(also BRINDLEIAP_OPERATOR)")
        ->type_name("NAME")
        ->envname("BRINDLEIAP_OPERATOR");
    command
        ->add_option("--work-order", production.work_order,
                     "The work order or lot the boards belong to, kept in each record (also "
                     "BRINDLEIAP_WORK_ORDER)")
        ->type_name("TEXT")
        ->envname("BRINDLEIAP_WORK_ORDER");
  };
  add_job_options(download_cmd,
                  "Send the file even when it looks wrong: an empty image, one of more than 64 "
                  "MiB, a binary that is configuration text, a configuration text without 256 "
                  "values");
  // The braces hold the value that a bare --simulate stores, so the scenario is then "ok". The
  // option is kept in a variable because the device options below exclude it.
  auto* simulate = download_cmd->add_flag(
      "--simulate{ok}", production.scenario,
      "Use the built-in virtual device; --simulate=SCENARIO picks its faults (see Scenarios "
      "below)");
  simulate->type_name("SCENARIO");
  HardwareOptions hardware;
  // Only download can pick a device by node, serial or port. CLI11 applies an exclusion in both
  // directions, so one call covers either order on the command line.
  download_cmd
      ->add_option("--device", hardware.device,
                   "Use this hidraw node (/dev/hidrawN, or a link to it) among several identical "
                   "devices; not with --simulate or --all")
      ->type_name("NODE")
      ->excludes(simulate);
  download_cmd
      ->add_option("--serial", hardware.serial,
                   "Use the device with this serial number among several identical devices; not "
                   "with --simulate")
      ->type_name("TEXT")
      ->excludes(simulate);
  download_cmd
      ->add_option("--port", hardware.port,
                   "Use the device on this USB port (1-2.3, as 'list' shows it); not with "
                   "--simulate")
      ->type_name("PORT")
      ->excludes(simulate);
  // Text, so that PlainDecimal sees what was typed; without fractions, 1.5 and 0x10 are refused.
  // The "0" stays when the option is absent, as it does for station, which has no --wait.
  std::string wait_text = "0";
  download_cmd
      ->add_option("--wait", wait_text,
                   "Wait up to SECONDS (0 to 3600) for the device to appear; not with --simulate "
                   "or --all")
      ->type_name("SECONDS")
      ->check(PlainDecimal(false, 0, 3600))
      ->excludes(simulate);
  // Paths are kept as the UTF-8 text they came as: a path made from plain text would be read
  // in Windows' ANSI code page.
  std::string image_file;
  download_cmd->add_option("FILE", image_file, "Binary image, or configuration text file")
      ->required();
  // The production line: see the README's "Production line".
  download_cmd
      ->add_flag("--all", production.all,
                 "Download into every matching device at once, one job per device, and end "
                 "with a summary table; --simulate=devices=N,... plays N devices (up to 64)")
      ->excludes("--device")
      ->excludes("--wait");

  auto* station_cmd = app.add_subcommand(
      "station",
      "Flash each matching device as it is plugged in, in parallel, until stopped. The image is "
      "read once at the start: every device receives those bytes, even if the file changes");
  station_cmd->footer(scenario_help);
  add_job_options(station_cmd, "Send the file even when it looks wrong, as download --force does");
  station_cmd
      ->add_flag("--simulate{ok}", production.scenario,
                 "Use built-in virtual devices, plugged in 100 ms apart: the scenario of "
                 "download --simulate plus devices=N (up to 64) and K:ITEM (ITEM for "
                 "device K only)")
      ->type_name("SCENARIO");
  // Stays empty without --count, which is how the code after the parse tells that no limit was
  // given. Zero cannot be typed, since the range starts at 1.
  std::string count_text;
  station_cmd
      ->add_option("--count", count_text,
                   "Start at most N jobs (1 to 1000000), then exit when they have ended")
      ->type_name("N")
      ->check(PlainDecimal(false, 1, 1000000));
  // Fractions are allowed here, unlike for --wait and --count: 2.5 passes and is later read as a
  // double.
  std::string rearm_text = "3";
  station_cmd
      ->add_option("--rearm", rearm_text,
                   "Flash a device that has a result again only after it was absent this many "
                   "seconds (0 to 3600)")
      ->type_name("SECONDS")
      ->check(PlainDecimal(true, 0, 3600))
      ->capture_default_str();
  station_cmd->add_option("FILE", image_file, "Binary image, or configuration text file")
      ->required();

  std::string config_file;
  auto* config_cmd =
      app.add_subcommand("config-block", "Show the configuration block a text file makes");
  config_cmd->add_option("FILE", config_file, "Configuration text file")->required();

  auto* list_cmd = app.add_subcommand(
      "list", "Show every hidraw interface, its IDs and name, and whether you can open it");
  bool list_json = false;
  list_cmd->add_flag("--json", list_json, "One JSON \"device\" object per line");

  HistoryOptions history_options;
  auto* history_cmd = app.add_subcommand(
      "history",
      "Show the downloads kept in the history (oldest first), or count them per local day and "
      "image");
  history_cmd
      ->add_option("--history", history_options.question.where.option_value,
                   "Read this history: a SQLite file or a postgresql:// URL (default: "
                   "BRINDLEIAP_HISTORY, else $XDG_STATE_HOME/brindleiap/history.sqlite3)")
      ->type_name("FILE|URL");
  history_cmd->add_option("--serial", history_options.question.serial, "Only this serial number")
      ->type_name("TEXT");
  history_cmd
      ->add_option("--sha256", history_options.question.sha256,
                   "Only images whose SHA-256 starts with these hex digits")
      ->type_name("HEX");
  history_cmd
      ->add_option("--since", history_options.question.since,
                   "Only downloads started at or after this ISO 8601 date or time (local "
                   "unless it has an offset: 2026-12-15, 2026-12-15T08:30, "
                   "2026-12-15T08:30+01:00; a local time the clocks pass twice, when they go "
                   "back, is the first of the two)")
      ->type_name("WHEN");
  history_cmd
      ->add_option("--until", history_options.question.until,
                   "Only downloads started up to this date (the whole day) or time, read as "
                   "--since is")
      ->type_name("WHEN");
  history_cmd
      ->add_option("--result", history_options.question.result,
                   "Only this result: pass, fail or stopped")
      ->type_name("pass|fail|stopped")
      ->check(OneOf({"pass", "fail", "stopped"}, "a result"));
  history_cmd->add_option("--station", history_options.question.station, "Only this station")
      ->type_name("NAME");
  std::vector<std::string> kind_names;
  // The accepted names come from KindNames, so there is no second list to keep in step here.
  for (const std::string_view name : KindNames()) kind_names.emplace_back(name);
  history_cmd
      ->add_option("--kind", history_options.question.kind,
                   "Only this outcome kind, exactly as --json gives it (passed, never_ready, ...)")
      ->type_name("KIND")
      ->check(OneOf(kind_names, "an outcome kind"));
  history_cmd
      ->add_option("--limit", history_options.question.limit,
                   "Only the N most recent matching downloads, still oldest first")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // At most nine digits, so std::stoi cannot overflow an int: 999999999 fits, while a
            // ten-digit 9999999999 would not. The digits are checked first because std::stoi
            // throws on text without a number. 0 and 000 get past the digit test and are refused
            // by the comparison.
            const bool digits = !text.empty() && text.size() < 10 &&
                                std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isdigit(c) != 0; });
            if (digits && std::stoi(text) >= 1) return {};
            return "'" + text + "' is not a whole number from 1 to 999999999";
          },
          "", "a count"));
  history_cmd->add_flag("--latest", history_options.question.latest,
                        "Only each board's last matching download (a download without a serial "
                        "is a board of its own)");
  history_cmd->add_flag("--rework", history_options.question.rework,
                        "Only boards whose last matching download failed (result fail)");
  history_cmd->add_flag("--json", history_options.json,
                        "One JSON object per line: each record's fields and its attempt "
                        "(its place among the records of its serial and image), or with --summary "
                        "{day, image, sha256, passed, failed, stopped, yield}");
  // Excludes --json by name, so it has to follow that option's registration.
  history_cmd
      ->add_flag("--csv", history_options.csv,
                 "CSV (RFC 4180) with a header line: the --json fields in their order; a cell "
                 "starting with =, +, -, @, a tab or a carriage return starts with ' so that no "
                 "spreadsheet runs it")
      ->excludes("--json");
  // These three choose among single records, while a summary counts them per group, so they are
  // refused together. The other filters can still narrow what is counted.
  history_cmd
      ->add_flag("--summary", history_options.question.summary,
                 "Per local day and image: passed, failed, stopped, the yield (passed / (passed "
                 "+ failed); stopped downloads are left out) and the first-pass yield (boards "
                 "whose first pass-or-fail record there that day passed, over boards with any)")
      ->excludes("--limit")
      ->excludes("--latest")
      ->excludes("--rework");
  // A default of its own lets --by be left out; naming it without --summary is refused.
  std::string summary_by = "image";
  history_cmd
      ->add_option("--by", summary_by,
                   "With --summary: a row per day and image, or per day "
                   "and station")
      ->type_name("image|station")
      ->check(CLI::IsMember({"image", "station"}))
      ->needs("--summary");
  auto* prune_sent =
      history_cmd->add_flag("--prune-sent", history_options.prune_sent,
                            "Remove from the local file the records that started more than "
                            "--older-than days ago and that the server named holds, as it says "
                            "when asked (what waits is sent first; records waiting or refused "
                            "stay)");
  auto* older_than = history_cmd
                         ->add_option("--older-than", history_options.older_than_days,
                                      "With --prune-sent: only records older than DAYS days")
                         ->type_name("DAYS")
                         ->check(CLI::NonNegativeNumber);
  auto* create_schema =
      history_cmd->add_flag("--create-schema", history_options.create_schema,
                            "Make the PostgreSQL server's tables, or bring them to this version, "
                            "with the role of --history: the database's owner, once, where the "
                            "stations' roles may only add and read records");
  // Needed in both directions: --prune-sent never runs without an age, and --older-than is not
  // silently ignored without it.
  prune_sent->needs(older_than);
  older_than->needs(prune_sent);
  // Pruning and schema creation replace the display, so filters and formats are refused with them,
  // not ignored. --history is left out of the list because both may use it. A new display option
  // belongs in this list.
  for (const char* shown :
       {"--serial", "--sha256", "--since", "--until", "--result", "--station", "--kind", "--limit",
        "--latest", "--rework", "--json", "--csv", "--summary", "--by", "--create-schema"}) {
    prune_sent->excludes(shown);
    // CLI11 does not let an option exclude itself, so --create-schema skips its own name. Its
    // conflict with --prune-sent is already set by the line above.
    if (std::string_view(shown) != "--create-schema") create_schema->excludes(shown);
  }

  // An unknown subcommand is named, not taken for a stray argument.
  const auto known = [&app](const std::string& name) {
    // The empty filter makes CLI11 return all subcommands; called without an argument,
    // get_subcommands would give only those already parsed, which are none at this point.
    for (const auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == name) return true;
    }
    return false;
  };
  // Runs before the parse, so the answer can list the commands. An empty first argument is refused
  // here too, as it neither starts with a dash nor names a command.
  if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
    std::fprintf(stderr,
                 "brindleiap-cli: '%s' is not a command; the commands are download, "
                 "station, history, list and config-block (see --help)\n",
                 argv[1]);
    return kExitBadInput;
  }
  // Without arguments this is empty and passes both checks; the parse then refuses it for lack of
  // a subcommand. Only the help and version options may stand where a command belongs.
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first.starts_with("-") && first != "-h" && first != "--help" && first != "--help-all" &&
      first != "--version") {
    std::fprintf(stderr,
                 "brindleiap-cli: '%s' is not an option here; a command comes first: download, "
                 "station, history, list or config-block (see --help)\n",
                 argv[1]);
    return kExitBadInput;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports help and version requests by throwing, with exit code 0. app.exit prints
    // the requested text; the other cases are real refusals and get this program's wording.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitPass : kExitBadInput;
    const std::string message = ProseOf(e);
    Complain(message + " (see --help)");
    // The sentence for people has already gone to standard error; a reader of JSON Lines gets the
    // same message as an event on standard output.
    if (AsksForJson(argc, argv)) {
      JsonLines lines(stdout);
      lines.Write(ErrorEvent(message, "arguments"));
    }
    return kExitBadInput;
  }

  if (!download_cmd->parsed() && !station_cmd->parsed()) {
    // The other commands have no stages: a stop ends them at once.
    signals.Stage(0, {});
  }
  // Each of these commands returns here, so the code after them runs only for download and
  // station.
  if (*config_cmd) return RunConfigBlock(platform::PathOfUtf8(config_file));
  if (*list_cmd) return list_json ? RunListJson(stdout) : RunList(stdout);
  if (*history_cmd) {
    // The count tells an option that was typed from a value that is merely at its default.
    history_options.question.where.option_given = history_cmd->count("--history") > 0;
    history_options.question.by_station = summary_by == "station";
    // The attempt number is a field of the --json and --csv output, so it is asked for only with
    // one of them.
    history_options.question.attempts = history_options.json || history_options.csv;
    return RunHistoryCommand(history_options, stdout);
  }

  download.file = platform::PathOfUtf8(image_file);
  // The pointer is used without a check: a type given on the command line has passed OneOf, whose
  // names come from the same kImageChoices.
  download.radio_index = ImageChoiceNamed(type)->radio_index;
  // The counts must be taken from the command that was parsed; the same options on the other one
  // were not given and would count as 0.
  CLI::App* command = station_cmd->parsed() ? station_cmd : download_cmd;
  production.station = station_cmd->parsed();
  production.simulate = command->count("--simulate") > 0;
  production.log = command->count("--log") > 0;
  production.history.option_given = command->count("--history") > 0;
  // The validators have limited these texts to plain digits in range, so the conversions here and
  // below do not fail on what was typed. Without --count, production.count keeps its initial
  // value.
  if (!count_text.empty()) production.count = std::stoi(count_text);
  production.rearm_seconds = std::stod(rearm_text);
  // Asked of download alone, as station has no --device; the answer is then false.
  hardware.device_named = download_cmd->count("--device") > 0;
  hardware.wait_seconds = std::stoi(wait_text);
  return RunDownloadCommand(download, hardware, production, signals);
}

}  // namespace

int main(int argc, char** argv) {
  brindle::platform::OpenClosedStandardStreams();
  // The exit code still tells how a download ended when its output could not be written.
  brindle::platform::IgnoreSignalsThatEndWrites();
  try {
    // Image and log paths beyond ASCII reach the commands as UTF-8 on Windows too.
    std::vector<std::string> arguments = brindle::platform::Utf8Arguments(argc, argv);
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    // Ends the array with a null pointer, as argv does by the language's rules. It is not counted:
    // the size passed to Main is that of `arguments`.
    pointers.push_back(nullptr);
    return Main(static_cast<int>(arguments.size()), pointers.data());
  } catch (const std::exception& e) {
    brindle::cli::Complain(e.what());
    return brindle::cli::kExitBadInput;
  }
}
