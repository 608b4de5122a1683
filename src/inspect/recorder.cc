#include "inspect/recorder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/base64.h"
#include "inspect/json_views.h"

namespace ferrowyn::inspect {

namespace {

// The histogram's upper bounds, seconds.
const std::vector<double>& durationBounds() {
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                             1,     2.5,  5,     10,   30,  60,  120};
  return bounds;
}

// The durations kept per second for its percentiles; a busier second keeps
// its first ones.
constexpr size_t kDurationsPerSecond = 4096;

// A stream's byte counts go to the live feed at most this often (and once
// more when it closes).
constexpr int64_t kStreamEventMicros = 250'000;

const char* routeName(Exchange::Route r) { return r == Exchange::Route::direct ? "direct" : "relay"; }
const char* kindName(Stream::Kind k) { return k == Stream::Kind::websocket ? "websocket" : "tcp"; }

// The nearest-rank percentile `q` of sorted values.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t k =
      std::min(sorted.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - (q > 0));
  return sorted[k];
}

// Made when a second is read or closes, not per exchange: one sort of at
// most kDurationsPerSecond values.
void fillPercentiles(Recorder::Second& s) {
  std::vector<double> sorted = s.durations;
  std::sort(sorted.begin(), sorted.end());
  s.p50 = percentile(sorted, 0.50);
  s.p90 = percentile(sorted, 0.90);
  s.p99 = percentile(sorted, 0.99);
}

}  // namespace

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CappedBytes::append(std::string_view piece, size_t cap) {
  total += piece.size();
  if (bytes.size() >= cap) return;
  bytes.append(piece.substr(0, cap - bytes.size()));
  // A body grown piece by piece would keep up to twice its bytes.
  if (bytes.size() == cap) bytes.shrink_to_fit();
}

const std::deque<Recorder::Second>& Recorder::seconds() {
  if (!seconds_.empty() && !seconds_.back().durations.empty()) fillPercentiles(seconds_.back());
  return seconds_;
}

// ---- JSON views ----

void cappedValue(JsonWriter& w, const CappedBytes& b) {
  w.beginObject()
      .member("base64", base64Encode(b.bytes))
      .member("total", b.total)
      .member("truncated", b.truncated())
      .endObject();
}

void headersValue(JsonWriter& w, const Headers& h) {
  w.beginArray();
  for (const auto& f : h) w.beginArray().value(f.name).value(f.value).endArray();
  w.endArray();
}

void exchangeSummaryMembers(JsonWriter& w, const Exchange& x) {
  w.member("id", x.id)
      .member("route", routeName(x.route))
      .member("requestID", x.requestID)
      .member("replay", x.replay)
      .member("replayOf", x.replayOf)
      .member("method", x.method)
      .member("target", x.target)
      .member("status", x.status)
      .member("error", x.error)
      .member("received", x.received)
      .member("sent", x.sent)
      .member("firstByte", x.firstByte)
      .member("ended", x.ended)
      .member("requestBytes", x.requestBody.total)
      .member("responseBytes", x.responseBody.total)
      .member("streamed", x.streamed)
      .member("rewritten", x.rewritten)
      .member("done", x.done());
}

void exchangeDetailMembers(JsonWriter& w, const Exchange& x) {
  exchangeSummaryMembers(w, x);
  w.key("requestHeaders");
  headersValue(w, x.requestHeaders);
  w.key("responseHeaders");
  headersValue(w, x.responseHeaders);
  w.key("requestBody");
  cappedValue(w, x.requestBody);
  w.key("responseBody");
  cappedValue(w, x.responseBody);
}

void streamSummaryMembers(JsonWriter& w, const Stream& s, std::string_view kindKey) {
  w.member("id", s.id)
      .member(kindKey, kindName(s.kind))
      .member("streamID", s.streamID)
      .member("target", s.target)
      .member("bytesToLocal", s.bytesToLocal)
      .member("bytesFromLocal", s.bytesFromLocal)
      .member("messagesToLocal", s.messagesToLocal)
      .member("messagesFromLocal", s.messagesFromLocal)
      .member("opened", s.opened)
      .member("closed", s.closed)
      .member("end", s.end);
}

