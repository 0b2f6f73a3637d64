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
std::size_t SchemeLength(const std::string& text) {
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

bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The keywords of "keyword = value ..." as libpq reads them (a value quoted in '...' with
// backslash escapes, or unquoted up to a blank); nothing when the text is not of that form.
std::optional<std::vector<std::string>> ConnectionKeywords(const std::string& text) {
  std::vector<std::string> keywords;
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < text.size() && IsBlank(text[at])) ++at;
  };
  for (skip_blanks(); at < text.size(); skip_blanks()) {
    const std::size_t start = at;
    while (at < text.size() && text[at] != '=' && !IsBlank(text[at])) ++at;
    keywords.push_back(text.substr(start, at - start));
    skip_blanks();
    if (at == text.size() || text[at] != '=') return std::nullopt;
    ++at;
    skip_blanks();
    if (at < text.size() && text[at] == '\'') {
      for (++at;; ++at) {
        if (at >= text.size()) return std::nullopt;  // an unclosed quote
        if (text[at] == '\\') {
          ++at;
        } else if (text[at] == '\'') {
          ++at;
          break;
        }
      }
    } else {
      while (at < text.size() && !IsBlank(text[at])) at += text[at] == '\\' ? 2 : 1;
    }
  }
  return keywords;
}

}  // namespace

bool IsServerUrl(const std::string& text) {
  if (SchemeLength(text) > 0) return true;
  // "host=/run/db dbname=factory": the client's keywords; a path has none of them before its
  // '='.
  const auto keywords = ConnectionKeywords(text);
  return keywords && !keywords->empty() &&
         std::ranges::all_of(*keywords, [](const std::string& keyword) {
           return std::ranges::find(kConnectionKeywords, keyword) != std::end(kConnectionKeywords);
         });
}

std::string ServerString(const std::string& text) {
  // The client knows the scheme in lower case only.
  std::string normal = text;
  const std::size_t length = SchemeLength(text);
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
  const ServerClient* client = ServerClientModule(&why);
  if (client == nullptr) {
#ifdef BRINDLEIAP_NO_SERVER_CLIENT
    return "cannot be used: " + why;
#else
    return {};
#endif
  }
  return client->CheckUrl(url);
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
