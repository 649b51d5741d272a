// "OvlenDaemon.ClientStats" over the real local endpoint: one row per client
// process, the server's figures of its connections past hello joined with
// the engine's counters of the process.
#include "DaemonServerTestSupport.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;
using ovlen::refdaemon::control::ClientRows;

// The name is copied into a local string because the call needs a writable pointer. A failure here
// doesn't stop the test, and the result may then be empty, so callers assert the size before they
// index a row.
ClientRows Ask(CRPCClientWrapper& client) {
  std::wstring name(ovlen::refdaemon::control::kClientStats);
  CComVariant reply;
  EXPECT_EQ(S_OK, client.SendMessageSync(name.data(), CComVariant(), &reply));
  ClientRows rows;
  EXPECT_TRUE(ovlen::refdaemon::control::ReadClientStats(reply, &rows));
  return rows;
}

TEST_F(DaemonServerTest, ClientStatsAnswersOneRowPerProcessWithItsConnectionsAndCounters) {
  auto server = StartServer();
  ovlen::refdaemon::ControlHooks hooks;
  // The hook refers to the local server variable, so it may run only while that variable is alive.
  hooks.clientStats = [&server] { return server->ClientStatistics(); };
  ovlen::refdaemon::InstallControlHandlers(*m_engine, hooks);
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  IgnoringListener listener;
  CRPCClientWrapper first(&listener, m_service.data(), nullptr);
  auto second = std::make_unique<CRPCClientWrapper>(&listener, m_service.data(), nullptr);
  ASSERT_TRUE(Echoes(first));
  ASSERT_TRUE(Echoes(*second));
  std::wstring getData(ovlen::protocol::kGetData);
  ASSERT_EQ(S_OK, first.SendMessageAsync(getData.data(), Subscriptions(0x100, 3)));
  ASSERT_EQ(S_OK, second->SendMessageAsync(getData.data(), Subscriptions(0x200, 2)));
  // The sends are asynchronous: all 3 + 2 topics must be live before updates are produced and the
  // counters compared.
  ASSERT_TRUE(WaitFor([&] { return m_engine->Totals().topicsLive == 5; }));
  m_engine->Produce(10);
  // A connection without hello is no client yet.
  ovlen::ipc::IoContext io(1);
  RawClient silent(io, m_service);
  // Two wrappers and the silent connection make 3. Waiting for it proves that the count of 2 below
  // leaves it out, not that it came late.
  ASSERT_TRUE(WaitFor([&] { return server->Statistics().open == 3; }));

  ClientRows rows = Ask(first);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(GetCurrentProcessId(), rows[0].pid);
  EXPECT_EQ(2u, rows[0].connections);
  EXPECT_EQ(5u, rows[0].topicsLive);
  EXPECT_EQ(10u, rows[0].updatesProduced);
  // All clients here belong to this process, so its row must match the engine's total.
  EXPECT_EQ(m_engine->Totals().noticesSent, rows[0].noticesSent);
  EXPECT_GT(rows[0].bytesIn, 0u);
  EXPECT_GT(rows[0].bytesOut, 0u);
  EXPECT_LT(rows[0].connectedMs, 600000u);

  // Its rows follow the connections open now.
  second.reset();
  // The engine learns of the closed connection later; its 2 topics go with it, leaving 5 - 2 = 3.
  ASSERT_TRUE(WaitFor([&] { return m_engine->ClientCount() == 1; }));
  rows = Ask(first);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(1u, rows[0].connections);
  EXPECT_EQ(3u, rows[0].topicsLive);
}

TEST(ClientStatsTable, ReadsWhatItWritesAndRefusesAnotherLayout) {
  using namespace ovlen::refdaemon::control;
  // The first row's values all differ, so a swapped column would show: bytesOut is seventh,
  // connectedMs ninth.
  const ClientRows rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 1, 0, 0, 0, 11, 12, 0, 13}};
  ClientRows read;
  ASSERT_TRUE(ReadClientStats(*ClientStatsTable(rows).get(), &read));
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ(9u, read[0].connectedMs);
  EXPECT_EQ(7u, read[0].bytesOut);
  EXPECT_EQ(13u, read[1].connectedMs);
  // Counters (one dimension) are not a client table; the rows stay.
  EXPECT_FALSE(ReadClientStats(*CountersValue({}).get(), &read));
  EXPECT_EQ(2u, read.size());
}

}  // namespace