void streamDetailMembers(JsonWriter& w, const Stream& s) {
  streamSummaryMembers(w, s);
  w.key("messages").beginArray();
  for (const auto& m : s.messages)
    w.beginObject()
        .member("toLocal", m.toLocal)
        .member("text", m.text)
        .member("at", m.at)
        .member("base64", base64Encode(m.data.bytes))
        .member("total", m.data.total)
        .member("truncated", m.data.truncated())
        .endObject();
  w.endArray();
}

std::string channelJson(const Recorder& r) {
  const ChannelState& c = r.channel();
  JsonWriter w;
  w.beginObject()
      .member("up", c.up)
      .member("welcomed", c.welcomed)
      .member("since", c.since)
      .member("server", c.server)
      .member("publicURL", c.publicURL)
      .member("tunnelCode", c.tunnelCode)
      .member("clientIP", c.clientIP);
  w.key("features").beginArray();
  for (const auto& f : c.features) w.value(f);
  w.endArray();
  w.member("transport", c.transport).member("reconnections", c.reconnections);
  w.key("registrations").beginObject();
  for (const auto& [name, reg] : c.registrations)
    w.key(name).beginObject().member("sent", reg.sent).member("answered", reg.answered).member("result", reg.result).endObject();
  w.endObject();
  w.key("events").beginArray();
  for (const auto& e : c.events)
    w.beginObject().member("at", e.at).member("what", e.what).member("code", e.code).member("detail", e.detail).endObject();
  w.endArray();
  std::string why;
  const bool ready = r.ready(&why);
  w.member("ready", ready).member("readyWhy", why).endObject();
  return w.take();
}

// ---- the recorder ----

Recorder::Recorder(Scope scope) : scope_(scope) {
  counters_.durationBounds = durationBounds();
  counters_.durationBuckets.assign(counters_.durationBounds.size() + 1, 0);
}

void Recorder::setListener(Listener listener) { listener_ = std::move(listener); }

void Recorder::emit(const std::string& event) {
  if (listener_) listener_(event);
}

namespace {
std::string exchangeEvent(const Exchange& x) {
  JsonWriter w;
  w.beginObject().member("kind", "exchange");
  exchangeSummaryMembers(w, x);
  w.endObject();
  return w.take();
}
std::string streamEvent(const Stream& s) {
  JsonWriter w;
  // "kind" names the event; the stream's own kind goes as "streamKind".
  w.beginObject().member("kind", "stream");
  streamSummaryMembers(w, s, "streamKind");
  w.endObject();
  return w.take();
}
}  // namespace

Exchange* Recorder::find(uint64_t id) {
  // Ids grow along the ring: the position is the id's distance from the front.
  if (!exchanges_.empty() && id >= exchanges_.front().id) {
    const uint64_t i = id - exchanges_.front().id;
    if (i < exchanges_.size() && exchanges_[i].id == id) return &exchanges_[i];
  }
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : &it->second;
}

const Exchange* Recorder::exchange(uint64_t id) const {
  if (exchanges_.empty() || id < exchanges_.front().id) return nullptr;
  const uint64_t i = id - exchanges_.front().id;
  return i < exchanges_.size() && exchanges_[i].id == id ? &exchanges_[i] : nullptr;
}

Stream* Recorder::findStream(uint64_t id) {
  if (streams_.empty() || id < streams_.front().id) return nullptr;
  const uint64_t i = id - streams_.front().id;
  return i < streams_.size() && streams_[i].id == id ? &streams_[i] : nullptr;
}

const Stream* Recorder::stream(uint64_t id) const {
  if (streams_.empty() || id < streams_.front().id) return nullptr;
  const uint64_t i = id - streams_.front().id;
  return i < streams_.size() && streams_[i].id == id ? &streams_[i] : nullptr;
}

