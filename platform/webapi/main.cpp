// wexo-webapi: the command-line host ("call" one request, "serve" over HTTP); the usage text
// below is its manual.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "webapi/call_args.h"
#include "webapi/host.h"
#include "webapi/http/serve.h"
#include "webapi/method_docs.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitErrorResponse = 1;
// Also returned when the command could not be run at all: not root, no "system" account, or a
// module that does not load.
constexpr int kExitUsage = 2;

// The usage is kept in three parts so that "call --help" and "serve --help" can print their own
// alone. Each part ends with a newline, as PrintUsage joins them with nothing between.
constexpr char kCallUsage[] =
    "  wexo-webapi call [--user NAME] [--module PATH]... API VERSION METHOD [PARAM]...\n"
    "      Sends one request to the module and prints its answer as one line of JSON:\n"
    "      {\"success\":true,\"data\":...} or {\"success\":false,\"error\":{\"code\":...}}.\n"
    "      PARAM is name=text (the parameter is that JSON string) or name:=json (any JSON\n"
    "      value), e.g. package=qor email_enable:=true.\n"
    "      --user NAME     the login user of the request (taken on trust; root only)\n"
    "      --module PATH   load this module instead of the build's own; may be repeated\n"
    "      --              ends the options\n"
    "      Exit status: 0 success, 1 an error answer, 2 a usage error or no such method.\n";

// Text only: main hands the arguments of serve to RunServe unparsed, so a default or option
// changed there has to be changed here by hand.
constexpr char kServeUsage[] =
    "  wexo-webapi serve [--listen ADDR:PORT] [--module PATH]... [--http-user NAME]\n"
    "                    [--allow-host NAME]... [--tls-cert PATH --tls-key PATH]\n"
    "                    [--redirect-listen ADDR:PORT] [--trusted-proxy ADDR[/PREFIX]]...\n"
    "                    [--metrics-from ADDR[/PREFIX]]...\n"
    "                    [--workers N] [--call-timeout SECONDS]\n"
    "                    [--session-idle SECONDS] [--sessions-per-user N]\n"
    "                    [--head-timeout SECONDS] [--request-timeout SECONDS]\n"
    "                    [--max-connections N] [--max-per-address N]\n"
    "                    [--fire-burst N] [--fire-rate N]\n"
    "                    [--streams-per-session N] [--streams-per-user N]\n"
    "                    [--event-look SECONDS]\n"
    "      Serves the page at / and the web API at /webapi/ over HTTP (HTTPS with a certificate)\n"
    "      until stopped.\n"
    "      --listen ADDR:PORT          where to listen (default 127.0.0.1:8080; port 0 picks one)\n"
    "      --module PATH               load this module instead of the build's own; repeatable\n"
    "      --http-user NAME            the unprivileged account that speaks HTTP (default nobody)\n"
    "      --allow-host NAME           a Host name the page may be opened by; repeatable\n"
    "                                  (default: the listen addresses, localhost, this machine's\n"
    "                                  name, its full name and its addresses, read at start)\n"
    "      --tls-cert PATH             serve HTTPS (TLS 1.2 at least) with this PEM certificate\n"
    "                                  chain; reloaded when it or the key changes\n"
    "      --tls-key PATH              its PEM key, readable by the --http-user account\n"
    "      --redirect-listen ADDR:PORT also listen for plain HTTP, only sent on to https\n"
    "      --trusted-proxy ADDR[/PREFIX]  a reverse proxy whose X-Forwarded-For and\n"
    "                                  X-Forwarded-Proto are believed; repeatable\n"
    "      --metrics-from ADDR[/PREFIX]  a client that may read /webapi/metrics without a\n"
    "                                  session; repeatable (default: 127.0.0.1 and ::1)\n"
    "      --workers N                 processes that run the module's handlers (default: cores)\n"
    "      --call-timeout SECONDS      the longest one handler may take\n"
    "      --session-idle SECONDS      a session ends after this long unused\n"
    "      --sessions-per-user N       sessions one user may hold; the one unused longest gives way\n"
    "      --head-timeout SECONDS      the longest a client may take to send a request's head\n"
    "      --request-timeout SECONDS   the longest a client may take to send a whole request\n"
    "      --max-connections N         connections served at once\n"
    "      --max-per-address N         connections served at once for one client address\n"
    "      --fire-burst N              fire calls one user may make at once (default 30)\n"
    "      --fire-rate N               then fire calls per minute of one user (default 10)\n"
    "      --streams-per-session N     live streams one session may hold open (default 4)\n"
    "      --streams-per-user N        live streams one user may hold open (default 16)\n"
    "      --event-look SECONDS        how often the store is looked at without a change seen\n"
    "                                  (default 1)\n";

