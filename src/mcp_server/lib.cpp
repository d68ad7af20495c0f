#include "mcp_server/lib.h"

#include <cstdio>
#include <exception>

#include "quillet/error.h"

namespace tovlex::mcp_server {
namespace {

void print(const cli::ParseExit& exit) {
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
}

// The self-test drives a second server process through a live handshake; it is not part of
// this build yet.
void run_selftest(const Cli& /*cli*/, const std::vector<std::string>& /*argv*/) {
  throw quillet::Error("--selftest is not available in this build");
}

}  // namespace

EntryOutcome run_mcp_server(const std::vector<std::string>& args,
                            EmbedderFactoryHandle embedder_factory) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(kProgramName);
  argv.insert(argv.end(), args.begin(), args.end());

  ServerArgsOutcome parsed = parse_server_args(argv);
  if (const auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    print(*exit);
    return EntryOutcome{EntryOutcome::Kind::Exit, exit->status, {}};
  }
  Cli cli = std::get<Cli>(std::move(parsed));
  try {
    if (cli.selftest) {
      run_selftest(cli, argv);
    } else {
      server_run::run(ServerExtensions{}, std::move(cli), std::move(embedder_factory));
    }
  } catch (const quillet::Error& e) {
    return EntryOutcome{EntryOutcome::Kind::Error, 0, e.chain_text()};
  } catch (const std::exception& e) {
    return EntryOutcome{EntryOutcome::Kind::Error, 0, e.what()};
  }
  return EntryOutcome{};
}

}  // namespace tovlex::mcp_server
