// The kiv stand-ins: endpoint text, management address, health-agent client, I/O provider.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/kiv/asio_kiv_provider.h"
#include "platform/kiv/endpoint.h"
#include "platform/kiv/kiv_control.h"
#include "platform/kiv/pqutil.h"
#include "platform/kiv/sha_pm_client.h"
#include "support/wait.h"

namespace {

// Checks four small helpers one by one: endpoint parsing, the lookup of the management address,
// the health-agent client and the provider that runs posted work. The address and client tests
// script their helper through control functions whose settings outlast the test, so they reset
// them at the start and the end. Heartbeats and posted work happen in the background, so those
// tests poll for them and don't expect them at once.
TEST(KivEndpoint, ParsesTcpEndpoints) {
  // Host and port are compared for invalid texts too. The udp row is parsed in full and refused
  // only for its scheme, while the other refused rows leave an empty host and port 0.
  struct Case { const char* text; bool valid; const char* host; uint16_t port; };
  const Case cases[] = {
      {"tcp://127.0.0.1:2480", true, "127.0.0.1", 2480},
      {"tcp://[::1]:2480", true, "::1", 2480},
      {"tcp://host.example:1", true, "host.example", 1},
      {"", false, "", 0},
      {"tcp://:2480", false, "", 0},
      {"tcp://1.2.3.4", false, "", 0},
      {"tcp://1.2.3.4:0", false, "", 0},
      {"tcp://1.2.3.4:65536", false, "", 0},
      {"tcp://1.2.3.4:24a", false, "", 0},
      {"udp://1.2.3.4:2480", false, "1.2.3.4", 2480},
      {"tcp://::1:2480", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kiv::net::Endpoint e(c.text);
    EXPECT_EQ(e.IsValid(), c.valid);
    // The text comes back as given, even when it was refused.
    EXPECT_EQ(e.ToString(), c.text);
    EXPECT_EQ(e.Host(), c.host);
    EXPECT_EQ(e.Port(), c.port);
  }
}

TEST(KivPQUtil, AddressFromEnvironmentOrOverrideAndScriptedFailures) {
  kiv::control::pqutilClearOverrides();
  unsetenv("PQUTIL_MGMT_IP");
  unsetenv("PQUTIL_FAIL");
  EXPECT_NO_THROW(PQUtil::Init());
  EXPECT_EQ(PQUtil::GetPQHostMgmtIPOnPQ(), "127.0.0.1");
  setenv("PQUTIL_MGMT_IP", "10.20.30.40", 1);
  EXPECT_EQ(PQUtil::GetPQHostMgmtIPOnPQ(), "10.20.30.40");
  setenv("PQUTIL_MGMT_IP", "", 1);
  EXPECT_THROW(PQUtil::GetPQHostMgmtIPOnPQ(), std::exception);
  setenv("PQUTIL_FAIL", "init", 1);
  EXPECT_THROW(PQUtil::Init(), std::exception);
  unsetenv("PQUTIL_FAIL");
  unsetenv("PQUTIL_MGMT_IP");
  kiv::control::pqutilSetMgmtIp("192.0.2.7");
  EXPECT_EQ(PQUtil::GetPQHostMgmtIPOnPQ(), "192.0.2.7");
  // Fails the lookup alone, so Init still works, and it wins over the address set just above.
  kiv::control::pqutilFail("address");
  EXPECT_NO_THROW(PQUtil::Init());
  EXPECT_THROW(PQUtil::GetPQHostMgmtIPOnPQ(), std::exception);
  kiv::control::pqutilClearOverrides();
}

TEST(KivShaPmClient, RecordsCallsAndCanFail) {
  kiv::control::shaReset();
  {
    // The block destroys the client before the calls are compared, so a call recorded by its
    // destructor would show up as an extra entry.
    kiv::sha::ShaPmClient client("kiv-lumo");
    EXPECT_EQ(client.Start(), 0);
    EXPECT_EQ(client.StartProcessHeartbeat(5, 30), 0);
    EXPECT_TRUE(kivtest::eventually([&] { return client.BeatCount() >= 1; }));
    EXPECT_EQ(client.StopProcessHeartbeat(), 0);
    EXPECT_EQ(client.Stop(), 0);
  }
  const std::vector<std::string> want = {"kiv-lumo Start", "kiv-lumo StartProcessHeartbeat 5 30",
                                         "kiv-lumo StopProcessHeartbeat", "kiv-lumo Stop"};
  EXPECT_EQ(kiv::control::shaCalls(), want);
  kiv::control::shaFail(true);
  kiv::sha::ShaPmClient failing("x");
  EXPECT_NE(failing.Start(), 0);
  EXPECT_NE(failing.StartProcessHeartbeat(1, 2), 0);
  kiv::control::shaReset();
}

TEST(KivAsioProvider, RunsPostedWorkUntilStopped) {
  kiv::AsioKivProvider::Options options{};
  kiv::AsioKivProvider provider(options, "");
  std::atomic<int> ran{0};
  // Run keeps its thread until Stop, hence a thread of its own. Work posted before the loop has
  // started must still run.
  std::thread loop([&] { provider.Run(1); });
  provider.Post([&] { ++ran; });
  boost::asio::post(provider.GetIoContext(), [&] { ++ran; });
  EXPECT_TRUE(kivtest::eventually([&] { return ran == 2; }));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(provider.IsRunning());  // idle, still running
  // Must come before the join, because an idle loop does not end by itself.
  provider.Stop();
  loop.join();
  EXPECT_FALSE(provider.IsRunning());
}

}  // namespace