Recorder::Second& Recorder::secondAt(int64_t micros) {
  const int64_t s = micros / 1'000'000;
  if (!seconds_.empty() && seconds_.back().second >= s) {
    // A clock that stepped back files into the newest second.
    return seconds_.back();
  }
  if (!seconds_.empty()) {
    Second& last = seconds_.back();
    fillPercentiles(last);
    last.durations.clear();
    last.durations.shrink_to_fit();
  }
  while (!seconds_.empty() && seconds_.front().second <= s - static_cast<int64_t>(kSeconds)) seconds_.pop_front();
  seconds_.push_back(Second{});
  seconds_.back().second = s;
  return seconds_.back();
}

uint64_t Recorder::exchangeBegin(Exchange::Route route, std::string_view requestID, std::string_view method,
                                 std::string_view target, Headers headers, std::string_view body, uint64_t bodyTotal,
                                 int64_t received) {
  Exchange x;
  x.id = nextExchange_++;
  x.route = route;
  x.requestID = std::string(requestID);
  x.method = std::string(method);
  x.target = std::string(target);
  x.requestHeaders = std::move(headers);
  x.requestBody.append(body, kBodyCap);
  // `body` may itself be only the first bytes of what came.
  if (bodyTotal > x.requestBody.total) x.requestBody.total = bodyTotal;
  x.received = received ? received : nowMicros();
  const uint64_t in = x.requestBody.total;
  if (in) {
    counters_.bytesIn += in;
    secondAt(nowMicros()).bytesIn += in;
  }
  if (exchanges_.size() >= kMaxExchanges) {
    Exchange& old = exchanges_.front();
    if (!old.done()) {
      // Still running: its end counts in the metrics. Only what they need
      // stays.
      old.requestHeaders.clear();
      old.responseHeaders.clear();
      old.requestBody.bytes.clear();
      old.responseBody.bytes.clear();
      running_.emplace(old.id, std::move(old));
    }
    exchanges_.pop_front();
  }
  exchanges_.push_back(std::move(x));
  const uint64_t id = exchanges_.back().id;
  if (listening_) emit(exchangeEvent(exchanges_.back()));
  return id;
}

uint64_t Recorder::replayBegin(uint64_t of, Exchange::Route route, std::string_view method, std::string_view target,
                               Headers headers, std::string_view body) {
  // Begun without a body so that nothing is counted as a visitor's.
  const uint64_t id = exchangeBegin(route, "", method, target, std::move(headers), "", 0, nowMicros());
  Exchange& x = exchanges_.back();
  x.replay = true;
  x.replayOf = of;
  x.requestBody.append(body, kBodyCap);
  return id;
}

void Recorder::exchangeRequestBody(uint64_t id, std::string_view piece) {
  Exchange* x = find(id);
  if (!x) return;
  x->requestBody.append(piece, running_.count(id) ? 0 : kBodyCap);
  if (!x->replay && !piece.empty()) {
    counters_.bytesIn += piece.size();
    secondAt(nowMicros()).bytesIn += piece.size();
  }
}

void Recorder::exchangeSent(uint64_t id) {
  if (Exchange* x = find(id)) x->sent = nowMicros();
}

void Recorder::exchangeHead(uint64_t id, int status, Headers headers, bool streamed) {
  Exchange* x = find(id);
  if (!x) return;
  x->status = status;
  x->firstByte = nowMicros();
  x->streamed = streamed;
  if (!running_.count(id)) x->responseHeaders = std::move(headers);
  if (listening_ && !running_.count(id)) emit(exchangeEvent(*x));
}

void Recorder::exchangeResponseBody(uint64_t id, std::string_view piece) {
  if (Exchange* x = find(id)) x->responseBody.append(piece, running_.count(id) ? 0 : kBodyCap);
}

void Recorder::exchangeRewritten(uint64_t id) {
  if (Exchange* x = find(id)) x->rewritten = true;
}

