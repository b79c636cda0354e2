// A stand-in game sensor for tests, scripted by the file that QUORVIN_STANDIN_SCRIPT names; one
// directive a line, run in order, then exit with the last "exit" code (default 0):
//   out <text>          write text and a line feed to standard output
//   long <n>            write a line of n bytes plus a line feed
//   stderr <n>          write n numbered lines to standard error
//   pause_ms <n>        sleep
//   record <path>       read the first line of standard input and write it to path
//   wait_eof            read standard input until it ends
//   ignore_eof          never exit by itself
//   grandchild <path>   start a process that sleeps for ever and write its pid to path
//   pidfile <path>      write this process's pid to path
//   append <path>       append a line "run" to path
//   signal <n>          send signal n to itself
//   exit <code>         the exit code
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  const char* script = std::getenv("QUORVIN_STANDIN_SCRIPT");
  if (script == nullptr) return 2;
  std::ifstream in(script);
  std::string line;
  int code = 0;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string verb, rest;
    ss >> verb;
    std::getline(ss >> std::ws, rest);
    if (verb == "out") {
      std::cout << rest << "\n" << std::flush;
    } else if (verb == "long") {
      std::cout << std::string(std::stoul(rest), 'x') << "\n" << std::flush;
    } else if (verb == "stderr") {
      for (int i = 1; i <= std::stoi(rest); ++i) std::cerr << "diag " << i << "\n";
    } else if (verb == "pause_ms") {
      usleep(static_cast<useconds_t>(std::stoi(rest)) * 1000);
    } else if (verb == "record") {
      std::string first;
      std::getline(std::cin, first);
      std::ofstream(rest) << first << "\n";
    } else if (verb == "wait_eof") {
      std::string skip;
      while (std::getline(std::cin, skip)) {
      }
    } else if (verb == "ignore_eof") {
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    } else if (verb == "grandchild") {
      pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      std::ofstream(rest) << pid << "\n";
    } else if (verb == "pidfile") {
      std::ofstream(rest) << getpid() << "\n";
    } else if (verb == "append") {
      std::ofstream(rest, std::ios::app) << "run\n";
    } else if (verb == "signal") {
      kill(getpid(), std::stoi(rest));
    } else if (verb == "exit") {
      code = std::stoi(rest);
    }
  }
  return code;
}
