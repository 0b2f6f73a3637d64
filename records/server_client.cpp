#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/module.h"
#include "records/server_store.h"

namespace brindle::records {

namespace {

#ifndef BRINDLEIAP_NO_SERVER_CLIENT
constexpr const char* kModuleName = "brindleiap-postgres";

// A program inside the build tree is one being built or tested: it takes the module the
// build made. An installed program never looks there.
bool RunsFromBuildTree(const std::filesystem::path& program) {
  std::error_code error;
  const auto tree = std::filesystem::weakly_canonical(BRINDLEIAP_BUILD_TREE, error);
  if (error || program.empty()) return false;
  const auto [mismatch, rest] =
      std::mismatch(tree.begin(), tree.end(), program.begin(), program.end());
  return mismatch == tree.end();
}

std::vector<std::string> DefaultCandidates() {
  const std::string file = platform::ModuleFileName(kModuleName);
  const auto program = platform::ExecutableFile();
  std::vector<std::string> candidates;
  if (!program.empty()) {
    candidates.push_back(
        (program.parent_path() / BRINDLEIAP_MODULE_DIR_FROM_PROGRAMS / file).lexically_normal());
  }
  if (RunsFromBuildTree(program)) {
    candidates.push_back((std::filesystem::path(BRINDLEIAP_BUILT_MODULE_DIR) / file).string());
  }
  return candidates;
}
#endif

std::string Unloadable(const std::string& file, std::string reason) {
  // The loader's reason usually starts with the file's name, given already.
  if (reason.starts_with(file + ": ")) reason.erase(0, file.size() + 2);
  return "the PostgreSQL client " + file + " cannot be loaded: " + reason;
}

// The length of a URL's "postgresql://" or "postgres://", in any case; 0 for anything else.
std::size_t PostgresSchemeLength(std::string_view text) {
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (text.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return scheme.size();
    }
  }
  return 0;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` begins with a URL's scheme and a '/' after its ':' ("pgsql://db",
// "postgresql:/db"). One letter before the ':' is a drive ("C:/data", "C:\data"), no scheme.
bool StartsWithUrlScheme(std::string_view text) {
  if (text.empty() || !IsAsciiLetter(text[0])) return false;
  std::size_t at = 1;
  while (at < text.size() && (IsAsciiLetter(text[at]) || IsAsciiDigit(text[at]) ||
                              text[at] == '+' || text[at] == '-' || text[at] == '.')) {
    ++at;
  }
  return at >= 2 && text.substr(at).starts_with(":/");
}

// The keywords libpq's connection strings know.
constexpr std::string_view kConnectionKeywords[] = {"application_name",
                                                    "channel_binding",
                                                    "client_encoding",
                                                    "connect_timeout",
                                                    "dbname",
                                                    "fallback_application_name",
                                                    "gssdelegation",
                                                    "gssencmode",
                                                    "gsslib",
                                                    "host",
                                                    "hostaddr",
                                                    "keepalives",
                                                    "keepalives_count",
                                                    "keepalives_idle",
                                                    "keepalives_interval",
                                                    "krbsrvname",
                                                    "load_balance_hosts",
                                                    "max_protocol_version",
                                                    "min_protocol_version",
                                                    "options",
                                                    "passfile",
                                                    "password",
                                                    "port",
                                                    "replication",
                                                    "require_auth",
                                                    "requirepeer",
                                                    "service",
                                                    "sslcert",
                                                    "sslcertmode",
                                                    "sslcompression",
                                                    "sslcrl",
                                                    "sslcrldir",
                                                    "sslkey",
                                                    "sslkeylogfile",
                                                    "sslmode",
                                                    "sslnegotiation",
                                                    "sslpassword",
                                                    "sslrootcert",
                                                    "sslsni",
                                                    "ssl_max_protocol_version",
                                                    "ssl_min_protocol_version",
                                                    "target_session_attrs",
                                                    "tcp_user_timeout",
                                                    "user"};

bool IsConnectionKeyword(std::string_view keyword) {
  return std::ranges::find(kConnectionKeywords, keyword) != std::end(kConnectionKeywords);
}

bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsKeywordCharacter(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '-';
}

// Whether the first word of `text` is "keyword=value" ("host=/run/db", or libpq's
// "host = /run/db"). A path holding '=' further on ("/data/lot=7/h.sqlite3") is not.
bool StartsWithKeyword(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  const std::size_t start = at;
  while (at < text.size() && IsKeywordCharacter(text[at])) ++at;
  if (at == start) return false;
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at < text.size() && text[at] == '=';
}

// "the keyword 'usr'" for a message, or "a keyword" when the name is no plain word: a refusal
// never repeats what may be a secret typed in the wrong place.
std::string Named(std::string_view what, std::string_view name) {
  if (name.empty() || name.size() > 40 || !std::ranges::all_of(name, IsKeywordCharacter)) {
    return "a " + std::string(what);
  }
  return "the " + std::string(what) + " '" + std::string(name) + "'";
}

constexpr std::string_view kPasswordProblem =
    "holds a password; give it in ~/.pgpass or in the file PGPASSFILE names, never in the URL";
constexpr std::string_view kKeyPassphraseProblem =
    "holds the passphrase of the client's key (sslpassword); give it in a service file "
    "(~/.pg_service.conf, with service=NAME) or use a key without one, never in the URL";

// Why a keyword's value may not stand in a server string: a secret. Empty when it may.
std::string SecretProblem(std::string_view keyword, std::string_view value) {
  if (value.empty()) return {};
  if (keyword == "password") return std::string(kPasswordProblem);
  if (keyword == "sslpassword") return std::string(kKeyPassphraseProblem);
  return {};
}

struct Setting {
  std::string keyword;
  std::string value;
};

// The settings of "keyword = value ..." as libpq reads them (a value quoted in '...' with
// backslash escapes, or unquoted up to a blank); nothing when the text is not of that form.
std::optional<std::vector<Setting>> ConnectionSettings(std::string_view text) {
  std::vector<Setting> settings;
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < text.size() && IsBlank(text[at])) ++at;
  };
  for (skip_blanks(); at < text.size(); skip_blanks()) {
    Setting setting;
    while (at < text.size() && text[at] != '=' && !IsBlank(text[at])) setting.keyword += text[at++];
    skip_blanks();
    if (at == text.size() || text[at] != '=') return std::nullopt;
    ++at;
    skip_blanks();
    if (at < text.size() && text[at] == '\'') {
      for (++at;; ++at) {
        if (at >= text.size()) return std::nullopt;  // an unclosed quote
        if (text[at] == '\'') break;
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        setting.value += text[at];
      }
      ++at;
    } else {
      for (; at < text.size() && !IsBlank(text[at]); ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        setting.value += text[at];
      }
    }
    settings.push_back(std::move(setting));
  }
  return settings;
}

// Why libpq would not take "keyword=value ..." as it is; empty when it would.
std::string KeywordListProblem(std::string_view text) {
  const auto settings = ConnectionSettings(text);
  if (!settings || settings->empty()) {
    return "is not libpq's keyword=value form: each word is keyword=value, a value with blanks "
           "quoted in '...'";
  }
  for (const auto& [keyword, value] : *settings) {
    if (!IsConnectionKeyword(keyword)) {
      // A file in the working folder named "lot=7.sqlite3" reads as such a keyword too.
      const bool first = &keyword == &settings->front().keyword;
      return "names " + Named("keyword", keyword) +
             " that libpq does not know (its keywords are lower case: host, port, dbname, "
             "user, sslmode, ...)" +
             (first ? "; a file whose name starts so is given as ./NAME" : "");
    }
    if (std::string problem = SecretProblem(keyword, value); !problem.empty()) return problem;
  }
  return {};
}

int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX decoded as libpq decodes a URL's parameters; nothing for a '%' without
// two hex digits after it, or for %00.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded += text[at];
      continue;
    }
    const int high = at + 2 < text.size() ? HexValue(text[at + 1]) : -1;
    const int low = at + 2 < text.size() ? HexValue(text[at + 2]) : -1;
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return decoded;
}

// Why libpq would not take the URL whose part after "postgresql://" is `rest`, or would take a
// secret from it; empty when it would take it. Its user:password@ ends at the first '@' before
// any '/', and its parameters (key=value&...) follow the first '?' after that, as libpq reads
// them.
std::string UrlProblem(std::string_view rest) {
  std::size_t after_user = 0;
  if (const std::size_t at = rest.find_first_of("@/");
      at != std::string_view::npos && rest[at] == '@') {
    const std::string_view user = rest.substr(0, at);
    const std::size_t colon = user.find(':');
    if (colon != std::string_view::npos && colon + 1 < user.size()) {
      return std::string(kPasswordProblem);
    }
    after_user = at + 1;
  }
  const std::size_t question = rest.find('?', after_user);
  if (question == std::string_view::npos) return {};
  std::string_view parameters = rest.substr(question + 1);
  while (!parameters.empty()) {
    const std::size_t end = std::min(parameters.find('&'), parameters.size());
    const std::string_view parameter = parameters.substr(0, end);
    parameters.remove_prefix(std::min(end + 1, parameters.size()));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        parameter.find('=', equals + 1) != std::string_view::npos) {
      return "is not a PostgreSQL URL that libpq can read: each parameter after '?' is key=value";
    }
    const auto key = PercentDecoded(parameter.substr(0, equals));
    const auto value = PercentDecoded(parameter.substr(equals + 1));
    if (!key || !value) {
      return "is not a PostgreSQL URL that libpq can read: a '%' is not followed by two hex "
             "digits, or stands for a zero byte";
    }
    if (!IsConnectionKeyword(*key) && *key != "ssl") {
      return "has " + Named("parameter", *key) +
             " that libpq does not know (its parameters are lower case: host, port, user, "
             "sslmode, connect_timeout, ...)";
    }
    if (std::string problem = SecretProblem(*key, *value); !problem.empty()) return problem;
  }
  return {};
}

}  // namespace

bool IsServerUrl(const std::string& text) {
  return StartsWithUrlScheme(text) || StartsWithKeyword(text);
}

std::string ServerStringProblem(const std::string& text) {
  if (!StartsWithUrlScheme(text)) return KeywordListProblem(text);
  const std::size_t scheme = PostgresSchemeLength(text);
  if (scheme == 0) {
    return "is not a PostgreSQL URL: those begin postgresql:// or postgres://";
  }
  return UrlProblem(std::string_view(text).substr(scheme));
}

std::string ServerString(const std::string& text) {
  // The client knows the scheme in lower case only.
  std::string normal = text;
  const std::size_t length = PostgresSchemeLength(text);
  std::transform(normal.begin(), normal.begin() + static_cast<std::ptrdiff_t>(length),
                 normal.begin(), [](unsigned char c) { return std::tolower(c); });
  return normal;
}

const ServerClient* LoadServerClient(const std::vector<std::string>& candidates,
                                     std::string* error) {
  if (candidates.empty()) {
    *error = "the PostgreSQL client cannot be loaded: the program's own place is unknown";
    return nullptr;
  }
  std::string file = candidates.front();
  for (const auto& candidate : candidates) {
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) {
      file = candidate;
      break;
    }
  }
  std::string reason;
  const auto module = platform::Module::Load(file, &reason);
  if (!module) {
    *error = Unloadable(file, reason);
    return nullptr;
  }
  const auto entry = reinterpret_cast<ServerClientEntry>(module->Find(kServerClientEntry, &reason));
  if (entry == nullptr) {
    *error = Unloadable(file, reason);
    return nullptr;
  }
  const ServerClient* client = entry(kServerInterface);
  if (client == nullptr) {
    *error = Unloadable(file, "it was built for another version of brindleiap");
  }
  return client;
}

#ifdef BRINDLEIAP_NO_SERVER_CLIENT
// A build without the client (no libpq for its system): said where a server is first named.
const ServerClient* ServerClientModule(std::string* error) {
  *error = "a history on a PostgreSQL server is not available in the Windows build";
  return nullptr;
}
#else
const ServerClient* ServerClientModule(std::string* error) {
  // Loaded once: the writer thread and a reader may ask at once.
  static std::once_flag loading;
  static const ServerClient* client = nullptr;
  static std::string failure;
  std::call_once(loading, [] { client = LoadServerClient(DefaultCandidates(), &failure); });
  if (client == nullptr) *error = failure;
  return client;
}
#endif

std::string CheckServerUrl(const std::string& url) {
  std::string why;
#ifdef BRINDLEIAP_NO_SERVER_CLIENT
  if (ServerClientModule(&why) == nullptr) return "cannot be used: " + why;
#endif
  // Read here first: a password is refused also where the module cannot be loaded.
  if (std::string problem = ServerStringProblem(url); !problem.empty()) return problem;
  const ServerClient* client = ServerClientModule(&why);
  return client != nullptr ? client->CheckUrl(url) : std::string();
}

std::string DescribeServer(const std::string& url) {
  std::string ignored;
  const ServerClient* client = ServerClientModule(&ignored);
  return client != nullptr ? client->Describe(url) : "the PostgreSQL server";
}

std::unique_ptr<ServerStore> StartConnectingServer(const std::string& url,
                                                   const std::atomic<bool>* abandon,
                                                   std::string* error) {
  const ServerClient* client = ServerClientModule(error);
  return client != nullptr ? client->StartConnecting(url, abandon, error) : nullptr;
}

std::unique_ptr<ServerStore> ConnectServer(const std::string& url, const std::atomic<bool>* abandon,
                                           std::string* error) {
  auto store = StartConnectingServer(url, abandon, error);
  if (!store || store->FinishConnecting(nullptr, error) != ServerStore::Connecting::kReady) {
    return nullptr;
  }
  return store;
}

}  // namespace brindle::records