void Recorder::markReplay(uint64_t id, uint64_t of) {
  Exchange* x = find(id);
  if (!x) return;
  x->replay = true;
  x->replayOf = of;
  // Its request came from the inspector, not from a visitor.
  if (x->requestBody.total && counters_.bytesIn >= x->requestBody.total) counters_.bytesIn -= x->requestBody.total;
}

void Recorder::exchangeEnd(uint64_t id, std::string_view error) {
  Exchange* x = find(id);
  if (!x || x->done()) return;
  const int64_t now = nowMicros();
  x->ended = now;
  x->error = std::string(error);
  // Kept as long as the ring keeps it: no spare room.
  x->requestBody.bytes.shrink_to_fit();
  x->responseBody.bytes.shrink_to_fit();
  if (!x->replay) {
    // A replay is the inspector's own request: the metrics count visitors'.
    const int cls = x->status / 100;
    const size_t index = error.empty() && cls >= 1 && cls <= 5 ? static_cast<size_t>(cls) : 0;
    counters_.byClass[index]++;
    const double d = static_cast<double>(std::max<int64_t>(0, now - x->received)) / 1e6;
    for (size_t i = 0; i < counters_.durationBounds.size(); ++i)
      if (d <= counters_.durationBounds[i]) counters_.durationBuckets[i]++;
    counters_.durationBuckets.back()++;
    counters_.durationSum += d;
    counters_.durationCount++;
    Second& s = secondAt(now);
    s.requests++;
    if (error.empty()) {
      counters_.bytesOut += x->responseBody.total;
      s.bytesOut += x->responseBody.total;
    }
    if (s.durations.size() < kDurationsPerSecond) s.durations.push_back(d);
  }
  if (auto it = running_.find(id); it != running_.end()) {
    running_.erase(it);
    return;
  }
  if (listening_) emit(exchangeEvent(*x));
}

// ---- streams ----

uint64_t Recorder::streamOpened(Stream::Kind kind, std::string_view streamID, std::string_view target) {
  Stream s;
  s.id = nextStream_++;
  s.kind = kind;
  s.streamID = std::string(streamID);
  s.target = std::string(target);
  s.opened = nowMicros();
  if (streams_.size() >= kMaxStreams) {
    lastStreamEvent_.erase(streams_.front().id);
    streams_.pop_front();
  }
  streams_.push_back(std::move(s));
  const uint64_t id = streams_.back().id;
  openStreams_[id] = kind;
  (kind == Stream::Kind::websocket ? counters_.openPassThroughs : counters_.openStreams)++;
  lastStreamEvent_[id] = streams_.back().opened;
  if (listening_) emit(streamEvent(streams_.back()));
  return id;
}

void Recorder::countStreamBytes(uint64_t id, bool toLocal, uint64_t n) {
  if (n == 0) return;
  Second& sec = secondAt(nowMicros());
  if (toLocal) {
    counters_.bytesIn += n;
    sec.bytesIn += n;
  } else {
    counters_.bytesOut += n;
    sec.bytesOut += n;
  }
  Stream* s = findStream(id);
  if (!s) return;
  (toLocal ? s->bytesToLocal : s->bytesFromLocal) += n;
}

void Recorder::streamUpdated(uint64_t id) {
  Stream* s = findStream(id);
  if (!s || s->closed) return;
  const int64_t now = nowMicros();
  int64_t& last = lastStreamEvent_[id];
  if (now - last < kStreamEventMicros) return;
  last = now;
  if (listening_) emit(streamEvent(*s));
}

void Recorder::streamBytes(uint64_t id, bool toLocal, uint64_t n) {
  countStreamBytes(id, toLocal, n);
  streamUpdated(id);
}

void Recorder::streamMessage(uint64_t id, bool toLocal, bool text, std::string_view data) {
  countStreamBytes(id, toLocal, data.size());
  if (Stream* s = findStream(id)) {
    (toLocal ? s->messagesToLocal : s->messagesFromLocal)++;
    StreamMessage m;
    m.toLocal = toLocal;
    m.text = text;
    m.at = nowMicros();
    m.data.append(data, kMessageCap);
    if (s->messages.size() >= kMaxMessages) s->messages.pop_front();
    s->messages.push_back(std::move(m));
  }
  streamUpdated(id);
}

