// The entry of ferrowyn-client: options, then the stop command, a stage of
// background mode, or one TunnelClient run on one io_context until a stop
// request (a signal, a console event, the stop command) ends it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "base/cancel_context.h"
#include "base/one_shot.h"
#include "cmd/options.h"
#include "base/output.h"
#include "client/tunnel_client.h"
#include "client/version.h"
#include "cmd/inspect_access.h"
#include "cmd/key_source.h"
#include "cmd/service_status.h"
#include "inspect/inspector.h"
#include "channel/tls_trust.h"
#include "platform/daemon.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/service_notify.h"
#include "platform/stop_requests.h"

namespace {

using namespace ferrowyn;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::StopUrgency;

// Of the urgent budget, what Close may take; the rest is for Run's end.
constexpr std::chrono::milliseconds kUrgentCloseBudget{2'500};
// How long the last status lines may take to go out at the end.
constexpr std::chrono::milliseconds kStatusDrain{1'000};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Cancels the run after `d`: the channel ends as a whole, and with it a
// write that a frozen server never takes (a write once begun is not cut by
// cancelling its writer, so Close could otherwise wait for it).
asio::awaitable<void> endRunAfter(std::shared_ptr<CancelContext> ctx, std::chrono::milliseconds d) {
  co_await sleepFor(d);
  ctx->cancel();
}

// What ends the process: the closing line once the client has stopped, and
// the PID file of the background process.
struct Ending {
  bool ownsPIDFile = false;
  std::shared_ptr<platform::StopRequests> stops;

  void closingLine() const { printStatus("\n  已关闭\n"); }
  void finish() const {
    if (ownsPIDFile) removePIDFile();
    stops->stopped();
  }
};

// Waits for the first stop request, then stops the client in order. A
// second request is not acted on. An urgent stop (the system ends the
// process within seconds) is bounded: Close gets part of the budget, Run's
// end the rest, and a process still not done then ends itself with its
// closing line, before the system cuts it off mid-line.
asio::awaitable<void> signalTask(std::shared_ptr<TunnelClient> client, std::shared_ptr<CancelContext> ctx,
                                 std::shared_ptr<OneShot> runDone, std::shared_ptr<ServiceStatus> service,
                                 const Ending& ending) {
  const auto urgency = co_await ending.stops->wait();
  if (!urgency) co_return;  // the client stopped first
  if (service) service->stopping();
  printStatus("\n  收到信号，正在关闭...\n");
  if (*urgency == StopUrgency::normal) {
    co_await client->Close();
    ctx->cancel();
    co_return;
  }
  co_await (client->Close() || endRunAfter(ctx, kUrgentCloseBudget));
  ctx->cancel();
  const bool done = co_await runDone->wait(platform::kUrgentStopBudget - kUrgentCloseBudget - std::chrono::milliseconds(500));
  if (done) co_return;
  ending.closingLine();
  drainStatusOutput(std::chrono::milliseconds(250));
  ending.finish();
  platform::endProcessNow(0);
}

// The limits of the control channel. FERROWYN_TEST_READ_DEADLINE_MS, a
// test-only setting, shortens the read deadline (120 s) for tests that
// freeze the server and cannot wait that long; a value that is not a
// positive number of milliseconds is ignored.
Timing clientTiming() {
  Timing timing;
  const char* value = std::getenv("FERROWYN_TEST_READ_DEADLINE_MS");
  if (!value) return timing;
  const std::string_view text(value);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec == std::errc() && end == text.data() + text.size() && ms > 0)
    timing.readDeadline = std::chrono::milliseconds(ms);
  return timing;
}

// While the client runs, memory freed after a burst of traffic goes back to
// the system within a few seconds (see releaseFreeMemory), so that the
// process shrinks to its idle size again. Ends with the run's context.
constexpr std::chrono::seconds kMemoryCheck{5};
constexpr size_t kFreeMemoryKept = size_t{4} << 20;

asio::awaitable<void> releaseMemoryTask(std::shared_ptr<CancelContext> ctx) {
  for (;;) {
    const bool running = co_await ctx->sleep(kMemoryCheck);
    if (!running) co_return;
    platform::releaseFreeMemory(kFreeMemoryKept);
  }
}

void rethrowUnexpected(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// One client on one io_context until a stop request. Returns the exit status
// once nothing of the client runs any more: Run returns only then, so the
// io_context runs out of work by itself.
// The local inspector, when FERROWYN_INSPECT names where it listens: its
// server (started), and the status line that says where it is. Its address
// with the token goes only to a terminal; elsewhere the line names a file
// that only the user can read.
struct InspectorSetup {
  std::shared_ptr<inspect::Inspector> inspector;
  std::string line;
  std::string tokenFile;
};

InspectorSetup startInspector(asio::io_context& io, const EffectiveOptions& eff,
                              std::function<uint64_t()> buffered) {
  InspectorSetup setup;
  const char* listen = std::getenv(kInspectVariable);
  if (!listen || !*listen) return setup;
  const auto port = static_cast<uint16_t>(eff.localPort >= 0 && eff.localPort <= 65535 ? eff.localPort : 0);
  auto inspector = std::make_shared<inspect::Inspector>(io.get_executor(), listen, eff.localHost, port,
                                                        LocalHttpSettings{}, std::move(buffered));
  if (const Error e = inspector->start()) {
    setup.line = "  [检查器] 启动失败: " + e.text() + "\n";
    return setup;
  }
  const std::string address = "http://" + inspector->address() + "/";
  if (stdoutIsTerminal()) {
    setup.line = "  [检查器] 本地检查器: " + inspector->url() + "\n";
  } else {
    std::string error;
    const std::string bound = inspector->address();
    const int boundPort = std::atoi(bound.substr(bound.rfind(':') + 1).c_str());
    if (auto file = writeInspectorTokenFile(inspector->url(), boundPort, &error)) {
      setup.tokenFile = *file;
      setup.line = "  [检查器] 本地检查器: " + address + " (令牌见文件 " + *file + ")\n";
    } else {
      setup.line = "  [检查器] 本地检查器: " + address + " (令牌文件写入失败: " + error + ")\n";
    }
  }
  setup.inspector = std::move(inspector);
  return setup;
}

int runClient(const EffectiveOptions& eff, asio::io_context& io, const Ending& ending) {
  // The inspector asks the client for its buffered bytes, once it exists.
  auto clientRef = std::make_shared<std::weak_ptr<TunnelClient>>();
  InspectorSetup inspected = startInspector(io, eff, [clientRef]() -> uint64_t {
    const auto c = clientRef->lock();
    return c ? c->bufferedBytes() : 0;
  });
  // Under a service manager that asks to be told (systemd's Type=notify),
  // the client's channel is recorded for it, the traffic not unless the
  // inspector is on too.
  auto notifier = platform::ServiceNotifier::fromEnvironment();
  std::shared_ptr<inspect::Recorder> recorder = inspected.inspector ? inspected.inspector->recorder() : nullptr;
  if (notifier && !recorder) recorder = std::make_shared<inspect::Recorder>(inspect::Recorder::Scope::channel);
  auto client = NewTunnelClient(
      io.get_executor(),
      TunnelClientOptions{.Server = eff.server,
                          .Key = eff.key,
                          .LocalPort = eff.localPort,
                          .LocalHost = eff.localHost,
                          .P2P = eff.p2p,
                          .P2PPort = eff.p2pPort,
                          .TCPPorts = eff.tcpPorts,
                          .HTTPPortMode = eff.httpPortMode,
                          .Subdomain = eff.subdomain,
                          .TCPDefault = eff.tcpDefault,
                          .timing = clientTiming(),
                          .recorder = recorder});
  *clientRef = client;
  client->bannerNote = inspected.line;
  auto ctx = std::make_shared<CancelContext>(io.get_executor());
  auto runDone = std::make_shared<OneShot>(io.get_executor());
  std::shared_ptr<ServiceStatus> service = notifier ? ServiceStatus::start(std::move(notifier), recorder) : nullptr;
  if (service) asio::co_spawn(io, service->watch(ctx), rethrowUnexpected);
  asio::co_spawn(io, signalTask(client, ctx, runDone, service, ending), rethrowUnexpected);
  asio::co_spawn(io, releaseMemoryTask(ctx), rethrowUnexpected);

  int status = 0;
  auto mainTask = [&]() -> asio::awaitable<void> {
    const Error err = co_await client->Run(ctx);
    if (err) {
      writeAndFlush(stderr, "错误: " + err.text() + "\n");
      status = 1;
    } else {
      ending.closingLine();
    }
    if (inspected.inspector) co_await inspected.inspector->stop();
    if (!inspected.tokenFile.empty()) removeInspectorTokenFile(inspected.tokenFile);
    runDone->fire();
    ctx->cancel();
    ending.stops->cancel();
  };
  asio::co_spawn(io, mainTask, rethrowUnexpected);
  io.run();
  return status;
}

// Everything after the process's preparation, in a console as in a service:
// `argv` are the program's arguments (a service's come from its binPath).
int clientMain(int argc, char** argv) {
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

  const char* environmentKey = std::getenv(kKeyVariable);
  EffectiveOptions eff = effectiveOptions(opts, settings, environmentKey ? environmentKey : "");
  if (eff.key.empty()) {
    KeySource source = keyFromFiles();
    if (!source.error.empty()) {
      writeAndFlush(stderr, "错误: " + source.error + "\n");
      return 1;
    }
    eff.key = std::move(source.key);
  }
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
  // The worker threads of offloaded work end with `io`, before the static
  // objects that their work may use.
  asio::io_context io;
  const Ending ending{ownsPIDFile, platform::StopRequests::install(io, stage == kBackgroundStage)};
  struct EndGuard {
    const Ending& ending;
    ~EndGuard() { ending.finish(); }
  } endGuard{ending};
  if (ownsPIDFile) writePIDFile();

  int status = 1;
  platform::reportServiceRunning();
  try {
    status = runClient(eff, io, ending);
  } catch (const std::exception& e) {
    writeAndFlush(stderr, std::string("错误: ") + e.what() + "\n");
  }
  // Status lines still queued go out first; standard output that nobody
  // reads does not hold the end of the process (nor does the end of the C
  // runtime, which would wait for it).
  if (!drainStatusOutput(kStatusDrain)) {
    ending.finish();
    platform::endProcessNow(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareProcess();
  prepareTls();
  // Started by the service control manager, the process runs as the
  // service until it stops; otherwise it goes on as a console program.
  if (const auto status = platform::runAsService([&] { return clientMain(argc, argv); })) return *status;
  return clientMain(argc, argv);
}
