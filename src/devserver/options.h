// The command line of ferrowyn-devserver, parsed without any I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/server_features.h"

namespace ferrowyn::devserver {

// The bytes that may wait for one visitor (a TCP or WebSocket visitor, or
// the visitor of a chunked answer) before it is closed.
inline constexpr uint64_t kVisitorQueueLimit = 16ull << 20;
// How long a write to a visitor may take nothing before it is closed.
inline constexpr int64_t kVisitorStallSeconds = 60;

struct DevOptions {
  std::string key;                  // required; never printed
  std::string listen = "127.0.0.1"; // every listener binds this address
  uint16_t port = 6639;             // control port; 0: any free port
  uint16_t httpPort = 8000;         // visitor HTTP port; 0: any free port
  std::string code;                 // tunnel code; empty until chosen
  uint16_t tcpPortBase = 0;         // public port of TCP service i is base + i; 0: any free port
  int64_t pingInterval = 30;        // seconds between WebSocket pings
  int64_t answerLimit = 120;        // seconds the client has for each answer message
  uint64_t visitorQueueLimit = kVisitorQueueLimit;    // bytes waiting for one visitor
  int64_t visitorStallLimit = kVisitorStallSeconds;   // seconds a write to a visitor may take nothing
  ServerFeatures features{true, true, true, true, true};  // the protocol extensions the welcome announces
};

enum class ParseStatus { run, help, error };

struct ParseResult {
  ParseStatus status = ParseStatus::run;
  DevOptions options;
  std::string error;  // for ParseStatus::error: one line, without the key
};

// Options may be written as "--name value" or "--name=value".
ParseResult parseDevOptions(const std::vector<std::string>& args);

std::string devUsage();

// Eight random lowercase letters and digits.
std::string randomTunnelCode();

}  // namespace ferrowyn::devserver
