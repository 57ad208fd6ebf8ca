#!/usr/bin/python3
"""screencast_portal.py: a desktop portal ScreenCast interface on the session bus whose
answers a test chooses, and which writes down what it was asked.

  --start-response N   the Response code of Start: 0 granted, 1 cancelled by the user, 2 refused
  --silent METHOD      never answer the request of METHOD (CreateSession, SelectSources, Start)
  --version N          the interface version (restore tokens from 4 on)
  --source-types N     AvailableSourceTypes (1 monitor, 2 window, 3 both)
  --cursor-modes N     AvailableCursorModes (1 hidden, 2 embedded, 4 metadata)
  --node-name NAME     the PipeWire node granted on Start (node.name), default "lftest"
  --record FILE        appends one JSON line per call: {"call": ..., "options": {...}}

A granted Start hands out the node and, when persist_mode was asked for (version 4 on), the
restore token "restore-<n>"; OpenPipeWireRemote hands out a socket connected to the PipeWire
daemon of $XDG_RUNTIME_DIR. Sessions and requests are real objects whose Close is recorded.
SIGUSR1 makes every open session emit Closed, as when the user stops sharing from the desktop.
Prints "ready" once it owns org.freedesktop.portal.Desktop."""
import argparse, json, os, signal, socket, subprocess
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

ap = argparse.ArgumentParser()
ap.add_argument("--start-response", type=int, default=0)
ap.add_argument("--silent", default="")
ap.add_argument("--version", type=int, default=4)
ap.add_argument("--source-types", type=int, default=3)
ap.add_argument("--cursor-modes", type=int, default=3)
ap.add_argument("--node-name", default="lftest")
ap.add_argument("--record", default=os.devnull)
a = ap.parse_args()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
IFACE = "org.freedesktop.portal.ScreenCast"
tokens = [0]


def record(call, options=None):
    plain = {str(k): (str(v) if isinstance(v, (dbus.String, dbus.ObjectPath)) else
                      bool(v) if isinstance(v, dbus.Boolean) else int(v) if isinstance(v, (int, dbus.UInt32)) else str(v))
             for k, v in (options or {}).items()}
    with open(a.record, "a") as f:
        f.write(json.dumps({"call": call, "options": plain}) + "\n")


def node_id():
    out = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True).stdout
    cur = None
    for line in out.splitlines():
        s = line.strip()
        if s.startswith("id "):
            cur = int(s.split()[1].rstrip(","))
        if f'node.name = "{a.node_name}"' in s:
            return cur
    return None


class Request(dbus.service.Object):
    def __init__(self, path):
        super().__init__(bus, path)

    @dbus.service.method("org.freedesktop.portal.Request")
    def Close(self):
        record("Close request")
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, path):
        super().__init__(bus, path)
        sessions.append(self)

    @dbus.service.signal("org.freedesktop.portal.Session", signature="a{sv}")
    def Closed(self, details):
        pass

    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        record("Close session")
        sessions.remove(self)
        self.remove_from_connection()


sessions = []


def end_sessions():
    # As a desktop does when the user stops sharing from its own controls.
    for s in list(sessions):
        s.Closed(dbus.Dictionary({}, signature="sv"))
    return True


def caller(sender):
    return sender[1:].replace(".", "_")


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.keep = []

    def _request(self, method, sender, options, answer):
        record(method, options)
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (caller(sender), options["handle_token"])
        r = Request(path)
        self.keep.append(r)
        if a.silent != method:
            code, results = answer()
            GLib.timeout_add(50, lambda: (r.Response(dbus.UInt32(code), results), False)[1])
        return dbus.ObjectPath(path)

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = "/org/freedesktop/portal/desktop/session/%s/%s" % (caller(sender), options["session_handle_token"])
        self.keep.append(Session(path))
        return self._request("CreateSession", sender, options,
                             lambda: (0, {"session_handle": dbus.String(path, variant_level=1)}))

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        self.persist = a.version >= 4 and int(options.get("persist_mode", 0)) != 0
        return self._request("SelectSources", sender, options, lambda: (0, dbus.Dictionary({}, signature="sv")))

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        def answer():
            nid = node_id() if a.start_response == 0 else None
            if nid is None:
                return (a.start_response or 2), dbus.Dictionary({}, signature="sv")
            props = dbus.Dictionary({"size": dbus.Struct((dbus.Int32(640), dbus.Int32(360))),
                                     "source_type": dbus.UInt32(1)}, signature="sv")
            results = {"streams": dbus.Array([dbus.Struct((dbus.UInt32(nid), props))], signature="(ua{sv})",
                                             variant_level=1)}
            if self.persist:
                tokens[0] += 1
                results["restore_token"] = dbus.String("restore-%d" % tokens[0], variant_level=1)
            return 0, results
        return self._request("Start", sender, options, answer)

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        record("OpenPipeWireRemote", options)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
        return dbus.types.UnixFd(s)

    def _props(self):
        return {"AvailableSourceTypes": dbus.UInt32(a.source_types), "AvailableCursorModes": dbus.UInt32(a.cursor_modes),
                "version": dbus.UInt32(a.version)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self._props()[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self._props()


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, end_sessions)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
Portal()
print("ready", flush=True)
GLib.MainLoop().run()
