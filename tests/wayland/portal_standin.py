#!/usr/bin/python3
# A stand-in for the desktop portal's screenshot service, on the bus named by
# DBUS_SESSION_BUS_ADDRESS. It owns org.freedesktop.portal.Desktop, answers
# Properties.Get and Screenshot, then emits Request.Response on the request's
# path from its own connection.
#
# What it answers is scripted by a JSON file (argv[1]), read at every call:
#   code          response code (default 0)
#   picture       a PNG copied afresh for every call to DIR/file_name, whose
#                 file: URI (percent-escaped) is the answer's "uri"
#   file_name     default "Screenshot one.png"
#   uri           a URI to answer instead of the copy's
#   no_uri        answer results without "uri"
#   decoys        signals sent before the answer, in order:
#                   "other_path"   code 1 on another request's path
#                   "one_value"    the right path with a code only
#                   "other_sender" code 1 on the right path from a second
#                                  connection (another sender)
#   early         send decoys and answer before the call's reply
#   refuse        answer Screenshot with this D-Bus error text
#   string_handle reply with a string instead of an object path
# Every call is appended to argv[2] as one JSON line. The line "ready NAME"
# on standard output says the service name is owned (NAME: unique name).
import json
import os
import shutil
import sys
import time
import urllib.parse

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SCRIPT, LOG, WORKDIR = sys.argv[1], sys.argv[2], sys.argv[3]
NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REQUEST = "org.freedesktop.portal.Request"

DBusGMainLoop(set_as_default=True)
address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
bus = dbus.bus.BusConnection(address)
other = dbus.bus.BusConnection(address)


def script():
    with open(SCRIPT) as f:
        return json.load(f)


def log(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (int, float)):
        return value
    return str(value)


def sync(connection):
    # A round trip through the bus daemon: everything this connection sent
    # before has been routed when it returns.
    connection.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetId", "", ())


def response(path, body, signature):
    message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
    message.append(*body, signature=signature)
    return message


def answer(handle, s):
    for decoy in s.get("decoys", []):
        if decoy == "other_path":
            wrong = handle.rsplit("/", 1)[0] + "/someoneelse"
            bus.send_message(response(wrong, [dbus.UInt32(1), dbus.Dictionary({}, signature="sv")], "ua{sv}"))
            sync(bus)
        elif decoy == "one_value":
            bus.send_message(response(handle, [dbus.UInt32(0)], "u"))
            sync(bus)
        elif decoy == "other_sender":
            other.send_message(response(handle, [dbus.UInt32(1), dbus.Dictionary({}, signature="sv")], "ua{sv}"))
            sync(other)
        else:
            raise ValueError("unknown decoy " + decoy)
    results = {}
    if not s.get("no_uri"):
        if "uri" in s:
            results["uri"] = dbus.String(s["uri"], variant_level=1)
        elif "picture" in s:
            target = os.path.join(WORKDIR, s.get("file_name", "Screenshot one.png"))
            shutil.copyfile(s["picture"], target)
            results["uri"] = dbus.String("file://" + urllib.parse.quote(target), variant_level=1)
    body = [dbus.UInt32(s.get("code", 0)), dbus.Dictionary(results, signature="sv")]
    bus.send_message(response(handle, body, "ua{sv}"))
    bus.flush()
    return False


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss",
                         out_signature="v", sender_keyword="sender")
    def Get(self, interface, prop, sender=None):
        log({"method": "Get", "sender": sender, "args": [str(interface), str(prop)]})
        if str(interface) != "org.freedesktop.portal.Screenshot" or str(prop) != "version":
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.UInt32(2)

    @dbus.service.method("org.freedesktop.portal.Screenshot", in_signature="sa{sv}",
                         out_signature=None, sender_keyword="sender")
    def Screenshot(self, parent, options, sender=None):
        s = script()
        log({"method": "Screenshot", "sender": sender, "parent": str(parent),
             "options": plain(options)})
        if "refuse" in s:
            raise dbus.exceptions.DBusException(s["refuse"], name="org.freedesktop.portal.Error.Failed")
        token = str(options.get("handle_token", "t"))
        handle = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        if s.get("early"):
            answer(handle, s)
        else:
            GLib.idle_add(answer, handle, s)
        if s.get("string_handle"):
            return dbus.String(handle)
        return dbus.ObjectPath(handle)


portal = Portal(bus, PATH)
# A stand-in that ran just before may still hold the name for a moment.
deadline = time.monotonic() + 10
while bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    if time.monotonic() > deadline:
        sys.exit("the portal's name is taken")
    time.sleep(0.02)
print("ready", bus.get_unique_name(), flush=True)
GLib.MainLoop().run()
