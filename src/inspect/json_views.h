// The JSON forms of what the recorder keeps, as the inspector's API and its
// live feed give them (member names as the page reads them). The *Members
// functions write members into an object the caller has begun.
#pragma once

#include <string>

#include "inspect/json_text.h"
#include "inspect/recorder.h"

namespace ferrowyn::inspect {

void exchangeSummaryMembers(JsonWriter& w, const Exchange& x);
// The summary with the headers and bodies.
void exchangeDetailMembers(JsonWriter& w, const Exchange& x);
void streamSummaryMembers(JsonWriter& w, const Stream& s, std::string_view kindKey = "kind");
void streamDetailMembers(JsonWriter& w, const Stream& s);
void cappedValue(JsonWriter& w, const CappedBytes& b);
void headersValue(JsonWriter& w, const Headers& h);
// The channel view (the tunnel key is never in it), with the readiness.
std::string channelJson(const Recorder& r);

}  // namespace ferrowyn::inspect
