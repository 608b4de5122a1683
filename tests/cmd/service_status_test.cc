// What the service manager's status line says for each state of the channel;
// a server's close reason stays on the one line and within its size.
#include "cmd/service_status.h"

#include <gtest/gtest.h>

namespace ferrowyn::testing {
namespace {

using inspect::ChannelEvent;
using inspect::ChannelState;

ChannelState state(bool up, bool welcomed, std::vector<ChannelEvent> events = {}) {
  ChannelState s;
  s.server = "t.example:6639";
  s.up = up;
  s.welcomed = welcomed;
  s.publicURL = "https://t.example/abc/";
  s.events.assign(events.begin(), events.end());
  return s;
}

// Whether `s` is made of whole UTF-8 sequences.
bool wholeCharacters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(ServiceStatus, TextOfEachStateOfTheChannel) {
  ChannelState again = state(true, true);
  again.reconnections = 2;
  ChannelState starting;
  struct Case {
    ChannelState channel;
    bool ready;
    std::string want;
  };
  const std::vector<Case> cases = {
      {starting, false, "正在启动"},
      {state(false, false, {{1, "dialling", 0, "t.example:6639"}}), false, "正在连接 t.example:6639"},
      {state(false, false, {{1, "failed", 0, "connection refused"}, {2, "dialling", 0, ""}}), false,
       "未连接 (connection refused)，正在重连 t.example:6639"},
      {state(false, false, {{1, "connected", 0, ""}, {2, "closed", 4000, "bye"}}), false,
       "未连接 (4000 bye)，正在重连 t.example:6639"},
      {state(true, false), false, "已连接 t.example:6639，等待服务器欢迎消息"},
      {state(true, true), false, "已连接 https://t.example/abc/，等待注册结果"},
      {state(true, true), true, "已就绪 https://t.example/abc/"},
      {again, true, "已就绪 https://t.example/abc/ (已重连 2 次)"},
      // A reason that would start a line of its own stays on this one.
      {state(false, false, {{1, "closed", 4001, "a\nREADY=1"}}), false,
       "未连接 (4001 a READY=1)，正在重连 t.example:6639"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceStatus::statusText(c.channel, c.ready), c.want);

  // A long reason is cut within the limit, never inside a character.
  for (const std::string& reason : {std::string(300, 'x'), std::string(91, 'y') + "断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开",
                                    std::string(92, 'y') + "断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开断开"}) {
    const std::string text = ServiceStatus::statusText(state(false, false, {{1, "closed", 0, reason}}), false);
    ASSERT_TRUE(text.ends_with("…")) << text;
    EXPECT_LE(text.size(), ServiceStatus::kMaxStatus + std::string("…").size());
    EXPECT_TRUE(wholeCharacters(text)) << text;
  }
}

}  // namespace
}  // namespace ferrowyn::testing
