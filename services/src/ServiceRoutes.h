#pragma once

// The routes of the two stand-in services, each registered by a function of
// its own on the one server (Service.cpp calls both):
//
// - MasteringRoutes.cpp, the mastering service: POST
//   /master, the previews, the signed WAV addresses, /master/download,
//   /master/download-session, /master/deliver and POST /upload.
// - SiteRoutes.cpp, the web site service: discount codes,
//   checkout sessions and their hosted payment page, the /master return page,
//   the /download delivery page, support tickets and beacons.
//
// The shared plumbing (server settings, faults, JSON and HTML helpers) is in
// ServerPlumbing.h; the /__test/ switches are registered by Service.cpp.

#include "AudioBudget.h"
#include "ServerPlumbing.h"
#include "Store.h"

#include <optional>
#include <string>

namespace kestrune::service
{

// publicBase is read when a request is served (it is set once the socket
// is bound, after the routes were added), so it must outlive the server.
// Their audio work takes its memory from `budget`; a "holdWork" fault holds
// a request while it holds its share (see tests/service/ServiceProcess.h).
void addMasteringRoutes (httplib::Server& server, Store& store, const std::string& publicBase,
                         AudioBudget& budget, FaultTable& faults);

// testFaults lets a checkout session's hosted page press its own Pay button
// when the faults say so (POST /__test/checkout/<id>/autopay).
void addSiteRoutes (httplib::Server& server, Store& store, const std::string& publicBase,
                    FaultTable& faults, bool testFaults);

// A stored master's record: the key names a record that has not expired and
// whose WAV file is still there.
std::optional<json> findMaster (const Store& store, const std::string& key);

// The same, telling a master that is no more (no record, its expiry passed,
// its WAV removed) from one whose record or WAV cannot be read now.
Store::Lookup lookUpMaster (const Store& store, const std::string& key);

// A checkout session's record, by its id ("cs_test_" and a key).
std::optional<json> findCheckoutSession (const Store& store, const std::string& id);

} // namespace kestrune::service