void Recorder::streamClosed(uint64_t id, std::string_view how) {
  if (auto it = openStreams_.find(id); it != openStreams_.end()) {
    uint64_t& open = it->second == Stream::Kind::websocket ? counters_.openPassThroughs : counters_.openStreams;
    if (open) open--;
    openStreams_.erase(it);
  }
  lastStreamEvent_.erase(id);
  Stream* s = findStream(id);
  if (!s || s->closed) return;
  s->closed = nowMicros();
  s->end = std::string(how);
  if (listening_) emit(streamEvent(*s));
}

// ---- the channel ----

void Recorder::channelEvent(std::string what, int code, std::string detail) {
  ChannelEvent e;
  e.at = nowMicros();
  e.what = std::move(what);
  e.code = code;
  e.detail = std::move(detail);
  JsonWriter w;
  w.beginObject()
      .member("kind", "channel")
      .member("what", e.what)
      .member("at", e.at)
      .member("code", e.code)
      .member("detail", e.detail)
      .endObject();
  if (channel_.events.size() >= kMaxChannelEvents) channel_.events.pop_front();
  channel_.events.push_back(std::move(e));
  emit(w.text());
  if (channelObserver_) channelObserver_();
}

void Recorder::channelDialling(std::string_view server) {
  channel_.server = std::string(server);
  channelEvent("dialling", 0, std::string(server));
}

void Recorder::channelUp() {
  if (everUp_) channel_.reconnections++;
  everUp_ = true;
  channel_.up = true;
  channel_.welcomed = false;
  channel_.since = nowMicros();
  channel_.registrations.clear();
  for (const auto& name : expectedRegistrations_) channel_.registrations[name] = ChannelState::Registration{};
  channelEvent("connected", 0, channel_.server);
}

void Recorder::channelWelcome(std::string_view publicURL, std::string_view tunnelCode, std::string_view clientIP,
                              std::vector<std::string> features) {
  channel_.welcomed = true;
  channel_.publicURL = std::string(publicURL);
  channel_.tunnelCode = std::string(tunnelCode);
  channel_.clientIP = std::string(clientIP);
  channel_.features = std::move(features);
  channelEvent("welcome", 0, std::string(publicURL));
}

void Recorder::channelDown(int code, std::string_view reason) {
  const bool wasUp = channel_.up;
  channel_.up = false;
  channel_.welcomed = false;
  channel_.since = 0;
  channelEvent(wasUp ? "closed" : "failed", code, std::string(reason));
}

void Recorder::registrationSent(std::string_view name) {
  auto& r = channel_.registrations[std::string(name)];
  r = ChannelState::Registration{};
  r.sent = nowMicros();
  channelEvent("registration sent", 0, std::string(name));
}

void Recorder::registrationAnswered(std::string_view name, std::string_view result) {
  auto& r = channel_.registrations[std::string(name)];
  if (!r.sent) r.sent = nowMicros();
  r.answered = true;
  r.result = std::string(result);
  channelEvent("registered", 0, std::string(name) + ": " + std::string(result));
}

void Recorder::transport(std::string_view mode) {
  channel_.transport = std::string(mode);
  channelEvent("transport", 0, std::string(mode));
}

bool Recorder::ready(std::string* why, std::chrono::milliseconds patience) const {
  auto no = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (!channel_.up) return no("no channel to the tunnel server");
  if (!channel_.welcomed) return no("the channel is up, its welcome has not come");
  const int64_t now = nowMicros();
  const int64_t patienceMicros = std::chrono::duration_cast<std::chrono::microseconds>(patience).count();
  for (const auto& [name, r] : channel_.registrations) {
    if (r.answered) continue;
    if (!r.sent) return no("the " + name + " registration has not been sent yet");
    if (now - r.sent < patienceMicros) return no("the " + name + " registration has no answer yet");
  }
  if (why) why->clear();
  return true;
}

}  // namespace ferrowyn::inspect
