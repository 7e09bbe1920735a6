// The C++ object binding of korvane22: include this one header and find
// everything in namespace korvane22.
//
// Naming rules, where a name of the C++ binding differs from the one the
// binding's model gives:
//  - a case of an enumeration whose name is a C++ keyword takes a trailing
//    underscore: VoltageRange::auto_, FanMode::auto_;
//  - an event that shares its name with a method of its class takes the
//    suffix Event: Dictionary's events add, remove and update are
//    addEvent, removeEvent and updateEvent.
// Lazily made static events are functions: Net::serverAdded().
//
// Link with korvane22pp (pkg-config korvane22pp, or find_package(korvane22
// COMPONENTS cpp) and korvane22::korvane22pp).
#ifndef KORVANE22_KORVANE22_HPP
#define KORVANE22_KORVANE22_HPP

#include "korvane22/async.hpp"
#include "korvane22/classes.gen.hpp"
#include "korvane22/enums.hpp"
#include "korvane22/error.hpp"
#include "korvane22/event.hpp"
#include "korvane22/handle.hpp"
#include "korvane22/log.hpp"
#include "korvane22/manager.hpp"
#include "korvane22/net.hpp"
#include "korvane22/records.hpp"

#endif // KORVANE22_KORVANE22_HPP
