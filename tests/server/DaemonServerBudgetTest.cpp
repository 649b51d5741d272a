// A client past its budget over the real local endpoint: the daemon takes
// what fits and sends the client a refusal, which the RPC library turns into
// a log line and its counters; the connection and everything else of the
// client go on.
#include "DaemonServerTestSupport.h"

#include "refdaemon/engine/TopicStore.h"
#include "testing/logging/LogCapture.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

size_t LinesWith(const std::vector<TALQ::Logs::CapturedLine>& lines, const std::wstring& part) {
  size_t count = 0;
  for (const auto& line : lines) count += line.message.find(part) != std::wstring::npos ? 1 : 0;
  return count;
}

TEST_F(DaemonServerTest, AClientPastItsBudgetIsToldAndKeepsEverythingElse) {
  m_engine->SetClientBudget(5 * ovlen::refdaemon::TopicStore::TopicBytes(CComVariant(L"params")));
  auto server = StartServer();
  OvlenRpc::ScopedTransportFactory local(OvlenRpc::FindRegisteredTransport(OvlenRpc::kLocalTransport));
  TALQ::Logs::LogCapture log;
  IgnoringListener listener;
  CRPCClientWrapper client(&listener, m_service.data(), nullptr);
  ASSERT_TRUE(Echoes(client));
  std::wstring getDataName(ovlen::protocol::kGetData);
  wchar_t* const getData = getDataName.data();
  ASSERT_EQ(S_OK, client.SendMessageAsync(getData, Subscriptions(0x100, 3)));
  const auto firstRefusal = std::chrono::steady_clock::now();
  ASSERT_EQ(S_OK, client.SendMessageAsync(getData, Subscriptions(0x200, 4)));  // 2 fit
  ASSERT_TRUE(WaitFor([&] { return client.GetConnectionStatistics().refusals == 1; }));
  CRPCClientWrapper::ConnectionStatistics figures = client.GetConnectionStatistics();
  EXPECT_EQ(2u, figures.rowsRefused);
  EXPECT_EQ(L"the daemon refused 2 rows of GetData, keys 0x0000000000000202 to 0x0000000000000203: over the "
            L"client's budget of " +
                std::to_wstring(m_engine->ClientBudget()) + L" bytes",
            figures.lastRefusal);
  EXPECT_TRUE(log.WaitFor([&](const auto& lines) { return LinesWith(lines, figures.lastRefusal) == 1; }, 5s));
  EXPECT_EQ(5u, m_engine->Totals().topicsLive);
  EXPECT_EQ(2u, m_engine->Refused().rows);

  // The next refusal within the second is counted, and logged with a later line.
  ASSERT_EQ(S_OK, client.SendMessageAsync(getData, Subscriptions(0x300, 1)));
  ASSERT_TRUE(WaitFor([&] { return client.GetConnectionStatistics().refusals == 2; }));
  figures = client.GetConnectionStatistics();
  EXPECT_EQ(3u, figures.rowsRefused);
  if (std::chrono::steady_clock::now() - firstRefusal < 900ms) {
    EXPECT_EQ(1u, LinesWith(log.Lines(), L"the daemon refused"));
  }
  EXPECT_TRUE(figures.connected);
  EXPECT_EQ(0u, figures.losses);
  EXPECT_TRUE(Echoes(client));
  server->LogStatistics();
  EXPECT_NE(std::string::npos, m_lines.Since(0).find("over a client's budget: 3 GetData rows refused in 2 sends"))
      << m_lines.Since(0);
}

}  // namespace
