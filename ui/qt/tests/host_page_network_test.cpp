// The this-machine page hosting for real: the test process joins a private network
// namespace (10.77.0.1), the page in the main window switches hosting on through the
// application's own HostBackend, and a headless vesko viewer in a second namespace
// connects to it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

#include "core/config/host_password.h"
#include "core/protocol/discovery.h"
#include "core/services/host_backend.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_network.h"
#include "ui/qt/main_view.h"
#include "ui/qt/pages/host_page.h"
#include "ui/qt/qt_executor.h"
#include "ui/qt/tests/support/page_fixture.h"

namespace vesko::ui {
namespace {

using namespace std::chrono_literals;
using vesko::testing::ChildProcess;
using vesko::testing::TestNetwork;

// Pumps Qt's loop until pred holds.
bool settle(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        testing::pump(20);
    }
    return pred();
}

class HostPageNetwork : public testing::PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        if (IsSkipped()) return;
        auto made = TestNetwork::create(2);
        if (!made) GTEST_SKIP() << "no test network: " << made.error().full();
        net.emplace(std::move(*made));
        // This thread is the UI thread: the sockets the backend binds here, and the host's
        // threads started from here, live in host 0's namespace.
        home_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + net->name(0)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        executor = std::make_shared<QtExecutor>(qApp);
    }
    void TearDown() override {
        window.reset();
        if (app && app->read().host_backend) app->read().host_backend->stop();
        for (auto& c : viewers) c->wait(5s);
        if (home_ns >= 0) {
            ::setns(home_ns, CLONE_NEWNET);
            ::close(home_ns);
        }
        if (executor) executor->close();
        PageTest::TearDown();
    }

    void build(uint16_t port) {
        Config c;
        c.host.port = port;
        save_config_to(file, c, protection);
        AppServices services = fx.services();
        services.host_backend = make_host_backend();
        AppDeps deps = fx.deps();
        deps.load_config = [this] { return load_config_from(file, protection); };
        deps.save_config = [this](const Config& cfg) { save_config_to(file, cfg, protection); };
        deps.local_links = [] { return vesko::local_links(); };
        deps.new_password = [] { return new_host_password(); };
        deps.executor = executor;
        app = AppState::create(std::move(services), std::move(deps));
        window = std::make_unique<MainView>(app, theme());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        click(find(window.get(), "nav-host"));
        page = static_cast<HostPage*>(window->page_widget(Page::Host));
        ASSERT_TRUE(page->isVisible());
    }

    ChildProcess& viewer(const std::string& password, int seconds) {
        const std::string data = (dir / "viewer").string();
        viewers.push_back(std::make_unique<ChildProcess>(
            ChildProcess::start({VESKO_EXE, "--headless", TestNetwork::address(0), "--password", password, "--seconds",
                                 std::to_string(seconds)},
                                {{"APPDATA", data}}, {"ip", "netns", "exec", net->name(1)})));
        return *viewers.back();
    }
    QString status() { return find<QLabel>(page, "host-status-text")->text(); }
    void shot(const char* name) {
        testing::pump(100);
        window->grab().save(QString::fromStdString((testing::screenshot_dir() / name).string()));
    }

    std::optional<TestNetwork> net;
    int home_ns = -1;
    std::shared_ptr<QtExecutor> executor;
    AppHandle app;
    HostPage* page = nullptr;
    std::unique_ptr<MainView> window;
    std::vector<std::unique_ptr<ChildProcess>> viewers;
};

