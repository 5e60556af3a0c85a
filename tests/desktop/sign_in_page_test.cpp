// Signing in from the page in the real window: the sign-in window goes to a
// loopback sign-in service whose redirect comes back to the page, which keeps
// the session in the vault (keyed through a private keyring) across restarts,
// gives the upload queue its access token and refreshes it when the queue
// finds it turned down.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop_window.h"
#include "screen_capture.h"
#include "support/fake_backend.h"
#include "support/private_keyring.h"
#include "support/requirement.h"
#include "upload/supabase_config.h"

using namespace desktop_test;
using tervanholt::test::BackendRoute;
using tervanholt::test::FakeBackend;
using tervanholt::test::IssuedSecrets;
using tervanholt::test_support::PrivateKeyring;

namespace {

namespace fs = std::filesystem;

class SignInPage : public DesktopWindow {
 protected:
  virtual bool with_keyring() const { return true; }

  void before_first_start(std::map<std::string, std::string>& env) override {
    env["TERVANHOLT_BACKEND_ORIGIN"] = backend_.base_url();
    // The snapshot of an earlier vault, which nothing can read any more.
    fs::create_directories(legacy_snapshot(env).parent_path());
    std::ofstream(legacy_snapshot(env)) << "an earlier vault";
    if (!with_keyring()) return;
    REQUIRE_AVAILABLE(PrivateKeyring::available(), "gnome-keyring", "scripts/packages-test.txt");
    keyring_ = std::make_unique<PrivateKeyring>(env_.env());
    ASSERT_TRUE(keyring_->start());
  }

  std::string text_of(const std::string& id) {
    const auto v = js("return document.getElementById(arguments[0]).textContent", Json::array({id}));
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // The sentence a message box says, without the system's text behind it.
  std::string sentence_in(const std::string& id) {
    const auto v = js("const box = document.getElementById(arguments[0]);"
                      "return (box.querySelector(':scope > span') || box).textContent",
                      Json::array({id}));
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  bool shown(const std::string& id) {
    return js("return !document.getElementById(arguments[0]).hidden", Json::array({id})) == Json(true);
  }
  bool account_says(const std::string& state) {
    return eventually_js("return document.getElementById('account-state').textContent === " + Json(state).dump());
  }

  static fs::path legacy_snapshot(const std::map<std::string, std::string>& env) {
    return fs::path(env.at("XDG_DATA_HOME")) / "com.dunmere.tervanholt" / "tervanholt-auth.hold";
  }
  fs::path vault_snapshot() const {
    return fs::path(env_of_program_.at("XDG_DATA_HOME")) / "com.dunmere.tervanholt" / "tervanholt-auth-v2.hold";
  }

  // Closes the main window, which ends the program, and starts it again.
  void restart() {
    ASSERT_TRUE(request_close(display_.name(), "Tervanholt"));
    ASSERT_TRUE(tervanholt::test_support::eventually(
        [&] { return count_windows(display_.name(), "Tervanholt").value_or(1) == 0; }, std::chrono::seconds(30)))
        << log();
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  // The window scrolled to the element `id`, saved as `name`.
  void screenshot(const std::string& name, const std::string& id) {
    js("document.getElementById(arguments[0]).scrollIntoView({block: 'center'}); return true", Json::array({id}));
    // Two frames later the scrolled page is on its way to the display.
    auto painted = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    ASSERT_TRUE(painted) << painted.error();
    ASSERT_NO_FATAL_FAILURE(save_screen(name));
  }

  // Nothing of the sign-in's secrets in the program's log or in what the
  // page shows or stores in the clear.
  void expect_no_secret_shown() {
    const IssuedSecrets issued = backend_.issued();
    std::vector<std::string> secrets = issued.codes;
    for (const auto* list : {&issued.access_tokens, &issued.refresh_tokens, &issued.verifiers})
      secrets.insert(secrets.end(), list->begin(), list->end());
    ASSERT_FALSE(secrets.empty());
    const std::string program_log = log();
    const auto page = js("return document.documentElement.innerText + document.title + JSON.stringify(localStorage)");
    ASSERT_TRUE(page.is_string());
    for (const auto& secret : secrets) {
      EXPECT_EQ(program_log.find(secret), std::string::npos) << "in the log: " << secret;
      EXPECT_EQ(page.get<std::string>().find(secret), std::string::npos) << "on the page: " << secret;
    }
  }

  // Queues an upload of a small file for the signed-in account's meeting
  // `meeting`, sent without a token of its own: the queue asks the page.
  void enqueue_without_token(const std::string& meeting) {
    backend_.add_meeting(meeting);
    const fs::path file = fs::path(env_.home()) / (meeting + ".ogg");
    std::ofstream(file, std::ios::binary) << "OggS fixture bytes";
    const auto queued = invoke("enqueue_upload", Json{{"request",
                                                       {{"meetingId", meeting},
                                                        {"projectId", "project-1"},
                                                        {"userId", user_.id},
                                                        {"filePath", file.string()},
                                                        {"fileName", user_.id + "/" + meeting + ".ogg"},
                                                        {"mimeType", "audio/ogg"},
                                                        {"authToken", ""},
                                                        {"displayName", nullptr}}}});
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  }
  bool uploaded(const std::string& meeting) {
    return tervanholt::test_support::eventually(
        [&] { return backend_.object(user_.id + "/" + meeting + ".ogg").has_value(); }, std::chrono::seconds(60));
  }

  std::size_t token_requests(const std::string& grant) const {
    const auto all = backend_.requests(BackendRoute::AuthToken);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
      return r.query == "grant_type=" + grant;
    }));
  }

