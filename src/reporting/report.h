// The report loop: stored events go to the cloud's device-events endpoint
// in batches of at most 100, oldest first. The sent mark (how many events
// were reported, which is also the row number of the last one) lives in
// memory and in the "info" key "last_sent_event", stored after each
// delivered batch. A batch that fails is sent again, whole, at the next
// tick; a backlog drains at 100 events a tick.
//
// Without a stored mark the loop starts at the number of events stored now
// (older ones are not reported) and stores that mark at once, so that
// events stored before a later restart are not skipped as well.
//
// After each delivered batch, and after each tick that fails to read or
// deliver one, the status file says what was delivered last, how many
// stored events are not yet reported, and the last failure.
//
// The endpoint, the client id and the access token are read from the
// appliance configuration database for every send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/result.h"
#include "cloud/stop_signal.h"
#include "reporting/event.h"
#include "reporting/event_db.h"

namespace orvane::reporting {

inline constexpr const char* kSentMarkKey = "last_sent_event";

// "2021-03-04T05:06:07Z".
std::string rfc3339_utc(uint64_t seconds);

// {"product":"HVX","events":[{"module":..,"event":..,"properties":{..},
// "event_datetime":".."}, ...]}
std::string report_body(const std::vector<Event>& events);

// "https://" + the tenant (the part of `user` after its first at sign, up
// to the next one) + "." + the part of `url` after its first dot.
cloud::Result<std::string> base_url_of(const std::string& user, const std::string& url);
// The same, from the appliance configuration database.
cloud::Result<std::string> GetBaseUrl();
// <base url>/rest/public/1.0/device/<client id>/events
cloud::Result<std::string> events_url();

// Delivers one batch; an error says why not.
cloud::Status send_events(const std::vector<Event>& events);

// Runs until the stop is raised.
void report_events(const cloud::StopSignal& stop, EventDB& db, uint64_t interval_seconds);

}  // namespace orvane::reporting