constexpr char kOtherUsage[] =
    "  wexo-webapi methods [API]\n"
    "      Lists the APIs, versions and methods of the module with their parameters.\n"
    "  wexo-webapi help | --help | -h     this text\n"
    "  wexo-webapi --version              the program's version\n"
    "\n"
    "Both call and serve run as root, and need the appliance's accounts (\"system\" above all);\n"
    "on a development machine run them inside the sandbox:\n"
    "  sandbox/wexo-sandbox --build build -- build/bin/wexo-webapi call --user alice \\\n"
    "      WEXO.Core.PersonalNotification.Settings 1 get package=qor\n";

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake, so that a script reading the output never takes the usage for an answer.
void PrintUsage(std::ostream& out) {
  out << "usage:\n" << kCallUsage << kServeUsage << kOtherUsage;
}

// Returns the exit status, so that a caller can report and leave in one statement. With an empty
// problem only the usage is printed.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "wexo-webapi: " << problem << "\n";
  PrintUsage(std::cerr);
  return kExitUsage;
}

// The appliance's resting account; on a plain machine there is none.
bool OnAppliance() {
  // Only looks the account up and switches to nothing; RestAsSystem does that later in Call.
  if (::getpwnam("system") != nullptr) return true;
  std::cerr << "wexo-webapi: this machine has no account \"system\", so it is no appliance.\n"
               "Run the host inside the project's sandbox, which has the appliance's accounts "
               "and layout:\n"
               "  sandbox/wexo-sandbox --build build -- build/bin/wexo-webapi ...\n"
               "or start the whole demo with scripts/demo.\n";
  return false;
}

// The separator is left out while the result is still empty, so {"a", "b"} gives "a, b"; an empty
// list gives "none", which keeps "required: none" readable in the listing.
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "none" : out;
}

// Every method of the API (all APIs when api is empty), one line each, with its parameters.
void PrintMethods(const wexo::webapi::ModuleHost& host, const std::string& api, std::ostream& out) {
  for (const APITableRow* table : host.Tables()) {
    // A table has no length; it ends with a row whose api is null, which must be tested before the
    // row's other fields are used.
    for (const APITableRow* row = table; row->api != nullptr; ++row) {
      // When no row matches, nothing at all is written, and Methods relies on that to notice an
      // unknown API.
      if (!api.empty() && api != row->api) continue;
      out << "  " << row->api << " " << row->version << " " << row->method;
      const wexo::webapi::MethodDoc* doc =
          wexo::webapi::FindMethodDoc(row->api, row->version, row->method);
      // A method without a description is still listed, by its API, version and name alone.
      if (doc != nullptr) {
        out << "\n      required: " << Join(doc->required) << "; optional: "
            << Join(doc->optional) << "\n      answer: " << doc->answer;
      }
      out << "\n";
    }
  }
}

