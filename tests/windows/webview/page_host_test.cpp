// The WebView2 host against doubles of the runtime built on the SDK's own interfaces, and the
// real WebView2Loader.dll under Wine, where no runtime is installed.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/bridge/tray_menu.hpp"
#include "core/common/settings.hpp"
#include "core/program/tray_look.hpp"
#include "shell/win32/webview/page_host.hpp"
#include "shell/win32/webview/page_resources.hpp"
#include "shell/win32/win32_shell.hpp"
#include "windows/webview/webview2_doubles.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using tarvik::win32::Win32Shell;

namespace {

// Drives a Win32Shell whose page runs on the Runtime double, with the test playing both the
// browser and the page. A message given to page_posts() goes through the page host to command(),
// and its reply ends up in runtime.posted, where events from emit() arrive too. The test's thread
// is the window thread, so work queued by other threads waits until the test pumps. SetUp() only
// prepares the page; showing the window creates it, and a navigation has to start and complete
// before events get through.
const fs::path kBuild = fs::path(TARVIK_BUILD_DIR);
// The .invalid top-level domain is reserved and never resolves, so this page can come only from
// the program's own answers to requests.
const std::wstring kPage = L"https://tarvik.invalid/index.html";

void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Pumps the window thread until the condition holds (or a generous limit passes).
template <class F> bool pump_until(F condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the first pump, so one that already holds returns at once
    // with messages still queued. Tests that want an exact count pump once more afterwards.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        pump();
        Sleep(5);
    }
    return true;
}

// Read in binary so that the served body can be compared byte for byte, line ends included.
std::string source_file(const std::string& name) {
    std::ifstream in(fs::path(TARVIK_SOURCE_DIR) / "ui" / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A client rectangle starts at 0,0, so right and bottom are its width and height.
RECT client_of(HWND window) {
    RECT r{};
    GetClientRect(window, &r);
    return r;
}

bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The shell with its page on the doubles; commands answered by `command`.
class PageHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(shell.create_window());
        // The double has to be in place before a window is shown, since showing it is what loads
        // the runtime.
        shell.use_webview_loader(&Runtime::load);
        shell.enable_page([this](const std::string& name, const Json& args,
                                 CommandReply reply) { command(name, args, std::move(reply)); },
                          kBuild);
    }
    void TearDown() override {
        for (auto& t : workers) {
            // Destroying a thread that was not joined ends the whole process. Joining here also
            // lets the workers finish while the shell they call still exists.
            t.join();
        }
    }

    // The page is up and loaded.
    void open_page() {
        shell.show_main_window();
        pump();
        ASSERT_TRUE(shell.page() != nullptr && shell.page()->running()) << notice();
        ASSERT_TRUE(runtime.navigation_starts(kPage));
        runtime.navigation_completes(true);
    }
    std::string notice() { return path_text(fs::path(shell.notice_text())); }

    // What the page got: the replies and events, as parsed JSON.
    std::vector<Json> received() {
        std::vector<Json> out;
        for (const auto& p : runtime.posted) {
            out.push_back(*parse_json(p.json));
        }
        return out;
    }

    // Stands in for the program's commands: "echo" replies before it returns, "later" replies from
    // another thread, and any other name fails with a text the tests look for.
    virtual void command(const std::string& name, const Json& args, CommandReply reply) {
        if (name == "echo") {
            reply(args);
        } else if (name == "later") {
            // `reply` is copied into the thread because the worker may use it after this call has
            // returned.
            workers.emplace_back([this, reply] {
                reply(Json("from a worker"));
                shell.emit("after-reply", Json(1));
            });
        } else {
            reply(fail("unknown command: " + name));
        }
    }

    // Declared before the shell and so destroyed after it: the shell's page holds on to the double
    // until it is gone.
    Runtime runtime;
    Win32Shell shell{GetModuleHandleW(nullptr)};
    std::vector<std::thread> workers;
};

} // namespace

