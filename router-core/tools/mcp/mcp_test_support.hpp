#pragma once
// The fake MCP server of testdata/ as a plugin record, and what it logged.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/plugin.hpp"

namespace plexa::tools::mcp::test {

inline std::string fake_server_path() { return std::string(PLEXA_SOURCE_DIR) + "/router-core/tools/mcp/testdata/fake_mcp_server.py"; }

inline store::PluginConfig fake_plugin(const std::string& mode, const std::string& log, std::string id = "fs") {
  store::PluginConfig c;
  c.id = std::move(id);
  c.name = "Fake";
  // Debian's interpreter directly: a version manager's shim on the PATH
  // costs half a second per start.
  c.command = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  c.args = {fake_server_path(), mode, log};
  return c;
}

// The lines of the log, without the line feeds.
inline std::vector<std::string> log_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline pid_t logged_pid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    auto lines = log_lines(path);
    if (!lines.empty() && lines[0].rfind("pid ", 0) == 0) return std::stoi(lines[0].substr(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Whether a process with that id still exists (reaped ones do not).
inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace plexa::tools::mcp::test
