// The member "type" of each message kind (inside the protocol library only).
#pragma once

#include <string_view>

#include "protocol/messages.h"

namespace ferrowyn::msg {

template <typename T>
inline constexpr std::string_view kTypeOf = "";
template <> inline constexpr std::string_view kTypeOf<Ping> = "ping";
template <> inline constexpr std::string_view kTypeOf<ServerError> = "error";
template <> inline constexpr std::string_view kTypeOf<Welcome> = "connected";
template <> inline constexpr std::string_view kTypeOf<SubdomainRegistered> = "subdomain_registered";
template <> inline constexpr std::string_view kTypeOf<SubdomainError> = "subdomain_error";
template <> inline constexpr std::string_view kTypeOf<HttpPortRegistered> = "http_port_registered";
template <> inline constexpr std::string_view kTypeOf<TcpRegistered> = "tcp_registered";
template <> inline constexpr std::string_view kTypeOf<TcpOpen> = "tcp_open";
template <> inline constexpr std::string_view kTypeOf<TcpClose> = "tcp_close";
template <> inline constexpr std::string_view kTypeOf<Request> = "request";
template <> inline constexpr std::string_view kTypeOf<RequestCancel> = "request_cancel";
template <> inline constexpr std::string_view kTypeOf<WsUpgrade> = "ws_upgrade";
template <> inline constexpr std::string_view kTypeOf<WsData> = "ws_data";
template <> inline constexpr std::string_view kTypeOf<Pong> = "pong";
template <> inline constexpr std::string_view kTypeOf<ClientPing> = "ping";
template <> inline constexpr std::string_view kTypeOf<ClientInfo> = "client_info";
template <> inline constexpr std::string_view kTypeOf<SubdomainRegister> = "subdomain_register";
template <> inline constexpr std::string_view kTypeOf<TcpRegister> = "tcp_register";
template <> inline constexpr std::string_view kTypeOf<HttpPortRegister> = "http_port_register";
template <> inline constexpr std::string_view kTypeOf<Response> = "response";
template <> inline constexpr std::string_view kTypeOf<ResponseStart> = "response_start";
template <> inline constexpr std::string_view kTypeOf<ResponseChunk> = "response_chunk";
template <> inline constexpr std::string_view kTypeOf<ResponseEnd> = "response_end";
template <> inline constexpr std::string_view kTypeOf<TcpOpened> = "tcp_opened";
template <> inline constexpr std::string_view kTypeOf<P2pInfo> = "p2p_info";
template <> inline constexpr std::string_view kTypeOf<RequestStart> = "request_start";
template <> inline constexpr std::string_view kTypeOf<RequestEnd> = "request_end";
template <> inline constexpr std::string_view kTypeOf<Credit> = "credit";
template <> inline constexpr std::string_view kTypeOf<Blocked> = "blocked";
template <> inline constexpr std::string_view kTypeOf<UseFeatures> = "use_features";

}  // namespace ferrowyn::msg
