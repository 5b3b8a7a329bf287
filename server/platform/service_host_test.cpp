#include "server/platform/service_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/platform/thread.h"
#include "server/testing/env_override.h"

#ifdef _WIN32
#include <windows.h>

#include <boost/system/error_code.hpp>
#else
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vessor::platform {
namespace {

#ifdef _WIN32
// Boost.System words a Windows error (a bind refused, a connection reset) as the
// system does, in UTF-8 as every text of ours, not in the ANSI code page: a
// Russian Windows' "Доступ запрещён" reaches the log readable. The message
// language here may be English, so the code page is checked as well.
TEST(ServiceHostTest, BoostSystemTextsAreTheSystemsOwnInUtf8) {
  EXPECT_EQ(boost::system::detail::message_cp_win32(), static_cast<unsigned>(CP_UTF8));
  for (int code : {2, 3, 5, 32, 87, 1060, 1066, 1073, 10013, 10048, 10049, 10054, 10060, 10061}) {
    const std::string text = SystemErrorText(static_cast<std::uint32_t>(code));
    if (text.empty()) continue;  // no text for it here (Wine has none for the socket codes)
    std::string boostText =
        boost::system::error_code(code, boost::system::system_category()).message();
    // SystemErrorText cuts periods and blanks from the end, so the Boost text has to lose them
    // before the two can be equal.
    while (!boostText.empty() && (boostText.back() == '.' || boostText.back() == ' '))
      boostText.pop_back();
    EXPECT_EQ(boostText, text) << code;
  }
}
#endif

TEST(ServiceHostTest, OsErrorCarriesCodeAndSystemText) {
  EOSError e(kErrorServiceExists);
  EXPECT_EQ(e.Code, 1073u);
  EXPECT_EQ(std::string(e.what()),
            "System error, (OS Code 1073):\r\n" + SystemErrorText(kErrorServiceExists));
  const std::string text = SystemErrorText(kErrorAccessDenied);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.');
  EXPECT_NE(text.back(), '\n');
}

TEST(ServiceHostTest, NoControlHandlerOutsideTheDispatcher) {
  EXPECT_EQ(SystemServiceManager().RegisterControlHandler("vessor64", [](std::uint32_t) {}), 0u);
  EXPECT_FALSE(SystemServiceManager().SetStatus(0, TServiceStatus{}));
}

#ifndef _WIN32

class SystemdStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test runs at the same time out of each other's directories.
    Root = std::filesystem::temp_directory_path() /
           ("vessor_unit_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(Root);
    Env.Set("VESSOR_SYSTEMD_UNIT_DIR", PathToUtf8(Root));
  }
  void TearDown() override {
    if (Socket >= 0) ::close(Socket);
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, so cleaning up cannot
    // fail a test that passed.
    std::filesystem::remove_all(Root, ec);
  }
  // A datagram socket where systemd would listen; NOTIFY_SOCKET names it.
  void ListenForNotifications() {
    std::string path = PathToUtf8(Root / "notify");
    Socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Socket, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is short, so a long temporary directory fails here instead of overrunning the
    // array.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The full size works for a file path, which ends at its first zero byte, so the shorter
    // length NotifySystemd passes reaches the same socket.
    ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    Env.Set("NOTIFY_SOCKET", path);
  }
  std::string NextNotification() {
    pollfd p{Socket, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "<none>";
    char buf[512];
    ssize_t n = ::recv(Socket, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<error>";
  }

  std::filesystem::path Root;
  TEnvOverride Env;
  int Socket = -1;
};

TEST_F(SystemdStandInTest, InstallWritesTheUnitOnceAndUninstallRemovesIt) {
  IServiceManager& m = SystemServiceManager();
  const TServiceIdentity id{"vessor64", "Tandrel: Pelliton (64-bit)",
                            "JSON-RPC сервер для управления ККТ"};
  EXPECT_EQ(m.Install(id), 0u);
  std::ifstream in(Root / "vessor64.service");
  std::stringstream unit;
  unit << in.rdbuf();
  EXPECT_EQ(unit.str(),
            "# Tandrel: Pelliton (64-bit)\n"
            "[Unit]\n"
            "Description=JSON-RPC сервер для управления ККТ\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"" +
                ExecutablePath() +
                "\"\n"
                "LimitNOFILE=65536\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  try {
    // The unit is still there, so this must fail on the existing file and leave it for Uninstall
    // below.
    m.Install(id);
    ADD_FAILURE() << "second install succeeded";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code, kErrorServiceExists);
  }
  m.Uninstall("vessor64");
  EXPECT_FALSE(std::filesystem::exists(Root / "vessor64.service"));
  try {
    m.Uninstall("vessor64");
    ADD_FAILURE() << "second uninstall succeeded";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code, kErrorServiceDoesNotExist);
  }
}

TEST_F(SystemdStandInTest, DispatcherNeedsSystemd) {
  // The variable may be inherited when the tests themselves run under systemd.
  Env.Unset("NOTIFY_SOCKET");
  bool ran = false;
  EXPECT_EQ(SystemServiceManager().RunDispatcher("vessor64", [&] { ran = true; }),
            kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

// Three threads take part: this one plays systemd, the async one sits in RunDispatcher, and the
// dispatcher starts a third for the ServiceMain lambda.
TEST_F(SystemdStandInTest, DispatcherNotifiesAndTurnsSigtermIntoStop) {
  ListenForNotifications();
  IServiceManager& m = SystemServiceManager();
  // A promise takes one value only; a second stop control would make set_value throw in the
  // handler.
  std::promise<std::uint32_t> control;
  TWakeEvent stop;
  auto dispatcher = std::async(std::launch::async, [&] {
    return m.RunDispatcher("vessor64", [&] {
      TServiceStatusHandle h = m.RegisterControlHandler("vessor64", [&](std::uint32_t c) {
        control.set_value(c);
        stop.Set();
      });
      if (h == 0) return;
      TServiceStatus s;
      s.CurrentState = kServiceStartPending;
      s.WaitHint = 30000;
      m.SetStatus(h, s);
      s.CurrentState = kServiceRunning;
      s.WaitHint = 0;
      m.SetStatus(h, s);
      stop.WaitFor(60000);
      s.CurrentState = kServiceStopPending;
      m.SetStatus(h, s);
      s.WaitHint = 15500;
      s.CheckPoint = 2;
      m.SetStatus(h, s);
    });
  });
  // Each start-pending report extends systemd's start time-out by its wait hint.
  EXPECT_EQ(NextNotification(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=30000000");
  // This also orders the threads: once READY=1 is here, the signal handlers are installed and the
  // control handler is registered. Raised earlier, SIGTERM could end the test program.
  EXPECT_EQ(NextNotification(), "READY=1\nSTATUS=Running");
  ::raise(SIGTERM);
  auto c = control.get_future();
  ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(c.get(), kServiceControlStop);
  EXPECT_EQ(NextNotification(), "STOPPING=1\nSTATUS=Stop pending");
  // So does each stop-pending report that has one.
  EXPECT_EQ(NextNotification(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=15500000");
  ASSERT_EQ(dispatcher.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(dispatcher.get(), 0u);
}

TEST(ConsoleStopWaiterTest, StopRequestBeforeTheWaitIsNotLost) {
  // The constructor empties the pipe and installs the handlers, so the signal raised next leaves a
  // byte that Wait finds when it first polls.
  TConsoleStopWaiter waiter;
  ::raise(SIGINT);  // would end the test program without the waiter
  auto done = std::async(std::launch::async, [&] { waiter.Wait(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Standard input replaced by a pipe for the duration of a test.
class TPipedStdin {
 public:
  TPipedStdin() {
    EXPECT_EQ(::pipe(Fds), 0);
    // Keeps the real standard input open under another number, for the destructor to put back.
    Saved = ::dup(STDIN_FILENO);
    ::dup2(Fds[0], STDIN_FILENO);
  }
  ~TPipedStdin() {
    ::dup2(Saved, STDIN_FILENO);
    ::close(Saved);
    ::close(Fds[0]);
    CloseWriter();
  }
  void Write(const std::string& Text) {
    EXPECT_EQ(::write(Fds[1], Text.data(), Text.size()), static_cast<ssize_t>(Text.size()));
  }
  void CloseWriter() {
    if (Fds[1] >= 0) ::close(Fds[1]);
    // Marks the end as closed, so the destructor's call does not close a descriptor number that
    // was since given to something else.
    Fds[1] = -1;
  }

 private:
  int Fds[2] = {-1, -1};
  int Saved = -1;
};

TEST(ConsoleStopWaiterTest, EnterEndsTheWaitButOtherInputDoesNot) {
  TPipedStdin in;
  TConsoleStopWaiter waiter;
  in.Write("abc");
  auto done = std::async(std::launch::async, [&] { waiter.Wait(); });
  // Still waiting after 200 ms means that "abc" was not taken for a line.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  in.Write("\n");
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(ConsoleStopWaiterTest, EndOfInputEndsTheWait) {
  TPipedStdin in;
  TConsoleStopWaiter waiter;
  // With the only write end closed, the read in Wait returns 0, which counts as the end of input.
  in.CloseWriter();
  auto done = std::async(std::launch::async, [&] { waiter.Wait(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

#endif

}  // namespace
}  // namespace vessor::platform