TEST_F(PageHostTest, StartsTheWebViewWithTheBridgeBeforeTheFirstNavigation) {
    open_page();
    EXPECT_EQ(runtime.controller_parent, shell.window());
    EXPECT_TRUE(ends_with(path_text(fs::path(runtime.user_data)), "\\Tarvik\\WebView2"))
        << path_text(fs::path(runtime.user_data));
    auto& calls = runtime.calls;
    // The double logs its calls in order. A script registered for new documents does not reach one
    // that is already loading, so it has to come before the navigation.
    auto script = std::find(calls.begin(), calls.end(), "script");
    auto navigate =
        std::find(calls.begin(), calls.end(), "navigate https://tarvik.invalid/index.html");
    // Both must be found first: if the navigation were missing, its iterator would be the end and
    // the order check would still pass.
    ASSERT_NE(script, calls.end());
    ASSERT_NE(navigate, calls.end());
    EXPECT_LT(script, navigate);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("navigate", 0) == 0; }),
              1);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "filter https://tarvik.invalid/*"),
              calls.end());
    // No context menu, developer tools, status bar or zoom.
    for (const char* off : {"context menus", "devtools", "status bar", "zoom"}) {
        // Looked up with count() first, because operator[] would insert a missing setting as false
        // and the next check would pass for one the host never touched.
        ASSERT_TRUE(runtime.settings.count(off)) << off;
        EXPECT_FALSE(runtime.settings[off]) << off;
    }
    EXPECT_EQ(shell.notice_text(), L"");
    EXPECT_TRUE(same(runtime.bounds, client_of(shell.window())));
}

TEST_F(PageHostTest, ACommandsReplyComesBackWithItsIdOnTheWindowThread) {
    open_page();
    DWORD window_thread = GetCurrentThreadId();
    runtime.page_posts(R"({"id":4,"command":"echo","args":{"port":5433}})", kPage);
    runtime.page_posts(R"({"id":5,"command":"later","args":{}})", kPage);
    // Three posts are due: the reply to id 4, the reply to id 5 and the worker's event.
    ASSERT_TRUE(pump_until([&] { return runtime.posted.size() >= 3; }));
    // Lets a surplus post arrive, which the exact count below would then show.
    pump();
    auto got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].dump(), R"({"id":4,"ok":true,"value":{"port":5433}})");
    // The worker's reply, then the event it sent after it, in that order.
    EXPECT_EQ(got[1].dump(), R"({"id":5,"ok":true,"value":"from a worker"})");
    EXPECT_EQ(got[2].dump(), R"({"event":"after-reply","payload":1})");
    for (const auto& p : runtime.posted) {
        // The double notes the thread of each post. WebView2 objects belong to the thread that
        // created them, so even the worker's reply has to be handed to the window thread.
        EXPECT_EQ(p.thread, window_thread) << p.json;
    }
}

TEST_F(PageHostTest, MalformedMessagesAreAnsweredWithAnErrorAndCrashNothing) {
    open_page();
    struct Case {
        std::string message;
        // Compared as a prefix, since some of the error texts go on with details.
        const char* reply_start;
    };
    // A well-formed message with over 2 MiB of text. The expected reply has a null id and not 9,
    // so the size is refused before the id is taken from the message.
    std::string huge =
        R"({"id":9,"command":"echo","args":{"x":")" + std::string(2 * 1024 * 1024, 'a') + "\"}}";
    const Case cases[] = {
        {"not json", R"({"id":null,"ok":false,"error":"the message is not JSON)"},
        {R"("a string")", R"({"id":null,"ok":false,"error":"the message is not a JSON object"})"},
        {R"({"command":"echo"})", R"({"id":null,"ok":false,"error":"the message has no id)"},
        {R"({"id":6,"command":"drop_tables"})",
         R"({"id":6,"ok":false,"error":"unknown command: drop_tables"})"},
        {R"({"id":7,"command":"echo","args":[1]})",
         R"({"id":7,"ok":false,"error":"invalid arguments for echo: expected an object)"},
        {R"({"id":8,"command":5})",
         R"({"id":8,"ok":false,"error":"the message names no command"})"},
        {huge, R"({"id":null,"ok":false,"error":"the message is too large)"},
    };
    for (const auto& c : cases) {
        // Emptied for each case so that posted[0] is the answer to this message.
        runtime.posted.clear();
        runtime.page_posts(c.message, kPage);
        ASSERT_TRUE(pump_until([&] { return !runtime.posted.empty(); })) << c.reply_start;
        EXPECT_EQ(runtime.posted[0].json.rfind(c.reply_start, 0), 0u) << runtime.posted[0].json;
    }
    // A message from any other address is not the page's: no answer, no command.
    runtime.posted.clear();
    runtime.page_posts(R"({"id":1,"command":"echo"})", L"https://example.com/");
    pump();
    EXPECT_TRUE(runtime.posted.empty());
    // And the page still works.
    runtime.page_posts(R"({"id":10,"command":"echo"})", kPage);
    ASSERT_TRUE(pump_until([&] { return !runtime.posted.empty(); }));
    // The message had no args and "echo" returns an empty object: missing arguments count as {},
    // while the array in the case with id 7 was refused.
    EXPECT_EQ(runtime.posted[0].json, R"({"id":10,"ok":true,"value":{}})");
}

