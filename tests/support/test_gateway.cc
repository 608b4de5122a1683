#include "support/test_gateway.h"

#include <pugixml.hpp>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ferrowyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using asio::as_tuple;
using asio::use_awaitable;

std::string SoapCall::action() const {
  std::string a = soapAction;
  const size_t hash = a.find('#');
  if (hash != std::string::npos) a = a.substr(hash + 1);
  if (!a.empty() && a.back() == '"') a.pop_back();
  return a;
}

std::string SoapCall::argument(const std::string& name) const {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "<not well-formed>";
  const auto node = doc.select_node(("//" + name).c_str()).node();
  return node ? node.text().get() : "<absent>";
}

std::string TestGateway::defaultDescription() {
  return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>
  <deviceList>
   <device>
    <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
    <deviceList>
     <device>
      <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
      <serviceList>
       <service>
        <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
        <controlURL>/ctl/IPConn</controlURL>
       </service>
      </serviceList>
     </device>
    </deviceList>
   </device>
  </deviceList>
 </device>
</root>)";
}

struct TestGateway::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, const std::string& address)
      : addr(asio::ip::make_address_v4(address)), acceptor(io, tcp::endpoint(addr, 0)), ssdp(io) {
    ssdp.open(udp::v4());
    ssdp.set_option(udp::socket::reuse_address(true));
    ssdp.bind(udp::endpoint(asio::ip::address_v4::any(), 1900));
    ssdp.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"), addr));
  }

  asio::awaitable<void> ssdpLoop() {
    auto self = shared_from_this();
    std::array<char, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await ssdp.async_receive_from(asio::buffer(buf), from, as_tuple(use_awaitable));
      if (ec) co_return;
      searches.emplace_back(buf.data(), n);
      const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                                "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                "LOCATION: " + location() + "\r\nSERVER: test-gateway\r\n\r\n";
      co_await ssdp.async_send_to(asio::buffer(reply), from, as_tuple(use_awaitable));
    }
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket s) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, as_tuple(use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res(http::status::ok, 11);
    if (req.method() == http::verb::get && req.target() == "/rootDesc.xml") {
      ++fetches;
      res.set(http::field::content_type, "text/xml");
      res.body() = description;
    } else if (req.method() == http::verb::post) {
      SoapCall call{std::string(req.target()), std::string(req["SOAPAction"]),
                    std::string(req[http::field::content_type]), req.body()};
      auto it = statuses.find(call.action());
      res.result(it == statuses.end() ? 200 : it->second);
      res.set(http::field::content_type, "text/xml");
      res.body() = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>";
      calls.push_back(std::move(call));
    } else {
      res.result(http::status::not_found);
    }
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(s, res, as_tuple(use_awaitable));
    beast::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::string location() const {
    return "http://" + addr.to_string() + ":" + std::to_string(acceptor.local_endpoint().port()) + "/rootDesc.xml";
  }

  void stop() {
    beast::error_code ec;
    acceptor.close(ec);
    ssdp.close(ec);
  }

  asio::ip::address_v4 addr;
  tcp::acceptor acceptor;
  udp::socket ssdp;
  std::string description = defaultDescription();
  std::map<std::string, int> statuses;
  std::vector<std::string> searches;
  std::vector<SoapCall> calls;
  int fetches = 0;
};

TestGateway::TestGateway(asio::io_context& io, const std::string& address)
    : impl_(std::make_shared<Impl>(io, address)) {
  asio::co_spawn(io, impl_->ssdpLoop(), asio::detached);
  asio::co_spawn(io, impl_->acceptLoop(), asio::detached);
}
TestGateway::~TestGateway() { impl_->stop(); }
std::string TestGateway::locationURL() const { return impl_->location(); }
void TestGateway::setDescription(std::string xml) { impl_->description = std::move(xml); }
void TestGateway::setStatus(const std::string& action, int status) { impl_->statuses[action] = status; }
const std::vector<std::string>& TestGateway::searches() const { return impl_->searches; }
const std::vector<SoapCall>& TestGateway::calls() const { return impl_->calls; }
int TestGateway::descriptionFetches() const { return impl_->fetches; }

}  // namespace ferrowyn::testing
