// Drives the idle notices from a process of its own, so that tests can see its
// output, give it a PATH and watch how it ends.
//   idle_ui_probe notify TITLE BODY
//   idle_ui_probe welcome SECONDS
//   idle_ui_probe countdown SECONDS wait|exit
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ui/idle_ui.h"

using namespace std::chrono;
using namespace zemtally::ui;

namespace {

const auto START = steady_clock::now();

double now() { return duration<double>(steady_clock::now() - START).count(); }

void say(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string thread_names() {
  std::string names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      std::getline(in, n);
      names += n + ",";
    }
    closedir(d);
  }
  return names;
}

// Ended children not yet reaped.
int zombies() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      if (stat[close + 2] == 'Z' && std::atol(stat.c_str() + close + 4) == getpid()) ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "notify" && argc == 4) {
    notify(argv[2], argv[3]);
    std::this_thread::sleep_for(milliseconds(700));
    say("zombies " + std::to_string(zombies()));
    return 0;
  }
  if (cmd == "welcome" && argc == 3) {
    welcome_back(std::atof(argv[2]));
    return 0;
  }
  if (cmd == "countdown" && argc == 4) {
    std::atomic<bool> done{false};
    show_going_offline_countdown(
        std::atoi(argv[2]), [](int n) { say("tick " + std::to_string(n) + " " + std::to_string(now())); },
        [&done] {
          say("done " + std::to_string(now()));
          done = true;
        });
    say("returned " + std::to_string(now()));
    if (std::string(argv[3]) == "exit") return 0;
    std::this_thread::sleep_for(milliseconds(300));
    say("threads " + thread_names());
    while (!done && now() < 30) std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(300));
    say("zombies " + std::to_string(zombies()));
    return 0;
  }
  std::fprintf(stderr, "usage: idle_ui_probe notify|welcome|countdown ...\n");
  return 2;
}
