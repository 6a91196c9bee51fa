#include "commands/opener.hpp"

#include <chrono>
#include <thread>

#include "base/process.hpp"

namespace plexa::commands {
namespace {

class XdgOpener final : public Opener {
 public:
  base::Status open(const std::string& target) override {
    base::ProcessOptions opts;
    opts.argv = {"xdg-open", target};
    opts.stdin_mode = base::Stdio::null;
    opts.stdout_mode = base::Stdio::null;
    opts.stderr_mode = base::Stdio::pipe;
    // The browser or viewer it starts is the user's, and outlives it.
    opts.end_descendants = false;
    auto child = base::Process::spawn(opts);
    if (!child.ok()) return std::move(child).take_error().context("starting xdg-open");
    auto process = std::make_shared<base::Process>(std::move(child).take_value());
    auto status = process->wait_for(std::chrono::seconds(10));
    if (!status) {
      // Some handlers keep xdg-open waiting for the program they started;
      // dropping the process would kill that program with it.
      std::thread([process] { (void)process->wait(); }).detach();
      return base::ok();
    }
    if (status->success()) return base::ok();
    std::string err = process->stderr_pipe().is_open() ? process->stderr_pipe().read_all().value_or("") : "";
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    std::string text = "xdg-open " + status->to_string();
    if (!err.empty()) text += ": " + err;
    return base::Error(text);
  }
};

}  // namespace

std::shared_ptr<Opener> desktop_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace plexa::commands