// What exists where the request missed: the APIs, the API's methods, or the method's versions.
void PrintWhatExists(const wexo::webapi::ModuleHost& host, const wexo::webapi::CallResult& result,
                     const std::string& api, const std::string& method) {
  // The tables have a row for each version of each method, so the same API name comes up many
  // times; the sets drop the repeats and sort what is printed.
  std::set<std::string> apis;
  std::map<std::string, std::set<int>> methods;  // of the asked API
  for (const APITableRow* table : host.Tables()) {
    for (const APITableRow* row = table; row->api != nullptr; ++row) {
      apis.insert(row->api);
      // Filled for the asked API alone, so it stays empty when no row has that name.
      if (api == row->api) methods[row->method].insert(row->version);
    }
  }
  if (result.code == wexo::webapi::kErrorNoSuchApi) {
    std::cerr << "wexo-webapi: no API " << api << "; the APIs are:\n";
    for (const std::string& name : apis) std::cerr << "  " << name << "\n";
  } else if (result.code == wexo::webapi::kErrorNoSuchMethod) {
    std::cerr << "wexo-webapi: " << api << " has no method " << method << "; its methods are:\n";
    for (const auto& [name, versions] : methods) std::cerr << "  " << name << "\n";
  } else {
    // Any other code is taken to mean that the API and the method exist and only the version
    // missed. If the rows hold versions 1 and 2 and the request asked for 3, the line ends with
    // "it has: 1 2".
    std::cerr << "wexo-webapi: " << api << " " << method << " has no such version; it has:";
    for (const int version : methods[method]) std::cerr << " " << version;
    std::cerr << "\n";
  }
}

// Names the parameters that the method does not read; the request still goes as given.
void WarnUnknownParams(const std::string& api, int version, const std::string& method,
                       const Json::Value& params) {
  const wexo::webapi::MethodDoc* doc = wexo::webapi::FindMethodDoc(api, version, method);
  // Without a description it is not known what the method reads, so there is nothing to warn of.
  if (doc == nullptr) return;
  std::vector<std::string> known = doc->required;
  known.insert(known.end(), doc->optional.begin(), doc->optional.end());
  // The names come from the request's own parameters, so a required one that was left out is not
  // reported here.
  for (const std::string& name : params.getMemberNames()) {
    bool found = false;
    for (const std::string& k : known) found = found || k == name;
    if (!found) {
      std::cerr << "wexo-webapi: warning: " << method << " does not read the parameter \""
                << name << "\" (it reads: " << Join(known) << ")\n";
    }
  }
}

// The list is also an output: when it is empty the default module's path is added to it. Loading
// stops at the first failure, with the message already printed, so a caller only has to return.
bool LoadModules(wexo::webapi::ModuleHost* host, std::vector<std::string>* modules) {
  if (modules->empty()) modules->push_back(wexo::webapi::DefaultModulePath());
  for (const std::string& path : *modules) {
    std::string error;
    if (!host->Load(path, &error)) {
      std::cerr << "wexo-webapi: cannot load " << path << ": " << error << "\n";
      return false;
    }
  }
  return true;
}

// methods [--module PATH]... [API]: reads the tables only, so it needs neither root nor an
// appliance.
int Methods(int argc, char** argv) {
  std::vector<std::string> modules;
  std::string api;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // The path is taken together with the option by the ++i. A "--module" that comes last has no
    // path, fails this test and falls into the next branch, which refuses it as it does any other
    // argument starting with "--" and a second API name.
    if (arg == "--module" && i + 1 < argc) {
      modules.push_back(argv[++i]);
    } else if (arg.rfind("--", 0) == 0 || !api.empty()) {
      return Usage("methods takes [--module PATH]... [API]");
    } else {
      api = arg;
    }
  }
  wexo::webapi::ModuleHost host;
  if (!LoadModules(&host, &modules)) return kExitUsage;
  // Collected in memory first, so that an empty listing can be told before anything reaches
  // standard output.
  std::ostringstream listed;
  PrintMethods(host, api, listed);
  if (listed.str().empty()) {
    // No request was made, so a result with just the code is built to reuse the list of APIs. The
    // method is left empty, as the branch for this code does not print it.
    wexo::webapi::CallResult missing;
    missing.code = wexo::webapi::kErrorNoSuchApi;
    PrintWhatExists(host, missing, api, "");
    return kExitUsage;
  }
  std::cout << listed.str();
  return kExitSuccess;
}

