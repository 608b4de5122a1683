// SOAP calls of the UPnP control point: the envelope it writes (the mapping's
// description carries the tunnel code, which comes from the server) and the
// gateway's answer, read by the HTTP client. The answer comes from a
// gateway on loopback in this process that writes the input as its whole
// answer and closes; only the status may count.
#include <pugixml.hpp>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <string>

#include "direct/upnp.h"
#include "fuzz_check.h"

namespace ferrowyn::fuzz {
namespace {

using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

struct Gateway {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  const std::string controlURL = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ctl";
};

Gateway& gateway() {
  static Gateway g;
  return g;
}

// One connection: the answer, the end of sending, then whatever the client
// still sends up to its close (so that closing here resets nothing).
asio::awaitable<void> answerOnce(tcp::acceptor& acceptor, std::string answer) {
  auto [aec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
  if (aec) co_return;
  co_await asio::async_write(socket, asio::buffer(answer), as_tuple(use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (rec) break;
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

void checkEnvelope(const std::string& desc) {
  const SoapFields fields = {{"NewExternalPort", "8080"}, {"NewPortMappingDescription", desc}};
  const std::string body = soapBody("AddPortMapping", fields);
  // NUL ends pugixml's reading; CR is turned into LF as XML requires.
  if (desc.find_first_of(std::string_view("\0\r", 2)) != std::string::npos) return;
  pugi::xml_document doc;
  require(static_cast<bool>(doc.load_buffer(body.data(), body.size())), "the SOAP envelope is not well-formed");
  const pugi::xml_node action = doc.document_element().child("s:Body").child("u:AddPortMapping");
  require(desc == action.child("NewPortMappingDescription").text().as_string(), "the description does not read back");
  require(std::string_view("8080") == action.child("NewExternalPort").text().as_string(), "the port does not read back");
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using namespace ferrowyn::fuzz;
  const std::string input(asText(data, size));
  checkEnvelope("Tunnel-" + input);

  Gateway& g = gateway();
  asio::co_spawn(g.io, answerOnce(g.acceptor, input), rethrow);
  UpnpSettings settings;
  settings.httpTimeout = std::chrono::seconds(5);
  asio::co_spawn(
      g.io, soapCall(g.io.get_executor(), g.controlURL, "DeletePortMapping", {{"NewExternalPort", "8080"}}, settings),
      [&g](std::exception_ptr e, bool) {
        // A call that never connected leaves the accept waiting.
        g.acceptor.cancel();
        rethrow(e);
      });
  g.io.run();
  g.io.restart();
  return 0;
}