  const tervanholt::test::AuthUser user_;
  FakeBackend backend_{tervanholt::upload::SupabaseConfig::defaults().publishable_key};
  std::unique_ptr<PrivateKeyring> keyring_;
};

class SignInPageWithoutKeyring : public SignInPage {
 protected:
  bool with_keyring() const override { return false; }
};

}  // namespace

TEST_F(SignInPage, StaysSignedInAcrossARestartUploadsWithItsTokenAndSignsOut) {
  ASSERT_TRUE(account_says("Not signed in.")) << log();
  EXPECT_FALSE(shown("account-note")) << text_of("account-note");
  ASSERT_NO_FATAL_FAILURE(screenshot("sign-in-signed-out.png", "account"));
  EXPECT_TRUE(tervanholt::test_support::eventually([&] { return !fs::exists(legacy_snapshot(env_of_program_)); }));
  EXPECT_FALSE(shown("maintenance"));
  // The maintenance check went to the backend this start was pointed at.
  EXPECT_FALSE(backend_.requests(BackendRoute::SystemSettings).empty());

  ASSERT_NO_FATAL_FAILURE(click("#account-sign-in"));
  ASSERT_TRUE(account_says("Signed in as ada@example.com."))
      << text_of("account-state") << " / " << text_of("account-error") << "\n" << log();
  const auto authorize = backend_.requests(BackendRoute::AuthAuthorize);
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_NE(authorize[0].query.find("code_challenge_method=s256"), std::string::npos) << authorize[0].query;
  EXPECT_EQ(token_requests("pkce"), 1u);
  EXPECT_TRUE(tervanholt::test_support::eventually([&] { return fs::exists(vault_snapshot()); })) << log();
  EXPECT_FALSE(shown("account-sign-in"));
  EXPECT_TRUE(shown("account-sign-out"));
  ASSERT_NO_FATAL_FAILURE(screenshot("sign-in-signed-in.png", "account"));
  expect_no_secret_shown();

  // Started again: the vault gives the session back, and a refresh a new
  // access token.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(account_says("Signed in as ada@example.com."))
      << text_of("account-state") << " / " << text_of("account-error") << "\n" << log();
  EXPECT_EQ(token_requests("pkce"), 1u);
  EXPECT_EQ(token_requests("refresh_token"), 1u);
  EXPECT_EQ(backend_.live_refresh_tokens(), 1u);
  const std::string restored = backend_.issued().access_tokens.back();
  ASSERT_TRUE(eventually_js("return window.Tervanholt.account.token !== ''"));
  EXPECT_EQ(js("return window.Tervanholt.account.token"), Json(restored));

  // The backend stops taking that token (it expired early, say). An upload
  // sent without a token of its own gets it from the page through the queue,
  // finds it turned down, and the page hands the queue a refreshed one.
  backend_.remove_token(restored);
  ASSERT_NO_FATAL_FAILURE(enqueue_without_token("meeting-1"));
  ASSERT_TRUE(uploaded("meeting-1")) << log();
  const auto uploads = backend_.requests(BackendRoute::ObjectUpload);
  ASSERT_EQ(uploads.size(), 1u);
  const std::string refreshed = backend_.issued().access_tokens.back();
  EXPECT_NE(refreshed, restored);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + refreshed);
  EXPECT_EQ(token_requests("refresh_token"), 2u);
  EXPECT_EQ(js("return window.Tervanholt.account.token"), Json(refreshed));
  expect_no_secret_shown();

  // Signing out ends the session at the backend and forgets it here.
  ASSERT_NO_FATAL_FAILURE(click("#account-sign-out"));
  ASSERT_TRUE(account_says("Not signed in."));
  EXPECT_TRUE(tervanholt::test_support::eventually([&] { return backend_.live_refresh_tokens() == 0; }));
  ASSERT_EQ(backend_.requests(BackendRoute::AuthLogout).size(), 1u);
  EXPECT_EQ(backend_.requests(BackendRoute::AuthLogout)[0].header("Authorization"), "Bearer " + refreshed);
  EXPECT_EQ(invoke("plugin:vault|get_store_record", Json{{"client", "tervanholt"}, {"key", "session"}}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(js("return window.Tervanholt.account.token"), Json(""));
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(account_says("Not signed in."));
  // Give a restore the time it would take; none comes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(text_of("account-state"), "Not signed in.");
  EXPECT_EQ(token_requests("refresh_token"), 2u);
  expect_no_secret_shown();
}

TEST_F(SignInPageWithoutKeyring, ATamperedStateIsRefusedAndSignInStillLastsTheSession) {
  ASSERT_TRUE(eventually_js("return !document.getElementById('account-note').hidden")) << log();
  EXPECT_EQ(sentence_in("account-note"),
            "Sign-in cannot be remembered on this computer: you will sign in again at each start.");

  // The redirect comes back with a state the page never sent.
  backend_.tamper_with_sign_in_state(true);
  ASSERT_NO_FATAL_FAILURE(click("#account-sign-in"));
  ASSERT_TRUE(eventually_js("return document.getElementById('account-error').textContent === "
                            "'Sign-in failed: the answer did not belong to this sign-in.'"))
      << text_of("account-error") << "\n" << log();
  EXPECT_EQ(token_requests("pkce"), 0u);
  EXPECT_EQ(text_of("account-state"), "Not signed in.");
  EXPECT_TRUE(shown("account-sign-in"));
  ASSERT_NO_FATAL_FAILURE(screenshot("sign-in-refused.png", "account"));

  backend_.tamper_with_sign_in_state(false);
  ASSERT_NO_FATAL_FAILURE(click("#account-sign-in"));
  ASSERT_TRUE(account_says("Signed in as ada@example.com."))
      << text_of("account-state") << " / " << text_of("account-error") << "\n" << log();
  EXPECT_FALSE(shown("account-error"));
  EXPECT_FALSE(fs::exists(vault_snapshot()));
  expect_no_secret_shown();
}

TEST_F(SignInPageWithoutKeyring, MaintenanceThatBeganSinceTheStartPausesSignInWithABanner) {
  ASSERT_TRUE(account_says("Not signed in.")) << log();
  EXPECT_FALSE(shown("maintenance"));
  backend_.set_system_setting("maintenance_mode_enabled", "true");
  ASSERT_NO_FATAL_FAILURE(click("#account-sign-in"));
  ASSERT_TRUE(eventually_js("return !document.getElementById('maintenance').hidden")) << log();
  EXPECT_EQ(js("return document.getElementById('account-sign-in').disabled"), Json(true));
  EXPECT_EQ(text_of("account-state"), "Not signed in.");
  EXPECT_TRUE(backend_.requests(BackendRoute::AuthAuthorize).empty());
  ASSERT_NO_FATAL_FAILURE(screenshot("sign-in-maintenance.png", "maintenance"));
}

// An upload queued while nobody is signed in waits, its row saying it needs
// sign-in; signing in hands the queue the token, the row stops saying so and
// the upload goes with that token.
TEST_F(SignInPageWithoutKeyring, AnUploadWaitingForSignInGoesOnOnceSignedIn) {
  ASSERT_TRUE(account_says("Not signed in.")) << log();
  ASSERT_NO_FATAL_FAILURE(enqueue_without_token("meeting-2"));
  // The state column of the queue's one row.
  const std::string state = "(function () { const c = document.querySelector('#upload-entries tr td:nth-child(2)');"
                            " return c ? c.textContent : null; })()";
  ASSERT_TRUE(eventually_js("return " + state + " === 'needs sign-in'")) << js("return " + state) << "\n" << log();
  EXPECT_TRUE(eventually_js("const p = document.querySelector('#upload-entries tr td:nth-child(4) > span');"
                            "return !!p && p.textContent === 'Uploading waits for you to sign in.'"))
      << js("return document.querySelector('#upload-entries tr').textContent");
  ASSERT_NO_FATAL_FAILURE(screenshot("sign-in-upload-waiting.png", "uploads"));

  ASSERT_NO_FATAL_FAILURE(click("#account-sign-in"));
  ASSERT_TRUE(account_says("Signed in as ada@example.com."))
      << text_of("account-state") << " / " << text_of("account-error") << "\n" << log();
  EXPECT_TRUE(eventually_js("const s = " + state + "; return s !== null && s !== 'needs sign-in'")) << js("return " + state);
  ASSERT_TRUE(uploaded("meeting-2")) << log();
  const auto uploads = backend_.requests(BackendRoute::ObjectUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + backend_.issued().access_tokens.back());
  EXPECT_TRUE(eventually_js("return " + state + " === 'uploaded'")) << js("return " + state);
  expect_no_secret_shown();
}