TEST_F(PageHostTest, EventsArriveInOrderAndOnlyOnceThePageHasLoaded) {
    // open_page() is not used here, because the test needs the time between showing the window and
    // the end of the load.
    shell.show_main_window();
    pump();
    ASSERT_TRUE(shell.page() != nullptr && shell.page()->running());
    // Before the page has loaded: dropped.
    shell.emit("status", Json("early"));
    pump();
    EXPECT_TRUE(runtime.posted.empty());
    ASSERT_TRUE(runtime.navigation_starts(kPage));
    runtime.navigation_completes(true);

    constexpr int kCount = 200;
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) {
            shell.emit("install-step", Json(i));
        }
    });
    ASSERT_TRUE(pump_until([&] { return runtime.posted.size() >= kCount; }));
    sender.join();
    // Any event sent twice would arrive by now and break the exact count.
    pump();
    auto got = received();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        // Each payload is its place in the sequence, so a swapped, lost or repeated event shows at
        // its index.
        EXPECT_EQ(got[i].dump(), R"({"event":"install-step","payload":)" + std::to_string(i) + "}");
    }

    // A new navigation: dropped again until it has loaded.
    runtime.posted.clear();
    // This navigation is started but not completed, so the page counts as loading until the test
    // ends.
    ASSERT_TRUE(runtime.navigation_starts(kPage));
    shell.emit("status", Json("while loading"));
    pump();
    EXPECT_TRUE(runtime.posted.empty());
}

TEST_F(PageHostTest, NavigationElsewhereAndNewWindowsAreRefused) {
    open_page();
    // A query does not make it another page.
    EXPECT_TRUE(runtime.navigation_starts(L"https://tarvik.invalid/index.html?x=1"));
    for (const wchar_t* elsewhere :
         {L"https://example.com/", L"http://tarvik.invalid/index.html",
          L"https://tarvik.invalid.example.com/", L"file:///C:/Windows/win.ini", L"about:blank",
          L"javascript:alert(1)"}) {
        EXPECT_FALSE(runtime.navigation_starts(elsewhere)) << path_text(fs::path(elsewhere));
    }
    // A request for a new window that is marked as handled opens no window of the runtime's own.
    EXPECT_TRUE(runtime.new_window_handled(L"https://example.com/"));
}

