// harrowdb_sim: a configuration-database server for tests and manual runs. Serves the
// monitors of every client that connects; commands come from --cmd, --script and standard
// input, one per line, each answered with one line on standard output.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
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

// Lines of standard input as they arrive; read only when poll says there is something, so that
// waiting for input never keeps a stop signal waiting.
class StdinLines {
 public:
  // One read; false once the input has ended (or failed, which ends it alike).
  bool feed() {
    char chunk[65536];
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended = true;
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // The next whole line, or after the end the last one without its newline; false when none.
  bool next(std::string* line) {
    const size_t newline = buffer.find('\n');
    if (newline == std::string::npos && (!ended || buffer.empty())) return false;
    const size_t length = newline == std::string::npos ? buffer.size() : newline;
    line->assign(buffer, 0, length);
    buffer.erase(0, newline == std::string::npos ? length : length + 1);
    return true;
  }

 private:
  std::string buffer;
  bool ended = false;
};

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
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) {
        usage();
        return 2;
      }
      host = v.substr(0, colon);
      port = static_cast<unsigned>(std::strtoul(v.c_str() + colon + 1, nullptr, 10));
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

  // The stop signals are blocked in every thread and read from a descriptor, so that the main
  // thread sees them while it waits for standard input as well as after it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("harrowdb_sim: signalfd");
    return 1;
  }

  try {
    kiv::harrowdb::SimServer server(host, static_cast<uint16_t>(port));
    if (quiet) server.setLogFunction([](const std::string&) {});
    std::cout << "listening " << server.endpoint() << std::endl;
    int status = 0;
    for (const auto& s : startup) {
      std::string r = s.first ? server.executeFile(s.second) : server.execute(s.second);
      std::cout << r << std::endl;
      if (r.compare(0, 5, "error") == 0) status = 1;
    }
    StdinLines input;
    bool reading = useStdin;
    for (;;) {
      pollfd waits[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (poll(waits, reading ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("harrowdb_sim: poll");
        return 1;
      }
      if (waits[0].revents) return status;  // a stop signal
      if (!reading || !waits[1].revents) continue;
      reading = input.feed();
      std::string line;
      while (input.next(&line)) {
        if (line == "quit" || line == "exit") return status;
        std::cout << server.execute(line) << std::endl;
      }
      if (!reading && exitOnEof) return status;
    }
  } catch (const std::exception& e) {
    std::cerr << "harrowdb_sim: " << e.what() << std::endl;
    return 1;
  }
}
