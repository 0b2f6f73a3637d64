#include <algorithm>
#include <filesystem>
#include <mutex>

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

}  // namespace

bool IsServerUrl(const std::string& text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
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