TEST_F(PageHostTest, ServesEachPageFileWithItsContentTypeAndThePagesPolicy) {
    open_page();
    const std::map<std::string, std::wstring> types = {{".html", L"text/html; charset=utf-8"},
                                                       {".css", L"text/css; charset=utf-8"},
                                                       {".js", L"text/javascript; charset=utf-8"}};
    // Every file of ui/ the page is made of: its modules as well as app.js.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(fs::path(TARVIK_SOURCE_DIR) / "ui")) {
        if (entry.is_regular_file() && types.count(path_text(entry.path().extension())) > 0) {
            files.insert(path_text(entry.path().filename()));
        }
    }
    EXPECT_TRUE(files.count("app.js") == 1 && files.count("wizard.js") == 1);
    std::size_t count = 0;
    const char* const* names = win32::page_resource_names(count);
    // Comparing whole sets fails both for a file in ui/ that was not built in and for a built-in
    // name that ui/ no longer has.
    ASSERT_EQ(std::set<std::string>(names, names + count), files);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = names[i];
        auto served =
            runtime.request(L"https://tarvik.invalid/" + path_from_text(name).native() + L"?v=1");
        ASSERT_TRUE(served.answered) << name;
        EXPECT_EQ(served.status, 200) << name;
        // at() throws for an unknown extension, which cannot happen here: the names equal `files`,
        // and that set was filtered by these same extensions.
        std::wstring type = types.at(path_text(path_from_text(name).extension()));
        // Found at position 0 and followed by a line end, so the content type is the first header
        // and has nothing after it.
        EXPECT_EQ(served.headers.rfind(L"Content-Type: " + type + L"\r\n", 0), 0u) << name;
        // The page's policy comes with each file, the frame ban included.
        EXPECT_NE(served.headers.find(L"\r\nContent-Security-Policy: default-src 'none'; "
                                      L"script-src 'self';"),
                  std::wstring::npos)
            << name;
        EXPECT_NE(served.headers.find(L"; frame-ancestors 'none'"), std::wstring::npos) << name;
        EXPECT_EQ(served.body, source_file(name)) << name;
    }
    EXPECT_EQ(runtime.request(L"https://tarvik.invalid/secret.txt").status, 404);
    // The name is not resolved as a path: with its dots it matches no page file.
    EXPECT_EQ(runtime.request(L"https://tarvik.invalid/../index.html").status, 404);
    // Requests to other hosts are left unanswered instead of getting a 404.
    EXPECT_FALSE(runtime.request(L"https://example.com/index.html").answered);
}

TEST_F(PageHostTest, TheWebViewFollowsResizesDpiChangesAndFocus) {
    open_page();
    SetWindowPos(shell.window(), nullptr, 0, 0, 500, 400, SWP_NOZORDER | SWP_NOMOVE);
    pump();
    RECT client = client_of(shell.window());
    EXPECT_TRUE(same(runtime.bounds, client));
    // Rules out that the two rectangles were equal because both were empty.
    EXPECT_GT(client.right, 0);

    RECT suggested{10, 10, 10 + 900, 10 + 760};
    // 144 DPI is 150 % of the usual 96. The message carries the DPI in both halves of wParam and
    // the suggested window rectangle in lParam. Going from 500 to 900 wide has to change the
    // client width checked below.
    SendMessageW(shell.window(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                 reinterpret_cast<LPARAM>(&suggested));
    pump();
    RECT after = client_of(shell.window());
    EXPECT_TRUE(same(runtime.bounds, after));
    EXPECT_NE(after.right, client.right);

    // Compared with a count taken now, since showing the window may already have moved the focus.
    int before = runtime.focus_moves;
    SendMessageW(shell.window(), WM_SETFOCUS, 0, 0);
    EXPECT_EQ(runtime.focus_moves, before + 1);
}

TEST_F(PageHostTest, WithoutTheRuntimeTheWindowSaysSoAndTriesAgainWhenShownAgain) {
    // Still early enough, because SetUp() has not shown the window and nothing has been loaded.
    runtime.installed = false;
    ASSERT_TRUE(shell.build_tray(
        tray_menu_entries(), [](const std::string&) {}, [] {}));
    shell.show_main_window();
    pump();
    EXPECT_NE(notice().find("Microsoft Edge WebView2 Runtime"), std::string::npos) << notice();
    EXPECT_NE(notice().find("notification area"), std::string::npos) << notice();
    // With no runtime found, the host does not even try to create an environment.
    EXPECT_EQ(runtime.environments, 0);
    EXPECT_NE(shell.tray_menu(), nullptr);

    // Installed since: the next showing brings the page.
    runtime.installed = true;
    shell.show_main_window();
    pump();
    EXPECT_EQ(shell.notice_text(), L"");
    ASSERT_TRUE(shell.page() != nullptr && shell.page()->running());
}

TEST_F(PageHostTest, AFailingRuntimeIsNamedWithItsErrorCode) {
    // Here the runtime is installed but creating its environment fails. ERROR_ACCESS_DENIED is 5,
    // which as an HRESULT becomes 0x80070005, the code the notice has to show.
    runtime.environment_result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    shell.show_main_window();
    pump();
    EXPECT_NE(notice().find("error 0x80070005"), std::string::npos) << notice();
    EXPECT_NE(notice().find("Microsoft Edge WebView2 Runtime"), std::string::npos) << notice();
}
