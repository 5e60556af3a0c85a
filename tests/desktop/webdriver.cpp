/*
 * Drives a browser window by running WebKitWebDriver as a child process and speaking the WebDriver
 * protocol to it over loopback HTTP. start() must come first and returns once the driver answers;
 * new_session() then stores the session id that the later commands put in their paths. Those
 * commands go through request(), which unwraps the reply or turns it into an error string. The
 * destructor ends the session and then the process.
 */
#include "webdriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "support/eventually.h"

namespace desktop_test {

namespace {

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// The WebDriver standard fixes this key as the one under which an element reference is returned.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Binds to port 0 and reads back the kernel's choice, or returns 0 on failure. The socket is
// closed again, so the number is a choice and not a reservation.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Gathers six bits per character and emits a byte whenever eight are there. "TWE=" gives 19, 22
// and 4: after two characters 12 bits yield 77 ('M'), after the third 97 ('a'), and the two bits
// left over are dropped. Padding and line breaks are skipped.
std::vector<std::uint8_t> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace

// An exclusive flock on a shared file serialises processes that choose ports. Close-on-exec keeps
// a spawned program from inheriting the descriptor and holding the lock on. If the file cannot be
// opened or the lock is not obtained, fd_ ends up empty.
PortChoiceLock::PortChoiceLock()
    : fd_(::open("/tmp/tervanholt-test-ports.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
  if (!fd_) return;
  const bool held = tervanholt::test_support::eventually(
      [&] {
        // Tried without blocking, since a plain LOCK_EX could wait past the two-minute limit.
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      },
      std::chrono::minutes(2));
  if (!held) fd_.close();
}

bool WebDriver::available() { return ::access(kDriver, X_OK) == 0; }

std::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::start(const std::map<std::string, std::string>& env,
                                                                        const std::string& log_path) {
  std::unique_ptr<WebDriver> driver(new WebDriver);
  driver->port_ = free_port();
  if (driver->port_ == 0) return std::unexpected(std::string("no free port"));
  std::vector<std::string> args = {kDriver, "--host=127.0.0.1", "--port=" + std::to_string(driver->port_)};
  // The child gets exactly the variables in env; nothing is inherited from the test process.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers reach into args and env_strings, which must stay unchanged until the spawn.
  // Both arrays end in a null pointer, as exec requires.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error follows standard output into the log, so this has to come after descriptor 1 is
  // opened.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawn(&driver->pid_, kDriver, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number directly. With the pid at -1 the destructor signals
    // nobody.
    driver->pid_ = -1;
    return std::unexpected(std::string("WebKitWebDriver could not be started: ") + std::strerror(rc));
  }
  // The driver needs a moment before it listens, so refused connections are simply retried for up
  // to 20 seconds. On giving up, the unique_ptr destroys the object, which also ends the child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client client("127.0.0.1", driver->port_);
    client.set_connection_timeout(std::chrono::seconds(1));
    if (auto r = client.Get("/status"); r && r->status == 200) return driver;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(std::string("WebKitWebDriver did not answer"));
}

WebDriver::~WebDriver() {
  // The session is deleted while the driver still runs, because only the driver can end it.
  if (!session_.empty()) (void)request("DELETE", "/session/" + session_, nullptr);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child so that no zombie remains, and waits again if a signal interrupts the call.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The body is sent only with POST. Replies wrap their result in "value", and errors do so too,
// which is why the JSON is parsed before the status is judged: a status other than 200 returns
// that value as the error text.
std::expected<Json, std::string> WebDriver::request(const std::string& method, const std::string& path,
                                                    const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(90));
  httplib::Result r = method == "GET"      ? client.Get(path)
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Post(path, body.dump(), "application/json");
  if (!r) return std::unexpected("no answer from WebKitWebDriver: " + httplib::to_string(r.error()));
  // Parsing without exceptions gives a discarded value for malformed JSON, which the next check
  // reports.
  auto parsed = Json::parse(r->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
    return std::unexpected("unreadable answer: " + r->body);
  const Json& value = parsed["value"];
  if (r->status != 200) return std::unexpected(value.dump());
  return value;
}

std::expected<void, std::string> WebDriver::new_session(const std::string& binary, bool accept_insecure_certs) {
  Json caps = {{"acceptInsecureCerts", accept_insecure_certs},
               {"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}};
  auto v = request("POST", "/session", Json{{"capabilities", {{"alwaysMatch", caps}}}});
  if (!v) return std::unexpected(v.error());
  if (!v->contains("sessionId")) return std::unexpected("no session: " + v->dump());
  // Set only on success, so after a failed attempt the destructor has no session to delete.
  session_ = (*v)["sessionId"].get<std::string>();
  return {};
}

// The script runs as a function body: it sees args as `arguments` and must use `return` to hand
// back a value.
std::expected<Json, std::string> WebDriver::execute(const std::string& script, Json args) {
  return request("POST", "/session/" + session_ + "/execute/sync", Json{{"script", script}, {"args", args}});
}

// Here the result is what the script passes to a callback, which the driver appends as the last of
// its arguments.
std::expected<Json, std::string> WebDriver::execute_async(const std::string& script, Json args) {
  return request("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", args}});
}

// Returns an opaque reference to the first match, to be passed to click(). It belongs to the
// current document and does not outlive a navigation.
std::expected<std::string, std::string> WebDriver::find(const std::string& css) {
  auto v = request("POST", "/session/" + session_ + "/element", Json{{"using", "css selector"}, {"value", css}});
  if (!v) return std::unexpected(v.error());
  if (!v->contains(kElementKey)) return std::unexpected("no element: " + v->dump());
  return (*v)[kElementKey].get<std::string>();
}

std::expected<void, std::string> WebDriver::click(const std::string& element) {
  // The protocol expects a JSON object with a POST, so an empty one is sent.
  auto v = request("POST", "/session/" + session_ + "/element/" + element + "/click", Json::object());
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> WebDriver::screenshot() {
  auto v = request("GET", "/session/" + session_ + "/screenshot", nullptr);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected("no image: " + v->dump());
  // The image arrives as base64 text of a PNG, and the decoded bytes can be written out as they
  // are.
  return base64_decode(v->get<std::string>());
}

std::expected<std::string, std::string> WebDriver::url() {
  auto v = request("GET", "/session/" + session_ + "/url", nullptr);
  if (!v) return std::unexpected(v.error());
  // A value that is not a string is returned as its JSON text, so null becomes "null" instead of
  // throwing.
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// With no dialog open the driver answers with an error, which lets a caller poll until one
// appears.
std::expected<std::string, std::string> WebDriver::alert_text() {
  auto v = request("GET", "/session/" + session_ + "/alert/text", nullptr);
  if (!v) return std::unexpected(v.error());
  return v->is_string() ? v->get<std::string>() : v->dump();
}

std::expected<void, std::string> WebDriver::answer_alert(bool accept) {
  auto v = request("POST", "/session/" + session_ + (accept ? "/alert/accept" : "/alert/dismiss"), Json::object());
  if (!v) return std::unexpected(v.error());
  return {};
}

}  // namespace desktop_test