// The checks run from the cheapest to the costliest: arguments, root, the account, and only then
// loading modules. Each of them ends the command before a handler has run.
int Call(int argc, char** argv) {
  wexo::webapi::CallArgs args;
  std::string problem;
  // The arguments begin after the word "call", since main has skipped the program's name and the
  // command.
  if (!wexo::webapi::ParseCallArgs(std::vector<std::string>(argv, argv + argc), &args, &problem)) {
    return Usage(problem);
  }
  const std::string& user = args.user;
  // Not const like its neighbours, because LoadModules may add the default path to it.
  std::vector<std::string>& modules = args.modules;
  const std::string& api = args.api;
  const int version = args.version;
  const std::string& method = args.method;
  const Json::Value& params = args.params;

  // The login user name is taken on trust, as the appliance's own local tools do: root only.
  if (::getuid() != 0) {
    std::cerr << "wexo-webapi: only root may run call\n";
    return kExitUsage;
  }
  if (!OnAppliance()) return kExitUsage;
  // The warning goes to standard error, so standard output still holds nothing but the one line of
  // JSON.
  WarnUnknownParams(api, version, method, params);

  wexo::webapi::ModuleHost host;
  if (!LoadModules(&host, &modules)) return kExitUsage;
  // Comes after loading and before the call, in the same order as in RunWorker. If the switch
  // fails the request is not made, so the handler is never started from plain root.
  if (!host.RestAsSystem()) {
    std::cerr << "wexo-webapi: cannot switch to the account \"system\"\n";
    return kExitUsage;
  }

  const wexo::webapi::CallResult result = host.Call(user, api, version, method, params);
  if (result.status == wexo::webapi::CallResult::Status::kNoRow) {
    // The hint is an addition for the person at the terminal: the JSON error is still printed
    // below, so a script gets an answer in this case too.
    PrintWhatExists(host, result, api, method);
  }
  std::cout << wexo::webapi::ClientText(result.ToJson()) << std::endl;
  // An error answer from a method that exists gives 1, while a request that matched no row leaves
  // the switch and gives 2, so a script can tell a refusal from a misspelt name.
  switch (result.status) {
    case wexo::webapi::CallResult::Status::kSuccess:
      return kExitSuccess;
    case wexo::webapi::CallResult::Status::kError:
      return kExitErrorResponse;
    case wexo::webapi::CallResult::Status::kNoRow:
      break;
  }
  return kExitUsage;
}

// Compares whole arguments, so a parameter such as note=--help does not count. Whatever follows
// "--" is no option, and the search ends there.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first, since argv[1] is read on the next line.
  if (argc < 2) return Usage("a command is required");
  const std::string command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") {
    PrintUsage(std::cout);
    return kExitSuccess;
  }
  if (command == "--version") {
    std::cout << "wexo-webapi " << PN_VERSION << "\n";
    return kExitSuccess;
  }
  if (command == "call") {
    // Looked for before Call runs, so the help can be read without root and on a machine that is
    // no appliance.
    if (AsksForHelp(argc - 2, argv + 2)) {
      std::cout << "usage:\n" << kCallUsage;
      return kExitSuccess;
    }
    return Call(argc - 2, argv + 2);
  }
  if (command == "serve") {
    if (AsksForHelp(argc - 2, argv + 2)) {
      std::cout << "usage:\n" << kServeUsage;
      return kExitSuccess;
    }
    // The account is looked up for root only; any other user goes straight on to RunServe, which
    // gets the arguments after the command.
    if (::getuid() == 0 && !OnAppliance()) return kExitUsage;
    return wexo::http::RunServe(argc - 2, argv + 2);
  }
  // Needs no check of the user or the account here, as it only reads the modules' tables.
  if (command == "methods") return Methods(argc - 2, argv + 2);
  return Usage("unknown command " + command);
}
