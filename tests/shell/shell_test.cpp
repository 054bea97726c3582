#include "os/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "shell/catalogue_host.hpp"
#include "shell/xvfb.hpp"

namespace velvane::os {
namespace {

using nlohmann::json;

constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' https:; style-src 'self' 'unsafe-inline'";

// The inline script must never run: the policy allows only the page's own files.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title>
<script>window.inlineRan = true;</script>
<script type="module" src="/probe.js"></script>
</head><body><p>probe</p></body></html>
)";

// Runs every check from inside the page and sends the findings back as one call. Served
// after a first line that sets CATALOGUE = {port, key} (port 0: no catalogue host).
constexpr std::string_view kProbe = R"(
const h = window.webkit.messageHandlers.velvane;
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
async function settle(p) {
  try { return { ok: true, value: await p }; }
  catch (e) { return { ok: false, type: typeof e, message: typeof e === 'string' ? e : e?.message }; }
}
const out = { href: location.href, inlineRan: window.inlineRan === true };
out.echo = await settle(h.postMessage({ cmd: 'echo', args: { x: 1, s: 'ñ', list: [1, 2] } }));
out.later = await settle(h.postMessage({ cmd: 'later', args: { n: 7 } }));
out.fail = await settle(h.postMessage({ cmd: 'fail', args: {} }));
out.noArgs = await settle(h.postMessage({ cmd: 'echo' }));
out.malformed = await settle(h.postMessage({ nope: 1 }));
out.dropped = await settle(h.postMessage({ cmd: 'drop', args: {} }));
out.many = await Promise.all([...Array(20).keys()].map((i) => settle(h.postMessage({ cmd: 'later', args: { i } }))));
try {
  const r = await fetch('/index.html');
  out.fetched = { status: r.status, csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') };
} catch (e) { out.fetched = { error: String(e) }; }
try { out.missing = (await fetch('/missing.txt')).status; } catch (e) { out.missing = String(e); }
try { await fetch('http://127.0.0.1:9/'); out.foreign = 'allowed'; } catch { out.foreign = 'blocked'; }
// The update notice's request, made as the notice makes it, to a catalogue host on https.
async function catalogue(path) {
  try {
    const r = await fetch(`https://localhost:${CATALOGUE.port}${path}`, {
      method: 'GET', redirect: 'error', cache: 'no-store', credentials: 'omit',
      referrerPolicy: 'no-referrer', signal: AbortSignal.timeout(8000) });
    return { status: r.status, document: await r.json() };
  } catch (e) { return { error: String(e) }; }
}
if (CATALOGUE.port) {
  out.origin = location.origin;
  out.catalogue = await catalogue('/sonda.json');
  out.withoutCors = await catalogue('/sin-cors.json');
  out.redirected = await catalogue('/redirige.json');
  const doc = out.catalogue.document;
  if (doc) {
    const bytes = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
    const key = await crypto.subtle.importKey('jwk', CATALOGUE.key, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
    const verify = (data) => crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, bytes(doc.signature), data);
    const payload = bytes(doc.payload);
    out.verified = await verify(payload);
    payload[payload.length - 2] ^= 1;
    out.tamperedVerified = await verify(payload);
  }
  // The notice as shipped (its key built in), with the address the user confirmed stored.
  const address = `https://localhost:${CATALOGUE.port}/catalogo.json`;
  localStorage.setItem('orlane.updates.https', address);
  await import('/update.js');
  const find = () => [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Actualiz'));
  const until = async (ok) => {
    for (let i = 0; i < 150 && !ok(); i += 1) await new Promise((r) => setTimeout(r, 100));
  };
  await until(() => find()?.textContent.startsWith('Actualización disponible'));
  out.noticeButton = find()?.textContent ?? null;
  out.noticeHighlighted = find()?.dataset.highlighted ?? null;
  // Then a manual check through its dialog.
  find()?.click();
  const dialog = document.querySelector('dialog');
  out.noticeOffered = dialog?.querySelector('input')?.value ?? null;
  dialog?.querySelector('button[type="submit"]')?.click();
  const told = () => dialog?.querySelector('[role="status"]')?.textContent ?? '';
  await until(() => told() !== '');
  out.noticeTold = told();
  out.noticeStored = localStorage.getItem('orlane.updates.https');
}
await new Promise((r) => setTimeout(r, 200));
out.violations = violations;
await h.postMessage({ cmd: 'report', args: out });
location.href = 'http://127.0.0.1:9/';
setTimeout(() => h.postMessage({ cmd: 'after', args: { href: location.href } }), 500);
)";

// The probe with its first line (see kProbe), and the update notice as shipped.
std::string g_probe;
std::string g_notice;

std::optional<PageFile> test_files(std::string_view path) {
  if (path == "index.html") return PageFile{"text/html; charset=utf-8", std::string(kIndex)};
  if (path == "probe.js") return PageFile{"text/javascript; charset=utf-8", g_probe};
  if (path == "update.js") return PageFile{"text/javascript; charset=utf-8", g_notice};
  return std::nullopt;
}

// One window session for the whole suite: opening WebKit is the slow part.
class Shell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb;
    if (xvfb_->display().empty()) return;
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for a test window
    // Local storage and caches of this run only: test processes run side by side, and the
    // page's stored catalogue address must be this run's own.
    char data[] = "/tmp/velvane-shell-data-XXXXXX";
    if (mkdtemp(data)) {
      data_dir_ = data;
      setenv("XDG_DATA_HOME", (data_dir_ + "/data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (data_dir_ + "/cache").c_str(), 1);
    }
    // Before GTK starts any thread: the mount namespace is the calling thread's.
    catalogue_ = new testing::CatalogueHost(VELVANE_SOURCE_DIR "/tests/shell/catalogue_host.py",
                                            std::string(kPageOrigin), VELVANE_TEST_NOTICE_DIR "/sign.key");
    {
      std::ifstream in(VELVANE_TEST_NOTICE_DIR "/page/assets/update.js");
      std::ostringstream text;
      text << in.rdbuf();
      g_notice = text.str();
    }
    trusted_ = catalogue_->trust();
    g_probe = "const CATALOGUE = " +
              (trusted_ ? json{{"port", catalogue_->port()}, {"key", json::parse(catalogue_->key())}}
                        : json{{"port", 0}})
                  .dump() +
              ";\n" + std::string(kProbe);
    if (!open_display()) return;
    displayed_ = true;

    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::vector<std::thread> workers;
    // Stops the loop if the page never reports, so a fault fails the tests instead of
    // hanging them.
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done_cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) quit();
    });

