#pragma once

#include <QByteArray>

struct TPortChoice;

// What `htflash --list-ports` prints: the COM choice as the window's next detection would
// make it, for a person (one line per COM port, then the ports left out) or for a script (one
// JSON object).
//
// JSON: {"coms": [...4 objects...], "left_out": [...], "settings": {"path", "problems"}}.
// A COM object has "com" ("COM1"), "port" (what is opened: a device path or a network serial
// server's address; null when the COM port has none), "kind" ("device" for a serial device of
// this machine, "rfc2217" or "tcp" for a server, "remote" for an address that cannot be used,
// with "problem" saying why; null when there is no port), "source" ("variable", "settings",
// "automatic" or "none"), "known" (whether the system described the port) and, when known,
// "driver", "usb", "vendor_id", "product_id" ("0403"), "manufacturer", "description",
// "serial_number", "stable_name", "on_board", "system_console"; a server's port has
// "server_signature" (what the server said of itself in this process; null). A left-out object
// has the same port fields and "why".
QByteArray PortListing(const TPortChoice& choice);
QByteArray PortListingJson(const TPortChoice& choice);
