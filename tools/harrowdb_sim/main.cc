// harrowdb_sim: a configuration-database server for tests and manual runs. Serves the
// monitors of every client that connects; commands come from --cmd, --script and standard
// input, one per line, each answered with one line on standard output.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/harrowdb/sim_server.h"

namespace {

// Starts one server, replays the queued commands against it, then forwards standard input and
// finally parks the main thread until a stop signal arrives. Files and single commands share one
// list, so they run in the order they were typed. The exit status is 2 for a usage error, 1 when
// an exception is caught or a startup reply begins with "error", and otherwise 0. Replies to lines
// from standard input do not change it.
void usage() {
  std::cerr << "usage: harrowdb_sim [--listen HOST:PORT] [--script FILE]... [--cmd LINE]...\n"
               "                    [--no-stdin] [--exit-on-eof] [--quiet]\n"
               "  Listens on 127.0.0.1:2480 unless told otherwise (port 0: any free port) and\n"
               "  prints \"listening tcp://HOST:PORT\" once ready. Scripts and commands run in\n"
               "  the order given, then lines from standard input. See README.md.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned port = 2480;
  std::vector<std::pair<bool, std::string>> startup;  // (is file, text)
  bool useStdin = true, exitOnEof = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      *out = argv[++i];
    };
    std::string v;
    if (a == "--listen") {
      value(&v);
      // The last colon splits the value, so "[::1]:2480" gives host "[::1]" and port 2480.
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) {
        usage();
        return 2;
      }
      host = v.substr(0, colon);
      port = static_cast<unsigned>(std::strtoul(v.c_str() + colon + 1, nullptr, 10));
      // Checked before the cast to uint16_t below, which would turn 65536 into 0.
      if (port > 65535) {
        usage();
        return 2;
      }
    } else if (a == "--script") {
      value(&v);
      startup.emplace_back(true, v);
    } else if (a == "--cmd") {
      value(&v);
      startup.emplace_back(false, v);
    } else if (a == "--no-stdin") {
      useStdin = false;
    } else if (a == "--exit-on-eof") {
      exitOnEof = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      usage();
      return 2;
    }
  }

  // Block the stop signals so that the main thread can wait for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Must come before the server is built: threads inherit the mask, and an unmasked one could take
  // the signal and end the process. A blocked signal stays pending until sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    kiv::harrowdb::SimServer server(host, static_cast<uint16_t>(port));
    if (quiet) server.setLogFunction([](const std::string&) {});
    // std::endl flushes, so a parent process reading through a pipe sees the endpoint at once.
    std::cout << "listening " << server.endpoint() << std::endl;
    int status = 0;
    for (const auto& s : startup) {
      std::string r = s.first ? server.executeFile(s.second) : server.execute(s.second);
      std::cout << r << std::endl;
      if (r.compare(0, 5, "error") == 0) status = 1;
    }
    if (useStdin) {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "quit" || line == "exit") return status;
        std::cout << server.execute(line) << std::endl;
      }
      // Without this option, end of input falls through to sigwait and the server keeps serving;
      // "quit" and "exit" return straight away.
      if (exitOnEof) return status;
    }
    int sig = 0;
    sigwait(&stopSignals, &sig);
    return status;
  } catch (const std::exception& e) {
    std::cerr << "harrowdb_sim: " << e.what() << std::endl;
    return 1;
  }
}
