#pragma once
// A small WebDriver client for WebKitWebDriver: the driver runs on a free
// loopback port with the environment it is given (which the program it
// starts inherits) and is stopped by its PID.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/json.h"

namespace desktop_test {

using tervanholt::base::Json;

// A free loopback port is picked by binding to port 0 and closing again, and
// bound for good only later: WebKitWebDriver's own port (picked here) and the
// browser's inspector port (picked by the driver) both. Two windows set up at
// the same time, in this test run or another on the machine, can therefore
// pick the same port, and one driver then talks to the other's program.
// Holding this from the driver's start until its session is up keeps the
// set-ups apart: a machine-wide lock in /tmp, waited for at most two minutes.
class PortChoiceLock {
 public:
  PortChoiceLock();

 private:
  tervanholt::base::UniqueFd fd_;
};

class WebDriver {
 public:
  // Starts WebKitWebDriver with `env` as its whole environment; its output
  // (and the program's) goes to `log_path`.
  static std::expected<std::unique_ptr<WebDriver>, std::string> start(const std::map<std::string, std::string>& env,
                                                                      const std::string& log_path);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  static bool available();

  // Starts `binary` as the browser and attaches to its web view.
  std::expected<void, std::string> new_session(const std::string& binary, bool accept_insecure_certs);
  // Runs a script in the page: its return value, or the callback's argument
  // (the last argument) for the asynchronous form.
  std::expected<Json, std::string> execute(const std::string& script, Json args = Json::array());
  std::expected<Json, std::string> execute_async(const std::string& script, Json args = Json::array());
  std::expected<std::string, std::string> find(const std::string& css);
  std::expected<void, std::string> click(const std::string& element);
  std::expected<std::vector<std::uint8_t>, std::string> screenshot();
  std::expected<std::string, std::string> url();
  // The text of the page's open dialog (alert, confirm), and its answer.
  std::expected<std::string, std::string> alert_text();
  std::expected<void, std::string> answer_alert(bool accept);

 private:
  WebDriver() = default;
  std::expected<Json, std::string> request(const std::string& method, const std::string& path, const Json& body);

  int port_ = 0;
  pid_t pid_ = -1;
  std::string session_;
};

}  // namespace desktop_test
