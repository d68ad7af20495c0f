/*
 * Runs the server or its self-test for a host program and turns each ending into an EntryOutcome.
 * A parse that ends early is printed and returned before anything starts; otherwise the parsed
 * options go to one of the two runs, whose exceptions become error outcomes.
 */
#include "mcp_server/lib.h"

#include <cstdio>
#include <exception>

#include "mcp_server/selftest.h"
#include "quillet/error.h"

namespace tovlex::mcp_server {
namespace {

void print(const cli::ParseExit& exit) {
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
}

}  // namespace

EntryOutcome run_mcp_server(const std::vector<std::string>& args,
                            EmbedderFactoryHandle embedder_factory,
                            const std::vector<std::string>& selftest_host_command) {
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
      // The self-test gets the full argument list, program name first, beside the parsed form.
      run_selftest(cli, argv, selftest_host_command);
    } else {
      server_run::run(ServerExtensions{}, std::move(cli), std::move(embedder_factory));
    }
  } catch (const quillet::Error& e) {
    // Status stays 0 on a failure, so a caller has to look at the kind.
    return EntryOutcome{EntryOutcome::Kind::Error, 0, e.chain_text()};
  } catch (const std::exception& e) {
    return EntryOutcome{EntryOutcome::Kind::Error, 0, e.what()};
  }
  return EntryOutcome{};
}

}  // namespace tovlex::mcp_server