    WindowOptions options;
    options.title = "Shell test";
    options.width = 900;
    options.height = 700;
    options.min_width = 780;
    options.min_height = 660;
    options.content_security_policy = std::string(kPolicy);
    run_window(
        options, &test_files,
        [&](std::string name, std::string args, CallReply reply) {
          calls_.push_back(name);
          if (name == "echo") {
            reply(true, args);
          } else if (name == "later") {
            workers.emplace_back([reply = std::move(reply), args] {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              reply(true, args);
              reply(false, "second answer");  // ignored: only the first counts
            });
          } else if (name == "fail") {
            reply(false, "VAULT");
          } else if (name == "drop") {
            // Released on another thread without an answer.
            workers.emplace_back([reply = std::move(reply)]() mutable { CallReply gone = std::move(reply); });
          } else if (name == "report") {
            report_ = json::parse(args);
            reply(true, "null");
          } else if (name == "after") {
            after_ = json::parse(args);
            reply(true, "null");
            quit();
          } else {
            reply(false, "unknown");
          }
        },
        [&] { set_up_calls_ += 1; });
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
    watchdog.join();
    for (auto& w : workers) w.join();
  }

  static void TearDownTestSuite() {
    if (!data_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(data_dir_, ignored);
    }
    delete catalogue_;
    catalogue_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(displayed_) << "no X server: Xvfb must be installed";
    ASSERT_TRUE(report_.is_object()) << "the page never reported";
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  static inline testing::CatalogueHost* catalogue_ = nullptr;
  static inline bool trusted_ = false;
  static inline std::string data_dir_;
  static inline bool displayed_ = false;
  static inline int set_up_calls_ = 0;
  static inline json report_;
  static inline json after_;
  static inline std::vector<std::string> calls_;
};

TEST_F(Shell, OpensTheEntryPageUnderItsOwnSchemeAndCallsSetUpOnce) {
  EXPECT_EQ(report_["href"], "velvane://app/index.html");
  EXPECT_EQ(set_up_calls_, 1);
}

TEST_F(Shell, EveryServedFileCarriesThePolicyAndItsContentType) {
  auto fetched = report_["fetched"];
  ASSERT_TRUE(fetched.contains("status")) << fetched.dump();
  EXPECT_EQ(fetched["status"], 200);
  EXPECT_EQ(fetched["csp"], kPolicy);
  EXPECT_EQ(fetched["type"], "text/html; charset=utf-8");
  EXPECT_EQ(report_["missing"], 404);
}

TEST_F(Shell, PolicyBlocksInlineScriptsAndPlainHttpConnections) {
  EXPECT_EQ(report_["inlineRan"], false);
  EXPECT_EQ(report_["foreign"], "blocked");
  bool connect_violation = false;
  for (auto& v : report_["violations"]) connect_violation |= v.get<std::string>().starts_with("connect-src");
  EXPECT_TRUE(connect_violation) << report_["violations"].dump();
}

TEST_F(Shell, ResultsResolveWithTheirValueWhicheverThreadAnswers) {
  EXPECT_EQ(report_["echo"], (json{{"ok", true}, {"value", {{"x", 1}, {"s", "ñ"}, {"list", {1, 2}}}}}));
  EXPECT_EQ(report_["later"], (json{{"ok", true}, {"value", {{"n", 7}}}}));
  ASSERT_EQ(report_["many"].size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(report_["many"][i], (json{{"ok", true}, {"value", {{"i", i}}}})) << i;
  }
}

