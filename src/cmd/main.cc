// The entry of ferrowyn-client: options, then the stop command, a stage of
// background mode, or one TunnelClient run on one io_context until an
// interrupt or termination signal stops it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "build_config.h"
#include "base/cancel_context.h"
#include "cmd/options.h"
#include "base/output.h"
#include "client/tunnel_client.h"
#include "client/version.h"
#include "platform/daemon.h"
#include "platform/platform.h"

namespace {

using namespace ferrowyn;
namespace asio = boost::asio;

// Waits for the first stop signal, then stops the client in order. A second
// signal is not acted on: the signal set stays installed until the end.
asio::awaitable<void> signalTask(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<TunnelClient> client,
                                 std::shared_ptr<CancelContext> ctx) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the client stopped first
  writeAndFlush(stdout, "\n  收到信号，正在关闭...\n");
  co_await client->Close();
  ctx->cancel();
}

void rethrowUnexpected(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// One client on one io_context until a stop signal. Returns the exit status
// once nothing of the client runs any more: Run returns only then, so the
// io_context runs out of work by itself.
int runClient(const EffectiveOptions& eff) {
  asio::io_context io;
  auto client = NewTunnelClient(io.get_executor(), TunnelClientOptions{.Server = eff.server,
                                                                       .Key = eff.key,
                                                                       .LocalPort = eff.localPort,
                                                                       .LocalHost = eff.localHost,
                                                                       .P2P = eff.p2p,
                                                                       .P2PPort = eff.p2pPort,
                                                                       .TCPPorts = eff.tcpPorts,
                                                                       .HTTPPortMode = eff.httpPortMode,
                                                                       .Subdomain = eff.subdomain,
                                                                       .TCPDefault = eff.tcpDefault});
  auto ctx = std::make_shared<CancelContext>(io.get_executor());

  auto signals = std::make_shared<asio::signal_set>(io);
  for (int signo : platform::stopSignals()) signals->add(signo);
  asio::co_spawn(io, signalTask(signals, client, ctx), rethrowUnexpected);

  int status = 0;
  auto mainTask = [&]() -> asio::awaitable<void> {
    const Error err = co_await client->Run(ctx);
    if (err) {
      writeAndFlush(stderr, "错误: " + err.text() + "\n");
      status = 1;
    } else {
      writeAndFlush(stdout, "\n  已关闭\n");
    }
    ctx->cancel();
    signals->cancel();
  };
  asio::co_spawn(io, mainTask, rethrowUnexpected);
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareProcess();
  const OptionSettings settings{std::string(kDefaultServerHost) + ":6639", kTunnelDomain};
  const ParseResult parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc), settings);
  const std::string usage = usageText(settings, Version);
  if (parsed.status == ParseStatus::help) {
    writeAndFlush(stderr, usage);
    return 0;
  }
  if (parsed.status == ParseStatus::error) {
    writeAndFlush(stderr, parsed.error + "\n" + usage);
    return 2;
  }
  const Options& opts = parsed.options;
  if (opts.stop) return stopDaemon();

  const EffectiveOptions eff = effectiveOptions(opts, settings);
  if (eff.key.empty()) {
    writeAndFlush(stderr, "错误: 必须提供认证令牌 (--key)\n" + usage);
    return 1;
  }

  // The stage of background mode; the launcher and the intermediate process
  // end here, before any thread has started.
  const char* stageValue = std::getenv(std::string(kDaemonStageVariable).c_str());
  const std::string stage = stageValue ? stageValue : "";
  if (opts.daemon) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (stage == kIntermediateStage) return daemonFork2(args);
    if (stage != kBackgroundStage) return startDaemon(args);
    platform::redirectStdio();
  }

  // The background process's PID file goes on every way out that the process
  // controls: a normal stop, a fatal error, an exception.
  const bool ownsPIDFile = opts.daemon || stage == kBackgroundStage;
  struct PIDFileGuard {
    bool owned;
    ~PIDFileGuard() {
      if (owned) removePIDFile();
    }
  } pidFile{ownsPIDFile};
  if (ownsPIDFile) writePIDFile();

  try {
    return runClient(eff);
  } catch (const std::exception& e) {
    writeAndFlush(stderr, std::string("错误: ") + e.what() + "\n");
    return 1;
  }
}
