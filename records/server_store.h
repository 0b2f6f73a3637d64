// A factory's history on a server, shared by many stations. The client library that speaks to
// the server is a module loaded when a server is first named (brindleiap-postgres): the
// programs do not load it, and all it needs, for the many runs that name none.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/history_query.h"

namespace brindle::records {

class ServerStore : public HistoryReader {
 public:
  enum class Connecting { kReady, kPending, kFailed };

  // Takes the connection on until it is up with the schema current, or it fails (`error`
  // set), or its connect_timeout passes. While `give_way` is set it stops waiting and answers
  // kPending: the same attempt goes on at the next call, its time already spent counted.
  virtual Connecting FinishConnecting(const std::atomic<bool>* give_way, std::string* error) = 0;
  // A record the server refused for what it holds, and the server's reason.
  struct Refusal {
    std::string record_id;
    std::string reason;
  };
  // Sends the records, keyed by their id: those the server has already are left as they are,
  // so a record sent again after a lost answer is still counted once. One the server refuses
  // for its content goes into `refused` and holds back none of the others; false only when
  // the server could not be asked.
  virtual bool Send(const std::vector<DownloadRecord>& records, std::vector<Refusal>* refused,
                    std::string* error) = 0;
  // Of `record_ids`, those this server holds, as given; nothing, with `error` set, when it
  // could not be asked. An id that is none the server could hold is not held.
  virtual std::optional<std::vector<std::string>> Held(const std::vector<std::string>& record_ids,
                                                       std::string* error) = 0;
  // Whether the connection failed, was lost, or was given up since.
  virtual bool Lost() const = 0;
  // While `give_way` is set, a statement waiting for its answer is given up with the
  // connection, so that the records that came meanwhile are not held back.
  virtual void SetGiveWay(const std::atomic<bool>* give_way) = 0;
};

// What the module offers. Its objects are made by the module and live while the program runs.
class ServerClient {
 public:
  // Empty when the client can use `url` as it is; otherwise why not. A password or the key's
  // sslpassword in it is refused: it would sit on a command line or in the environment for
  // every user to read; a password is taken from ~/.pgpass or PGPASSFILE instead. The answer
  // never repeats the URL.
  virtual std::string CheckUrl(const std::string& url) const = 0;
  // "PostgreSQL host:port/database" as the client reads the URL, for messages; never the
  // password.
  virtual std::string Describe(const std::string& url) const = 0;
  // Begins connecting without waiting for the server; FinishConnecting takes it on. Null,
  // with `error` set, for a URL that cannot be used. While `abandon` is set, every wait of the
  // store gives up at once.
  virtual std::unique_ptr<ServerStore> StartConnecting(const std::string& url,
                                                       const std::atomic<bool>* abandon,
                                                       std::string* error) const = 0;

 protected:
  ~ServerClient() = default;
};

// The module's one export, kServerClientEntry: the client, or null when the module was built
// against another `interface` than the caller's.
inline constexpr const char* kServerClientEntry = "brindleiap_server_client";
#ifdef _WIN32
#define BRINDLEIAP_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define BRINDLEIAP_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
// Changes whenever ServerClient, ServerStore or what they pass changes.
inline constexpr int kServerInterface = 4;
using ServerClientEntry = const ServerClient* (*)(int interface);

// Whether a --history value is meant for a server rather than a file: it begins with a URL's
// scheme ("postgresql://", "pgsql://", "postgresql:/"; one letter before the ':' is a Windows
// drive) or its first word is "keyword=value" ("host=/run/db ..."). Read here, without the
// module: a run that names a file never loads it. Whether a server can take it is
// CheckServerUrl's to say.
bool IsServerUrl(const std::string& text);
// Why `text`, a value IsServerUrl takes for a server, is no PostgreSQL server string, as read
// here without the module: a URL whose scheme is not postgresql:// or postgres:// (in any
// case), a keyword or URL parameter libpq does not know (keywords are lower case), text not of
// libpq's keyword=value form, or a secret it holds (a password, the key's sslpassword). Empty
// when none of these; the answer never repeats the text.
std::string ServerStringProblem(const std::string& text);
// A server string as the client takes it: the URL's scheme in lower case.
std::string ServerString(const std::string& text);

// The client module, loaded at the first call; null, with `error` naming the file and the
// reason, when it cannot be. It is looked for beside the installed programs
// (lib/<triplet>/brindleiap/ from their bin/), and, for a program run from the build tree,
// where the build puts it.
const ServerClient* ServerClientModule(std::string* error);

// The client from the first of `candidates` that exists (the first's reason when none does).
const ServerClient* LoadServerClient(const std::vector<std::string>& candidates,
                                     std::string* error);

// ServerStringProblem, then ServerClient::CheckUrl through the module. When the module cannot
// be loaded libpq cannot check the URL: what ServerStringProblem passes is taken, and
// connecting says why nothing reaches the server.
std::string CheckServerUrl(const std::string& url);

// ServerClient::Describe through the module; "the PostgreSQL server" when it cannot be loaded.
std::string DescribeServer(const std::string& url);

// Begins connecting (ServerClient::StartConnecting); null, with `error` set, when the module
// cannot be loaded either.
std::unique_ptr<ServerStore> StartConnectingServer(const std::string& url,
                                                   const std::atomic<bool>* abandon,
                                                   std::string* error);
// Connects, waiting at most the URL's connect_timeout, and brings the schema to this version.
std::unique_ptr<ServerStore> ConnectServer(const std::string& url, const std::atomic<bool>* abandon,
                                           std::string* error);

}  // namespace brindle::records