TEST_F(Shell, CallsWithoutArgumentsReachTheHandlerAsAnEmptyObject) {
  EXPECT_EQ(report_["noArgs"], (json{{"ok", true}, {"value", json::object()}}));
}

TEST_F(Shell, FailuresRejectWithTheirTextAndMalformedCallsNeverReachTheHandler) {
  EXPECT_EQ(report_["fail"]["ok"], false);
  EXPECT_EQ(report_["fail"]["message"], "VAULT");
  EXPECT_EQ(report_["malformed"]["ok"], false);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), std::string("nope")), 0);
  for (const auto& c : calls_) EXPECT_FALSE(c.empty());
}

TEST_F(Shell, ACallReleasedWithoutAnswerStillSettlesThePromise) {
  EXPECT_EQ(report_["dropped"]["ok"], true);
  EXPECT_FALSE(report_["dropped"].contains("value"));  // undefined
}

TEST_F(Shell, TheViewNeverNavigatesAwayFromThePage) {
  ASSERT_TRUE(after_.is_object()) << "the page went away after a navigation attempt";
  EXPECT_EQ(after_["href"], "velvane://app/index.html");
}

// The update notice reads its catalogue from the page: the host must see the page's own
// origin, answer it through CORS, and get no cookie, credential or referrer.
TEST_F(Shell, TheUpdateCatalogueIsReadOverHttpsWithCorsForThePageOrigin) {
  ASSERT_GT(catalogue_->port(), 0) << "the catalogue host (catalogue_host.py) did not start";
  if (!trusted_) GTEST_SKIP() << "trusting a throw-away CA in WebKit needs a mount namespace (CAP_SYS_ADMIN)";
  EXPECT_EQ(report_["origin"], "velvane://app");
  ASSERT_EQ(report_["catalogue"]["status"], 200) << report_["catalogue"].dump();
  EXPECT_EQ(report_["verified"], true);
  EXPECT_EQ(report_["tamperedVerified"], false);

  int redirected = 0;
  std::istringstream lines(catalogue_->requests());
  for (std::string line; std::getline(lines, line);) {
    auto request = json::parse(line);
    const auto& headers = request["headers"];
    EXPECT_EQ(request["method"], "GET") << line;  // a simple request: no preflight
    EXPECT_EQ(headers.value("origin", ""), "velvane://app") << line;
    EXPECT_FALSE(headers.contains("cookie")) << line;
    EXPECT_FALSE(headers.contains("authorization")) << line;
    EXPECT_FALSE(headers.contains("referer")) << line;
    redirected += request["path"] == "/destino.json";
  }
  EXPECT_EQ(redirected, 0) << "a redirect was followed";
}

// The shipped notice script in the window: the automatic check at load and a manual one
// read the signed catalogue and tell of the newer build.
TEST_F(Shell, TheUpdateNoticeFindsTheNewerBuildInTheWindow) {
  ASSERT_GT(catalogue_->port(), 0) << "the catalogue host (catalogue_host.py) did not start";
  if (!trusted_) GTEST_SKIP() << "trusting a throw-away CA in WebKit needs a mount namespace (CAP_SYS_ADMIN)";
  auto address = "https://localhost:" + std::to_string(catalogue_->port()) + "/catalogo.json";
  EXPECT_EQ(report_["noticeButton"], "Actualización disponible · 0.3.0");
  EXPECT_EQ(report_["noticeHighlighted"], "true");
  EXPECT_EQ(report_["noticeOffered"], address);
  // WebKitGTK's user agent names no Windows: the macOS entry.
  std::string digest;
  for (int i = 0; i < 32; ++i) digest += "cd";
  EXPECT_EQ(report_["noticeTold"],
            "Nueva versión 0.3.0. Descarga desde el portal de Orlane al terminar tu trabajo. SHA-256: " + digest);
  EXPECT_EQ(report_["noticeStored"], address);
  int asked = 0;
  std::istringstream lines(catalogue_->requests());
  for (std::string line; std::getline(lines, line);) asked += json::parse(line)["path"] == "/catalogo.json";
  EXPECT_EQ(asked, 2) << "one check at load, one by hand";
}

TEST_F(Shell, ACatalogueWithoutCorsForThePageOrARedirectIsRefused) {
  ASSERT_GT(catalogue_->port(), 0) << "the catalogue host (catalogue_host.py) did not start";
  if (!trusted_) GTEST_SKIP() << "trusting a throw-away CA in WebKit needs a mount namespace (CAP_SYS_ADMIN)";
  EXPECT_TRUE(report_["withoutCors"].contains("error")) << report_["withoutCors"].dump();
  EXPECT_TRUE(report_["redirected"].contains("error")) << report_["redirected"].dump();
}

}  // namespace
}  // namespace velvane::os

// Caches that GTK's font stack and WebKit's JavaScript engine keep for the life of the
// process; none is ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libatk-bridge-2.0.so\n";
}
