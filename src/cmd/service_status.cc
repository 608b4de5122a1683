#include "cmd/service_status.h"

#include <chrono>

namespace ferrowyn {
namespace {

// Cut at `max` bytes without splitting a UTF-8 character.
std::string capped(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// The last time a channel failed or closed, as the status shows it.
const inspect::ChannelEvent* lastLoss(const inspect::ChannelState& channel) {
  for (auto it = channel.events.rbegin(); it != channel.events.rend(); ++it) {
    if (it->what == "connected") return nullptr;
    if (it->what == "failed" || it->what == "closed") return &*it;
  }
  return nullptr;
}

}  // namespace

ServiceStatus::ServiceStatus(std::unique_ptr<platform::ServiceNotifier> notifier,
                             std::shared_ptr<inspect::Recorder> recorder)
    : notifier_(std::move(notifier)), recorder_(std::move(recorder)) {}

std::shared_ptr<ServiceStatus> ServiceStatus::start(std::unique_ptr<platform::ServiceNotifier> notifier,
                                                    std::shared_ptr<inspect::Recorder> recorder) {
  auto status = std::make_shared<ServiceStatus>(std::move(notifier), std::move(recorder));
  status->recorder_->setChannelObserver([weak = std::weak_ptr<ServiceStatus>(status)] {
    if (auto self = weak.lock()) self->update();
  });
  return status;
}

std::string ServiceStatus::statusText(const inspect::ChannelState& channel, bool ready) {
  std::string text;
  if (channel.server.empty()) {
    text = "正在启动";
  } else if (!channel.up) {
    if (const auto* loss = lastLoss(channel)) {
      text = "未连接 (";
      if (loss->code) text += std::to_string(loss->code) + " ";
      text += loss->detail + ")，正在重连 " + channel.server;
    } else {
      text = "正在连接 " + channel.server;
    }
  } else if (!channel.welcomed) {
    text = "已连接 " + channel.server + "，等待服务器欢迎消息";
  } else if (!ready) {
    text = "已连接 " + channel.publicURL + "，等待注册结果";
  } else {
    text = "已就绪 " + channel.publicURL;
    if (channel.reconnections) text += " (已重连 " + std::to_string(channel.reconnections) + " 次)";
  }
  return capped(platform::statusValue(text), kMaxStatus);
}

void ServiceStatus::update() {
  if (stopping_) return;
  const bool ready = recorder_->ready();
  const std::string status = statusText(recorder_->channel(), ready);
  const bool sendReady = ready && !readySent_;
  if (!sendReady && status == lastStatus_) return;
  std::string datagram = sendReady ? "READY=1\n" : "";
  datagram += "STATUS=" + status;
  if (notifier_->send(datagram)) {
    readySent_ = readySent_ || sendReady;
    lastStatus_ = status;
  }
}

void ServiceStatus::stopping() {
  if (stopping_) return;
  stopping_ = true;
  notifier_->send("STOPPING=1\nSTATUS=正在关闭");
}

boost::asio::awaitable<void> ServiceStatus::watch(std::shared_ptr<CancelContext> ctx) {
  auto self = shared_from_this();
  for (;;) {
    const bool running = co_await ctx->sleep(std::chrono::seconds(1));
    if (!running) co_return;
    update();
  }
}

}  // namespace ferrowyn