TEST_F(HostPageNetwork, SwitchOnServesAViewerDisconnectDropsItPasswordButtonsWork) {
    build(kDefaultControlPort);
    auto* sw = find<ToggleSwitch>(page, "host-enabled");
    EXPECT_EQ(status(), "未开启：其他设备无法控制这台电脑");
    auto* first_address = page->findChild<QWidget*>("address0");
    ASSERT_NE(first_address, nullptr);
    EXPECT_EQ(first_address->findChild<QLabel*>("address-text")->text().toStdString(), TestNetwork::address(0))
        << "this namespace's address, bare at the default port";

    click(sw);
    ASSERT_EQ(status(), "正在等待连接") << find<QLabel>(page, "host-error")->text().toStdString();
    EXPECT_TRUE(sw->isChecked());
    const Config on = on_disk();
    EXPECT_TRUE(on.host.enabled);
    const std::string password = on.host.password;
    ASSERT_EQ(password.size(), 6u) << "drawn at the first start and saved";
    shot("host_page_waiting.png");

    EXPECT_EQ(find<QLabel>(window.get(), "status-host-text")->text(), "允许被控 · 等待连接");
    ChildProcess& v = viewer(password, 30);
    ASSERT_TRUE(settle([&] { return status().startsWith("正在被控制："); }, 30s)) << v.err();
    const std::string peer = *app->read().host_peer;
    EXPECT_EQ(status().toStdString(), "正在被控制：" + peer);
    EXPECT_EQ(peer.rfind(TestNetwork::address(1) + " · ", 0), 0u) << peer;
    // The status bar names the viewer by the part of the peer text before its first " · ".
    EXPECT_EQ(find<QLabel>(window.get(), "status-host-text")->text().toStdString(),
              "被控中 · " + TestNetwork::address(1));
    EXPECT_TRUE(find<Button>(page, "host-disconnect")->isVisible());
    shot("host_page_controlled.png");

    click(find(page, "host-disconnect"));
    EXPECT_TRUE(settle([&] { return status() == "正在等待连接"; }, 10s));
    EXPECT_FALSE(find<Button>(page, "host-disconnect")->isVisible());
    EXPECT_TRUE(v.wait(15s).has_value()) << "the viewer's session ended";

    auto* pw = find<QLabel>(page, "password");
    EXPECT_EQ(pw->text(), "••••••");
    click(find(page, "pw-show"));
    EXPECT_EQ(pw->text().toStdString(), password);
    click(find(page, "pw-show"));
    EXPECT_EQ(pw->text(), "••••••");

    click(find(page, "pw-new"));
    const std::string renewed = on_disk().host.password;
    EXPECT_NE(renewed, password);
    EXPECT_EQ(pw->text().toStdString(), renewed) << "renewing shows the new password";

    click(find(page, "pw-copy"));
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(copied, app->read().share_text());
    EXPECT_NE(copied.find("地址 " + TestNetwork::address(0) + "  密码 " + renewed), std::string::npos) << copied;

    // The host checks the renewed password: the old one is refused, the new one let in.
    ChildProcess& old_pw = viewer(password, 2);
    EXPECT_NE(old_pw.wait(20s), std::optional<int>(0));
    EXPECT_NE(old_pw.err().find("wrong password"), std::string::npos) << old_pw.err();
    ChildProcess& new_pw = viewer(renewed, 30);
    EXPECT_TRUE(settle([&] { return status().startsWith("正在被控制："); }, 30s)) << new_pw.err();

    click(sw);
    EXPECT_TRUE(settle([&] { return status() == "未开启：其他设备无法控制这台电脑"; }, 10s));
    EXPECT_FALSE(on_disk().host.enabled);
}

TEST_F(HostPageNetwork, PortInUseShowsTheErrorInDangerAndLeavesHostingOff) {
    constexpr uint16_t kBusy = 47900;
    // Something else holds the control port in this namespace.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kBusy);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    build(kBusy);
    click(find(page, "host-enabled"));
    auto* error = find<QLabel>(page, "host-error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_TRUE(error->text().contains("TCP")) << error->text().toStdString();
    EXPECT_EQ(testing::text_color(error), testing::qcolor_of(*theme().active(), "danger.background"));
    EXPECT_FALSE(find<ToggleSwitch>(page, "host-enabled")->isChecked());
    EXPECT_EQ(status(), "未开启：其他设备无法控制这台电脑");
    EXPECT_FALSE(on_disk().host.enabled);
    EXPECT_FALSE(app->read().host_running);
    shot("host_page_port_in_use.png");
    ::close(holder);
}

}  // namespace
}  // namespace vesko::ui
