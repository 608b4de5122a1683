// Control messages as types: one struct per message kind, in both
// directions, one parse function per direction and one encoder per kind.
//
// A control message is one JSON object in a text message; its member "type"
// names the kind. Received messages are parsed once, here: members are read
// with the channel's two conventions (a text member that is absent, null or
// not a text reads as ""; an integer member reads as toInt of the value, so
// an absent one reads as 0) and base64 members are decoded straight out of
// the received payload. Nothing outside this library sees JSON.
//
// Encoders write compact JSON in one pass: members in ascending byte order
// of their names ("p2p_info"'s "urls" entries excepted, whose peer expects
// "url" first), "<", ">" and "&" inside texts as \u003c, \u003e and \u0026,
// bytes that are not UTF-8 as U+FFFD, and a line feed after the closing brace.
//
// Every struct owns what it holds, so that a message can move to a task of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/server_features.h"

namespace ferrowyn::msg {

// Close codes with which the tunnel server ends the channel.
inline constexpr uint16_t kCloseHeartbeatTimeout = 4008;  // the client missed its heartbeat
inline constexpr uint16_t kCloseReplaced = 4009;          // a newer connection of the same client took over
inline constexpr uint16_t kCloseOccupied = 4010;          // another client holds the tunnel

// The kinds of a pass-through's messages ("msg_type"): the WebSocket opcodes.
inline constexpr int64_t wsTextMessage = 1;
inline constexpr int64_t wsBinaryMessage = 2;

// Request headers as the server sends them: name to text, in ascending byte
// order of the names, each name once (a repeated member keeps its last
// value). Members whose value is not a text are left out.
using TextHeaders = std::vector<std::pair<std::string, std::string>>;
// The members of such an object whose value is a list: name to the list's
// texts in order (entries that are not texts left out), in ascending byte
// order of the names. A server may send a repeated header so.
using ListHeaders = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One header of an answer: a text, or with the "header_lists" feature, a
// list of texts (one per value the local service sent).
struct AnswerHeader {
  std::string name;
  std::vector<std::string> values;  // one value unless `list`
  bool list = false;
  bool operator==(const AnswerHeader&) const = default;
};
using AnswerHeaders = std::vector<AnswerHeader>;  // written in ascending byte order of the names

// ---- server to client ----

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct ServerError {  // "error"
  std::string message;
  bool operator==(const ServerError&) const = default;
};
struct Welcome {  // "connected"
  std::string publicURL, tunnelCode, clientIP;
  ServerFeatures features;
  bool operator==(const Welcome&) const = default;
};
struct SubdomainRegistered {
  std::string subdomain, subdomainURL;
  int64_t localPort = 0;
  bool operator==(const SubdomainRegistered&) const = default;
};
struct SubdomainError {
  std::string message;
  bool operator==(const SubdomainError&) const = default;
};
struct HttpPortRegistered {
  std::string error, httpURL;
  int64_t localPort = 0, publicPort = 0;
  bool operator==(const HttpPortRegistered&) const = default;
};
struct RegisteredService {  // an entry of "tcp_registered"'s "services"
  std::string name, routing;
  int64_t localPort = 0, publicPort = 0;
  bool operator==(const RegisteredService&) const = default;
};
struct TcpRegistered {
  std::string subdomainHost;
  std::vector<RegisteredService> services;  // entries that are not objects are left out
  bool operator==(const TcpRegistered&) const = default;
};
struct TcpOpen {  // never with an empty stream id or a local port of 0: those are ignored
  std::string streamID;
  int64_t localPort = 0;
  bool credit = false;  // the stream moves under credit (flow_control)
  bool operator==(const TcpOpen&) const = default;
};
struct TcpClose {  // both directions
  std::string streamID;
  bool operator==(const TcpClose&) const = default;
};
struct Request {
  std::string id, method, url, routingMode;
  TextHeaders headers;
  std::string body;       // decoded from "body"
  std::string bodyError;  // why "body" is not base64; empty when it is
  bool credit = false;    // its answer moves under credit (flow_control)
  bool operator==(const Request&) const = default;
};
// A request whose body follows as the stream frames of `streamID`
// (streamed_requests), ended by "request_end"; it and its answer move under
// credit.
struct RequestStart {
  std::string id, method, url, routingMode;
  TextHeaders headers;
  std::optional<int64_t> totalSize;  // the body's length, when the visitor gave it
  std::string streamID;              // of the body's frames
  bool operator==(const RequestStart&) const = default;
};
struct RequestEnd {
  std::string id;
  bool operator==(const RequestEnd&) const = default;
};
// Both directions (flow_control): the receiver's side took `bytes` more of
// a stream's (or a request's) payload, and its window is now `window`.
struct Credit {
  bool request = false;  // names a request by "id", else a stream by "stream_id"
  std::string id;        // the stream id or the request id
  uint64_t bytes = 0;
  uint64_t window = 0;   // parsed: 0 when absent or not a number (the window stays)
  bool operator==(const Credit&) const = default;
};
// Both directions (flow_control): the sender has more to send on a stream
// (or a request) than its credit allows; the receiver may open the window.
struct Blocked {
  bool request = false;
  std::string id;
  bool operator==(const Blocked&) const = default;
};
struct RequestCancel {
  std::string id;
  bool operator==(const RequestCancel&) const = default;
};
struct WsUpgrade {  // never with an empty stream id: that is ignored
  std::string streamID, url, host, method;
  TextHeaders headers;
  bool credit = false;  // the pass-through moves under credit (flow_control)
  // The members of "headers" that are lists (the visitor's subprotocol
  // offers may come so); written into "headers" beside the texts.
  ListHeaders headerLists;
  bool operator==(const WsUpgrade&) const = default;
};
struct WsData {  // both directions
  std::string streamID;
  int64_t msgType = 0;  // 0 when "msg_type" is not a number
  std::string data;     // decoded from "data": what decodes of it
  bool dataValid = true;  // false when "data" was not base64 throughout
  bool operator==(const WsData&) const = default;
};
// A message of a kind this side does not handle, or one that its members
// make meaningless: nothing is done with it.
struct Ignored {
  std::string type;
  bool operator==(const Ignored&) const = default;
};

using ServerMessage = std::variant<Ignored, Ping, ServerError, Welcome, SubdomainRegistered, SubdomainError,
                                   HttpPortRegistered, TcpRegistered, TcpOpen, TcpClose, Request, RequestCancel,
                                   WsUpgrade, WsData, RequestStart, RequestEnd, Credit, Blocked>;

// ---- client to server ----

struct Pong {
  bool operator==(const Pong&) const = default;
};
struct ClientInfo {
  std::string localHost;
  int64_t localPort = 0;
  bool operator==(const ClientInfo&) const = default;
};
struct SubdomainRegister {
  std::string subdomain;
  int64_t localPort = 0;
  bool tcpDefault = false;
  bool operator==(const SubdomainRegister&) const = default;
};
struct DeclaredService {  // an entry of "tcp_register"'s "services"
  std::string name;
  int64_t localPort = 0;
  bool operator==(const DeclaredService&) const = default;
};
struct TcpRegister {
  std::vector<DeclaredService> services;
  bool operator==(const TcpRegister&) const = default;
};
struct HttpPortRegister {
  int64_t localPort = 0;
  bool operator==(const HttpPortRegister&) const = default;
};
struct Response {
  std::string id;
  int64_t statusCode = 0;
  AnswerHeaders headers;
  std::string body;       // raw bytes; written as base64, and only when not empty
  bool bodyValid = true;  // parsed: false when "body" was not base64 throughout
  bool operator==(const Response&) const = default;
};
struct ResponseStart {
  std::string id;
  int64_t statusCode = 0;
  AnswerHeaders headers;
  std::optional<int64_t> totalSize;  // absent for an answer of unknown length; parsed as received (maybe < 0)
  bool operator==(const ResponseStart&) const = default;
};
struct ResponseChunk {
  std::string id;
  std::optional<uint64_t> offset;  // parsed: absent when "offset" is not a number
  std::string chunk;               // raw bytes, written as base64 in "chunk_b64"
  bool chunkValid = true;
  bool operator==(const ResponseChunk&) const = default;
};
struct ResponseEnd {
  std::string id;
  bool operator==(const ResponseEnd&) const = default;
};
struct TcpOpened {
  std::string streamID;
  // The local service's subprotocol for a pass-through (ws_subprotocols);
  // written only when not empty.
  std::string subprotocol;
  bool operator==(const TcpOpened&) const = default;
};
struct P2pURL {
  std::string url, type;
  bool operator==(const P2pURL&) const = default;
};
struct P2pInfo {
  std::string mode;
  std::optional<std::vector<P2pURL>> urls;  // written as null when absent
  bool operator==(const P2pInfo&) const = default;
};
struct ClientPing {
  bool operator==(const ClientPing&) const = default;
};  // a client may ping the server; the dev server answers with "pong"
// Right after the welcome: the announced extensions that need the server to
// know that the client takes part (flow_control, streamed_requests).
struct UseFeatures {
  std::vector<std::string> features;  // texts only
  bool operator==(const UseFeatures&) const = default;
};

using ClientMessage = std::variant<Ignored, Pong, ClientPing, ClientInfo, SubdomainRegister, TcpRegister,
                                   HttpPortRegister, Response, ResponseStart, ResponseChunk, ResponseEnd, TcpOpened,
                                   TcpClose, WsData, P2pInfo, UseFeatures, Credit, Blocked>;

// ---- parsing ----

// The message in `payload`, or nothing when the payload is not a single JSON
// object (malformed, a list, a number, a text, trailing data); such a
// payload is dropped without a word. A payload of null is an object without
// members, hence Ignored. Never throws.
std::optional<ServerMessage> parseServerMessage(std::string_view payload);
std::optional<ClientMessage> parseClientMessage(std::string_view payload);
// The same for a payload that the caller gives up (a message taken out of
// the socket), with the same result in every case. From `inPlaceFrom` bytes
// on, a request's body is not copied out of the payload: its base64 is
// decoded in the payload's own storage, which becomes Request::body, so that
// a large upload is held once. What is left in `payload` is unspecified.
inline constexpr std::size_t kInPlaceBodyBytes = std::size_t{1} << 20;
std::optional<ServerMessage> parseOwnedServerMessage(std::string&& payload,
                                                     std::size_t inPlaceFrom = kInPlaceBodyBytes);

// The member "type" of a message, for reports ("" for Ignored without one).
std::string_view typeOf(const ServerMessage& m);
std::string_view typeOf(const ClientMessage& m);

// ---- encoding ----

std::string encode(const Ping&);
std::string encode(const ServerError&);
std::string encode(const Welcome&);
std::string encode(const SubdomainRegistered&);
std::string encode(const SubdomainError&);
std::string encode(const HttpPortRegistered&);
std::string encode(const TcpRegistered&);
std::string encode(const TcpOpen&);
std::string encode(const TcpClose&);
std::string encode(const Request&);
std::string encode(const RequestCancel&);
std::string encode(const WsUpgrade&);
std::string encode(const WsData&);
std::string encode(const RequestStart&);
std::string encode(const RequestEnd&);
std::string encode(const Credit&);   // both directions
std::string encode(const Blocked&);  // both directions

std::string encode(const Pong&);
std::string encode(const ClientPing&);
std::string encode(const ClientInfo&);
std::string encode(const SubdomainRegister&);
std::string encode(const TcpRegister&);
std::string encode(const HttpPortRegister&);
std::string encode(const Response&);
std::string encode(const ResponseStart&);
std::string encode(const ResponseChunk&);
std::string encode(const ResponseEnd&);
std::string encode(const TcpOpened&);
std::string encode(const P2pInfo&);
std::string encode(const UseFeatures&);

// The same without copying the bytes into the struct first: `bytes` stand
// for the struct's own body, chunk or data.
std::string encodeResponse(const Response& head, std::string_view body);
std::string encodeResponseChunk(std::string_view id, uint64_t offset, std::string_view chunk);
std::string encodeWsData(std::string_view streamID, int64_t msgType, std::string_view data);

// {"error": text} without a line feed: the body of the client's own 502 answer.
std::string errorBody(std::string_view text);

}  // namespace ferrowyn::msg
